#include "Requests.hpp"

#include <kesto/ipc.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

namespace kesto::conformance {

namespace {

using namespace kesto::ipc;
using Json = nlohmann::ordered_json;

struct Vector {
  std::string name;
  std::string record;
  std::string input;
  bool reads = false;
};

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> all = [] {
    std::vector<Vector> result;
    const auto document = nlohmann::json::parse(embeddedVectors());
    for (const auto& c : document.at("cases"))
      result.push_back({c.at("name").get<std::string>(), c.at("record").get<std::string>(),
                        c.at("input").get<std::string>(), c.at("reads").get<bool>()});
    return result;
  }();
  return all;
}

/// How the catalogue ties a type to its payload record, for one record P.
struct RecordOf {
  std::string name;
  /// Builds a request of the type from a payload text that reads as P.
  std::function<std::string(const std::string& type, std::string_view payload, const std::string& id)> request;
  /// Why a reply body does not carry a payload of P, or nothing when it does.
  std::function<std::optional<std::string>(std::string_view body)> problem;
};

template <class P> RecordOf recordOf(std::string name) {
  RecordOf r;
  r.name = std::move(name);
  r.request = [](const std::string& type, std::string_view payload, const std::string& id) {
    return toJSON(Envelope<P>({.id = id, .type = type, .payload = fromJSON<P>(payload)}));
  };
  r.problem = [](std::string_view body) -> std::optional<std::string> {
    try {
      if (!fromJSON<Envelope<P>>(body).payload) return "payload: missing";
      return std::nullopt;
    } catch (const DecodeError& e) {
      return e.what();
    }
  };
  return r;
}

/// The catalogue's types that have a payload record, with it. The others carry none.
const std::map<std::string, RecordOf, std::less<>>& records() {
  static const std::map<std::string, RecordOf, std::less<>> table = {
      {MessageType::downloadNew, recordOf<DownloadNewPayload>("DownloadNewPayload")},
      {MessageType::downloadAccepted, recordOf<DownloadAcceptedPayload>("DownloadAcceptedPayload")},
      {MessageType::downloadRejected, recordOf<DownloadRejectedPayload>("DownloadRejectedPayload")},
      {MessageType::probePrefetch, recordOf<ProbePrefetchPayload>("ProbePrefetchPayload")},
      {MessageType::mediaResolve, recordOf<MediaResolvePayload>("MediaResolvePayload")},
      {MessageType::mediaQualities, recordOf<MediaQualitiesPayload>("MediaQualitiesPayload")},
      {MessageType::mediaDownload, recordOf<MediaDownloadPayload>("MediaDownloadPayload")},
      {MessageType::pong, recordOf<PongPayload>("PongPayload")},
  };
  return table;
}

bool inCatalogue(std::string_view type) {
  for (const char* known :
       {MessageType::downloadNew, MessageType::downloadAccepted, MessageType::downloadRejected,
        MessageType::probePrefetch, MessageType::probePrefetchAck, MessageType::mediaFound, MessageType::mediaAccepted,
        MessageType::mediaResolve, MessageType::mediaQualities, MessageType::mediaDownload, MessageType::ping,
        MessageType::pong, MessageType::appUnreachable, MessageType::appShow, MessageType::appShown})
    if (type == known) return true;
  return false;
}

/// The id of a body's envelope head, when the head reads.
std::optional<std::string> headID(std::string_view body) {
  try {
    return fromJSON<EnvelopeHead>(body).id;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

/// What kind of bad body `text` is, for the report.
std::string badKind(std::string_view text) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (text.find('\0') != std::string_view::npos || document.is_discarded()) return "not JSON";
  if (!document.is_object()) return "JSON that is no object";
  return "an envelope that does not read";
}

/// Each request type that the extension sends, with the types that answer it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& answers() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {MessageType::ping, {MessageType::pong}},
      {MessageType::appShow, {MessageType::appShown}},
      {MessageType::downloadNew, {MessageType::downloadAccepted, MessageType::downloadRejected}},
      {MessageType::mediaResolve, {MessageType::mediaQualities}},
      {MessageType::mediaDownload, {MessageType::mediaAccepted}},
      {MessageType::mediaFound, {MessageType::mediaAccepted}},
      {MessageType::probePrefetch, {MessageType::probePrefetchAck}},
  };
  return table;
}

