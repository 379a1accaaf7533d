#pragma once

// What the checker sends and how it judges what comes back. Every request is built with the
// library's records from the shared test vectors, so that checker and library agree on what a
// valid message is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::conformance {

/// tests/data/vectors.json as it was when the tool was built.
[[nodiscard]] std::string_view embeddedVectors();

/// One request to send, with what the report calls it.
struct Request {
  std::string label; ///< e.g. "download.new (download.new all fields in field order)"
  std::string body;
  /// The id that a reply must carry: absent when the body holds no readable envelope head.
  std::optional<std::string> id;
};

/// The request types that the extension sends, in the order the catalogue check takes them.
[[nodiscard]] const std::vector<std::string>& requestTypes();

/// Valid requests of `type`: one for each vector whose payload reads as the type's record,
/// or one without payload for a type that has no record. Their ids are `idPrefix` + a number.
[[nodiscard]] std::vector<Request> validRequests(const std::string& type, const std::string& idPrefix);

/// A "ping" with the given id.
[[nodiscard]] Request ping(const std::string& id);

/// A valid request of `type` ("download.new", or a type without payload record) whose body is
/// exactly `size` bytes long.
[[nodiscard]] Request largeRequest(std::size_t size, const std::string& type, const std::string& id);

/// Bodies that are no valid request: not JSON, JSON that is no object, envelopes that do not
/// read, an unknown type, and payloads of the wrong kind (from the failing vectors).
[[nodiscard]] std::vector<Request> badRequests(const std::string& idPrefix);

/// The types that the catalogue answers a request of `type` with, in the catalogue's order;
/// empty for a type that the extension does not send.
[[nodiscard]] std::vector<std::string> answerTypes(std::string_view type);

/// A hint for a length prefix that announces more than a reply may hold but would be a
/// plausible length in the other byte order, or nothing.
[[nodiscard]] std::optional<std::string> byteOrderHint(std::uint32_t announced);

/// How one reply measures up.
struct Verdict {
  std::optional<std::string> wants; ///< what the protocol wants instead; absent when the reply is right
  std::optional<std::string> note;  ///< something worth saying about a right reply
};

/// Judges one reply to a request whose id is `id` (absent: any id will do) and whose type is
/// `requestType` (empty: any reply type will do). Right is: at most 1,048,576 bytes, an
/// envelope with "v" 5 and that id, one of the catalogue's answers to the request's type, and a
/// payload that reads as the record of its type when the catalogue gives the type one. Where
/// any type will do, a type outside the catalogue is the application's own and earns a note.
[[nodiscard]] Verdict judgeReply(std::string_view body, std::size_t length, const std::optional<std::string>& id,
                                 std::string_view requestType = {});

/// A body as the report shows it: JSON-quoted, cut to `limit` bytes with the full size.
[[nodiscard]] std::string shown(std::string_view body, std::size_t limit = 160);

} // namespace kesto::conformance
