#include <kesto/ipc/JSONCoding.hpp>

#include "detail/PlainText.hpp"

#include <charconv>
#include <cstring>

namespace kesto::ipc {

DecodeError::DecodeError(std::string key, std::string reason)
    : std::runtime_error(key.empty() ? reason : key + ": " + reason), key_(std::move(key)), reason_(std::move(reason)) {
}

DecodeError DecodeError::nestedIn(std::string_view outerKey) const {
  std::string key(outerKey);
  if (!key_.empty()) {
    if (key_.front() != '[') key.push_back('.');
    key += key_;
  }
  return DecodeError(std::move(key), reason_);
}

namespace detail {

void throwDecodeError(std::string_view key, std::string reason) {
  throw DecodeError(std::string(key), std::move(reason));
}

void throwKindError(const nlohmann::json& value, std::string_view expected) {
  throw DecodeError("",
                    "expected " + std::string(expected) + ", found " + (value.is_null() ? "null" : value.type_name()));
}

nlohmann::json parseDocument(std::string_view text) {
  // The parser takes a NUL byte for the end of its input and would accept "{}\0junk"; no
  // well-formed JSON text holds one (not even inside a string), so refuse it outright.
  if (text.find('\0') != std::string_view::npos) throw DecodeError("", "not well-formed JSON: NUL byte");
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // parse_error, and out_of_range for a number beyond the range of a double
    throw DecodeError("", std::string("not well-formed JSON: ") + e.what());
  }
}

namespace {

/// The length of the prefix of `value` that needs no escaping.
std::size_t plainPrefix(std::string_view value) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(value.data());
  return static_cast<std::size_t>(skipPlain(begin, begin + value.size()) - begin);
}

} // namespace

void appendQuoted(std::string& out, std::string_view value) {
  const std::size_t start = out.size();
  out.reserve(start + value.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const auto* const end = reinterpret_cast<const unsigned char*>(value.data()) + value.size();
  while (p != end) {
    const auto* run = p;
    p = skipPlain(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(p, end);
      if (length == 0) {
        // Not UTF-8: let the document writer say so, in its own words.
        out.resize(start);
        out += dumpDocument(nlohmann::ordered_json(std::string(value)));
        return;
      }
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
      continue;
    }
    ++p;
    out.push_back('\\');
    switch (c) {
    case '"':
    case '\\':
      out.push_back(static_cast<char>(c));
      break;
    case '\b':
      out.push_back('b');
      break;
    case '\t':
      out.push_back('t');
      break;
    case '\n':
      out.push_back('n');
      break;
    case '\f':
      out.push_back('f');
      break;
    case '\r':
      out.push_back('r');
      break;
    default: {
      constexpr char digits[] = "0123456789abcdef";
      const char escape[] = {'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
      out.append(escape, sizeof escape);
    }
    }
  }
  out.push_back('"');
}

void appendKey(std::string& out, std::string_view name) {
  // A record's keys are short and plain: the separator, the quoted key and the colon in one go.
  char key[64];
  if (name.size() <= sizeof key - 4 && plainPrefix(name) == name.size()) {
    char* p = key;
    if (out.back() != '{') *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    out.append(key, static_cast<std::size_t>(p - key));
    return;
  }
  if (out.back() != '{') out.push_back(',');
  appendQuoted(out, name);
  out.push_back(':');
}

void appendInteger(std::string& out, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

std::string dumpDocument(const nlohmann::ordered_json& document) {
  try {
    return document.dump();
  } catch (const nlohmann::json::type_error& e) {
    throw EncodeError(e.what());
  }
}

} // namespace detail
} // namespace kesto::ipc