/// "a", "a" or "b", "a", "b" or "c", each quoted.
std::string alternatives(const std::vector<std::string>& types) {
  std::string text;
  for (std::size_t i = 0; i < types.size(); ++i)
    text += (i == 0 ? "" : i + 1 == types.size() ? " or " : ", ") + shown(types[i]);
  return text;
}

} // namespace

const std::vector<std::string>& requestTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> result;
    for (const auto& [request, replies] : answers())
      result.push_back(request);
    return result;
  }();
  return types;
}

std::vector<std::string> answerTypes(std::string_view type) {
  for (const auto& [request, replies] : answers())
    if (request == type) return replies;
  return {};
}

std::optional<std::string> byteOrderHint(std::uint32_t announced) {
  const auto limit = static_cast<std::uint32_t>(NativeMessagingCodec::maxOutgoingSize);
  const std::uint32_t swapped =
      ((announced & 0xffu) << 24) | ((announced & 0xff00u) << 8) | ((announced >> 8) & 0xff00u) | (announced >> 24);
  if (announced <= limit || swapped == 0 || swapped > limit) return std::nullopt;
  return "read in the other byte order, the prefix would announce " + std::to_string(swapped) +
         " bytes: the length prefix is in the machine's native byte order (" +
         (std::endian::native == std::endian::little ? "little-endian" : "big-endian") + "), not in network byte order";
}

std::vector<Request> validRequests(const std::string& type, const std::string& idPrefix) {
  std::vector<Request> result;
  const auto record = records().find(type);
  if (record == records().end()) {
    const std::string id = idPrefix + "1";
    result.push_back({'"' + type + '"', toJSON(Envelope<EmptyPayload>({.id = id, .type = type})), id});
    return result;
  }
  for (const auto& v : vectors()) {
    if (v.record != record->second.name || !v.reads) continue;
    const std::string id = idPrefix + std::to_string(result.size() + 1);
    result.push_back({'"' + type + "\" (vector \"" + v.name + "\")", record->second.request(type, v.input, id), id});
  }
  if (result.empty()) throw std::logic_error("the test vectors hold no valid " + record->second.name);
  return result;
}

Request ping(const std::string& id) {
  return {"\"ping\"", toJSON(Envelope<EmptyPayload>({.id = id, .type = MessageType::ping})), id};
}

Request largeRequest(std::size_t size, const std::string& type, const std::string& id) {
  // The bulk is plain ASCII in one string value, which JSON writes as it is: the text is the
  // bare envelope with the filler spliced in, exactly what writing the whole record would give
  // but without passing 64 MiB through the writer.
  std::string bare;
  std::string marker;
  if (type == MessageType::downloadNew) {
    bare = toJSON(Envelope<DownloadNewPayload>(
        {.id = id,
         .type = type,
         .payload = DownloadNewPayload("https://downloads.example.com/upload", std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "POST", "", std::nullopt,
                                       std::nullopt, std::nullopt)}));
    marker = R"("body":")";
  } else {
    // A type without a payload record carries any payload; this one is mostly padding.
    Json envelope = Json::parse(toJSON(Envelope<EmptyPayload>({.id = id, .type = type})));
    envelope["payload"] = Json::object({{"padding", ""}});
    bare = envelope.dump();
    marker = R"("padding":")";
  }
  if (size < bare.size()) throw std::logic_error("a large request cannot be that small");
  Request request{"a \"" + type + "\" of " + std::to_string(size) + " bytes", bare, id};
  request.body.insert(bare.rfind(marker) + marker.size(), size - bare.size(), 'k');
  return request;
}

