#pragma once

#include <kesto/ipc/JSONCoding.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

// The message envelope and its catalogue of types. Failure, as for every record: reading
// throws DecodeError naming the key, writing EncodeError (JSONCoding.hpp).

namespace kesto::ipc {

/// Version of the message protocol; the value every envelope built by this library carries in `v`.
inline constexpr std::int64_t protocolVersion = 5;

/// The catalogue of message types: `char` arrays with the type strings. An envelope's `type`
/// is a plain std::string, so compare it with these (`head.type == MessageType::ping`) and
/// build with these or with a string of your own for a type outside the catalogue (an
/// application's "error").
namespace MessageType {
inline constexpr char downloadNew[] = "download.new";
inline constexpr char downloadAccepted[] = "download.accepted";
inline constexpr char downloadRejected[] = "download.rejected";
inline constexpr char probePrefetch[] = "probe.prefetch";
inline constexpr char probePrefetchAck[] = "probe.prefetch.ack";
inline constexpr char mediaFound[] = "media.found";
inline constexpr char mediaAccepted[] = "media.accepted";
inline constexpr char mediaResolve[] = "media.resolve";
inline constexpr char mediaQualities[] = "media.qualities";
inline constexpr char mediaDownload[] = "media.download";
inline constexpr char ping[] = "ping";
inline constexpr char pong[] = "pong";
inline constexpr char appUnreachable[] = "app.unreachable";
inline constexpr char appShow[] = "app.show";
inline constexpr char appShown[] = "app.shown";
} // namespace MessageType

/// The payload record without fields; written as {}, read from any JSON value.
struct EmptyPayload {
  EmptyPayload() = default;
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const EmptyPayload&, const EmptyPayload&) = default;
};

template <> struct JSONCoder<EmptyPayload> {
  static EmptyPayload read(const nlohmann::json&) { return EmptyPayload(); }
  static void write(nlohmann::ordered_json& out, const EmptyPayload&) { out = nlohmann::ordered_json::object(); }
  static void writeText(std::string& out, const EmptyPayload&) { out += "{}"; }
};

/// One message: protocol version, identifier, type and an optional payload record P.
template <class P> struct Envelope {
  std::int64_t v;
  std::string id;
  std::string type;
  /// Absent (std::nullopt) when the message has no payload: reading such a message succeeds,
  /// so check it before use. A payload that is there but does not read as P throws DecodeError.
  std::optional<P> payload;

  /// The fields by name, for the constructor that cannot mix up `id` and `type`: designated
  /// initializers must name each field, in this order; `v` and `payload` may be left out.
  struct Fields {
    std::int64_t v = protocolVersion;
    std::string id;
    std::string type;
    std::optional<P> payload = std::nullopt;
  };

  /// Envelope<P>({.id = head.id, .type = MessageType::pong, .payload = PongPayload(...)}).
  explicit Envelope(Fields fields)
      : v(fields.v), id(std::move(fields.id)), type(std::move(fields.type)), payload(std::move(fields.payload)) {}

  /// Builds an envelope with `v` = protocolVersion from type, payload and id, the id last;
  /// the form above names them instead, so that `id` and `type` cannot change places.
  [[deprecated("name the fields: Envelope<P>({.id = ..., .type = ..., .payload = ...})")]] Envelope(
      std::string type_, std::optional<P> payload_, std::string id_)
      : Envelope(Fields{.id = std::move(id_), .type = std::move(type_), .payload = std::move(payload_)}) {}

  /// An answer to this envelope: same `id`, `v` = protocolVersion, the given type and payload.
  template <class Q> [[nodiscard]] Envelope<Q> reply(std::string replyType, std::optional<Q> replyPayload) const {
    return Envelope<Q>({.id = id, .type = std::move(replyType), .payload = std::move(replyPayload)});
  }
  template <class Q> [[nodiscard]] Envelope<Q> reply(std::string replyType, Q replyPayload) const {
    return Envelope<Q>({.id = id, .type = std::move(replyType), .payload = std::move(replyPayload)});
  }
  /// An answer without payload.
  [[nodiscard]] Envelope<EmptyPayload> reply(std::string replyType, std::nullopt_t = std::nullopt) const {
    return Envelope<EmptyPayload>({.id = id, .type = std::move(replyType), .payload = std::nullopt});
  }

  static constexpr auto fields() {
    return std::tuple{field("v", &Envelope::v), field("id", &Envelope::id), field("type", &Envelope::type),
                      field("payload", &Envelope::payload)};
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

/// An envelope read without its payload: enough to learn its version, identifier and type.
/// Reading it never builds a document of the whole text and never looks at "payload".
/// Like the records it has no default constructor: it exists once read, so hold one that is
/// read inside a `try` in a std::optional.
struct EnvelopeHead {
  std::int64_t v;
  std::string id;
  std::string type;

  /// The fields by name, as for Envelope: EnvelopeHead({.v = 5, .id = "a1", .type = "ping"}).
  struct Fields {
    std::int64_t v;
    std::string id;
    std::string type;
  };
  explicit EnvelopeHead(Fields fields) : v(fields.v), id(std::move(fields.id)), type(std::move(fields.type)) {}

  static constexpr auto fields() {
    return std::tuple{field("v", &EnvelopeHead::v), field("id", &EnvelopeHead::id), field("type", &EnvelopeHead::type)};
  }
  friend bool operator==(const EnvelopeHead&, const EnvelopeHead&) = default;
};

/// Reads the head in one streaming pass over the text: only the values of "v", "id" and
/// "type" are kept, yet the whole text must be well-formed JSON.
template <> [[nodiscard]] KESTO_IPC_EXPORT EnvelopeHead fromJSON<EnvelopeHead>(std::string_view text);

} // namespace kesto::ipc
