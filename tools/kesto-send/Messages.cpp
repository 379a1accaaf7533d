#include "Messages.hpp"

#include "Delivery.hpp"

#include <kesto/ipc/Envelope.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kesto::send {

namespace {

using Json = nlohmann::ordered_json;
using tools::UsageError;

std::string generatedID(std::size_t index) {
  return "kesto-send-" + std::to_string(::getpid()) + "-" + std::to_string(index + 1);
}

Json parseJSON(std::string_view text, const std::string& what) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw UsageError("bad JSON in " + what + ": " + e.what());
  }
}

/// An envelope from a JSON object, "v" and "id" filled in where missing, "v" and "id" first.
std::string completeEnvelope(std::string_view text, const std::string& what, std::size_t index) {
  Json given = parseJSON(text, what);
  if (!given.is_object()) throw UsageError("bad envelope in " + what + ": not a JSON object");
  if (!given.contains("type")) throw UsageError("bad envelope in " + what + ": no \"type\"");
  Json envelope = Json::object();
  envelope["v"] = given.contains("v") ? given["v"] : Json(ipc::protocolVersion);
  envelope["id"] = given.contains("id") ? given["id"] : Json(generatedID(index));
  // Moved, not copied: a line may be tens of megabytes.
  for (auto& [key, item] : given.items())
    envelope[key] = std::move(item);
  return envelope.dump();
}

} // namespace

LineReader::Result LineReader::next(std::string& line) {
  line.clear();
  bool tooLong = false;
  for (;;) {
    if (start_ == end_) {
      const ssize_t n = input_.read(buffer_.data(), buffer_.size());
      if (n < 0) throw DeliveryError(std::string("cannot read standard input: ") + std::strerror(errno));
      if (n == 0) {
        if (!pending_) return Result::end;
        pending_ = false; // a last line without a newline
        return tooLong ? Result::tooLong : Result::line;
      }
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    pending_ = true;
    const char* from = buffer_.data() + start_;
    const auto* newline = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    const std::size_t length = newline != nullptr ? static_cast<std::size_t>(newline - from) : end_ - start_;
    if (!tooLong && line.size() + length > limit_) {
      tooLong = true;
      line.clear();
      line.shrink_to_fit();
    }
    // Past a megabyte the line takes room for the limit at once: pages are touched only as
    // filled, while doubling would copy the line and could claim twice the limit.
    if (!tooLong && line.size() + length > line.capacity() && line.capacity() >= (1u << 20)) line.reserve(limit_);
    if (!tooLong) line.append(from, length);
    start_ += length;
    if (newline != nullptr) {
      ++start_;
      pending_ = false;
      return tooLong ? Result::tooLong : Result::line;
    }
  }
}

std::optional<std::string> MessageSource::next() {
  std::optional<std::string> message = read();
  if (message && message->size() > limit_)
    throw UsageError("the message is " + std::to_string(message->size()) + " bytes, more than " + limitText() +
                     "; nothing of it was sent");
  if (message) ++count_;
  return message;
}

std::optional<std::string> MessageSource::read() {
  if (!options_.positional.empty()) {
    if (count_ > 0) return std::nullopt;
    Json envelope = Json::object();
    envelope["v"] = ipc::protocolVersion;
    envelope["id"] = options_.id.value_or(generatedID(0));
    envelope["type"] = options_.positional[0];
    if (options_.positional.size() == 2) envelope["payload"] = parseJSON(options_.positional[1], "PAYLOAD");
    return envelope.dump();
  }
  if (options_.envelope) {
    if (count_ > 0) return std::nullopt;
    return completeEnvelope(*options_.envelope, "--envelope", 0);
  }
  if (lineNumber_ == 0 && ::isatty(STDIN_FILENO))
    throw UsageError("no message: give TYPE, --envelope or JSON lines on standard input");
  std::string line;
  for (;;) {
    const LineReader::Result result = lines_.next(line);
    if (result == LineReader::Result::end) {
      if (count_ == 0) throw UsageError("no message on standard input");
      return std::nullopt;
    }
    ++lineNumber_;
    const std::string where = "line " + std::to_string(lineNumber_);
    if (result == LineReader::Result::tooLong)
      throw UsageError(where + " is longer than " + limitText() + "; nothing of it was sent");
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    return completeEnvelope(line, where, count_);
  }
}

std::string MessageSource::limitText() const {
  return (options_.direct ? "the application's socket takes (" : "a browser sends to a host (") +
         std::to_string(limit_) + " bytes)";
}

} // namespace kesto::send