std::vector<Request> badRequests(const std::string& idPrefix) {
  std::vector<Request> result;
  const auto add = [&result](std::string label, std::string body) {
    auto id = headID(body);
    result.push_back({std::move(label), std::move(body), std::move(id)});
  };
  add("an empty body", "");
  add("a body that is not JSON", "\xff\xfe not json at all");
  add("JSON that is no object", "\"ping\"");
  add("an envelope without \"id\"", R"({"v":5,"type":"ping"})");
  add("an envelope without \"type\"", R"({"v":5,"id":")" + idPrefix + R"(no-type"})");

  // Envelopes and texts that the library refuses to read, each text once.
  std::vector<std::string> seen;
  for (const auto& v : vectors()) {
    if (v.reads || (v.record != "EnvelopeHead" && v.record != "Envelope<EmptyPayload>")) continue;
    if (std::find(seen.begin(), seen.end(), v.input) != seen.end()) continue;
    seen.push_back(v.input);
    add(badKind(v.input) + " (vector \"" + v.name + "\")", v.input);
  }

  add("an unknown type",
      toJSON(Envelope<EmptyPayload>({.id = idPrefix + "unknown", .type = "kesto.conformance.unknown"})));

  // Each request type with a payload record, carrying a payload that the record refuses.
  for (const auto& type : requestTypes()) {
    const auto record = records().find(type);
    if (record == records().end()) continue;
    for (const auto& v : vectors()) {
      if (v.reads || v.record != record->second.name) continue;
      const auto payload = Json::parse(v.input, nullptr, false);
      if (payload.is_discarded()) continue;
      Json envelope = Json::object();
      envelope["v"] = ipc::protocolVersion;
      envelope["id"] = idPrefix + std::to_string(result.size() + 1);
      envelope["type"] = type;
      envelope["payload"] = payload;
      add('"' + type + "\" with a payload of the wrong kind (vector \"" + v.name + "\")", envelope.dump());
    }
  }
  return result;
}

Verdict judgeReply(std::string_view body, std::size_t length, const std::optional<std::string>& id,
                   std::string_view requestType) {
  if (length > static_cast<std::size_t>(NativeMessagingCodec::maxOutgoingSize))
    return {"a reply of at most " + std::to_string(NativeMessagingCodec::maxOutgoingSize) +
                " bytes (the host drops a larger one, and the extension never hears back)",
            std::nullopt};
  std::optional<EnvelopeHead> head;
  try {
    head = fromJSON<EnvelopeHead>(body);
  } catch (const DecodeError& e) {
    return {std::string("a reply that is an envelope, a JSON object with \"v\", \"id\" and \"type\" (") + e.what() +
                ")",
            std::nullopt};
  }
  if (head->v != ipc::protocolVersion)
    return {"\"v\" " + std::to_string(ipc::protocolVersion) + " in the reply", std::nullopt};
  if (id && head->id != *id) return {"the reply to carry the request's id " + shown(*id), std::nullopt};
  if (!requestType.empty()) {
    const auto expected = answerTypes(requestType);
    if (std::find(expected.begin(), expected.end(), head->type) == expected.end())
      return {"a " + alternatives(expected) + " reply, the catalogue's " +
                  (expected.size() == 1 ? "answer" : "answers") + " to " + shown(requestType),
              std::nullopt};
  }
  if (const auto record = records().find(head->type); record != records().end()) {
    if (const auto problem = record->second.problem(body))
      return {"the payload of a " + shown(head->type) + " reply to read as " + record->second.name + " (" + *problem +
                  ")",
              std::nullopt};
    return {};
  }
  if (!inCatalogue(head->type))
    return {std::nullopt, "answers with its own type " + shown(head->type) + ", which is not in the catalogue"};
  return {};
}

std::string shown(std::string_view body, std::size_t limit) {
  const bool cut = body.size() > limit;
  const std::string quoted =
      nlohmann::json(std::string(body.substr(0, limit))).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!cut) return quoted;
  return quoted.substr(0, quoted.size() - 1) + "...\" (" + std::to_string(body.size()) + " bytes)";
}

} // namespace kesto::conformance
