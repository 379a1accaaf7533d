// An application's translation unit, compiled with the strictest warnings a user is likely to
// turn on and the public headers found with -I, as the pkg-config file gives them: every
// template of the headers is instantiated here, so that a warning in any of them shows.

#include <kesto/ipc.hpp>

#include <optional>
#include <string>

namespace {

using namespace kesto::ipc;

template <class T> T roundTrip(const T& value) { return fromJSON<T>(toJSON(value)); }

} // namespace

int main() {
  const Envelope<DownloadNewPayload> request(
      {.id = "1",
       .type = MessageType::downloadNew,
       .payload = DownloadNewPayload("https://example.org/f", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     Headers{{"Accept", "*/*"}}, 42, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt)});
  (void)roundTrip(request);
  (void)roundTrip(request.reply(MessageType::downloadAccepted, DownloadAcceptedPayload("d")));
  (void)roundTrip(request.reply(MessageType::downloadRejected, DownloadRejectedPayload("r")));
  (void)roundTrip(request.reply(MessageType::downloadRejected, std::optional<DownloadRejectedPayload>()));
  (void)roundTrip(request.reply(MessageType::appShown));
  (void)roundTrip(Envelope<MediaResolvePayload>(
      {.id = "2", .type = MessageType::mediaResolve, .payload = MediaResolvePayload("u", "c")}));
  (void)roundTrip(Envelope<EmptyPayload>({.id = "3", .type = MessageType::ping}));
  (void)roundTrip(EnvelopeHead({.v = protocolVersion, .id = "4", .type = MessageType::pong}));
  (void)roundTrip(
      MediaQualitiesPayload("t", {MediaQualityInfo("1080p", "1080p HD", "s", 1080, 734003200, "mp4", std::nullopt)}));
  (void)fromJSON<MediaDownloadPayload>(R"({"url":"u","selector":"s"})");
  (void)fromJSON<ProbePrefetchPayload>(R"({"url":"u"})");
  (void)roundTrip(PongPayload("app", "1", std::nullopt));
  (void)roundTrip(EmptyPayload());
  (void)fromJSON<EnvelopeHead>(R"({"v":5,"id":"1","type":"ping"})");

  const auto frame = NativeMessagingCodec::encode("{}");
  (void)NativeMessagingCodec::decodeLength(frame);

  UnixSocketServer server(IPCEndpoint::socket(), [](std::string message) { return std::optional(message); });
  const FileDescriptor none;
  (void)FrameIO::writeFrame(none, "{}");
  (void)FrameIO::writeAll(none, frame);
  (void)FrameIO::readFrame(none);
  FrameIO::StringBody body;
  (void)FrameIO::readBody(none, body, 4);
  (void)NativeMessagingCodec::prefixFor(frame.size());
  return none.isOpen() ? 1 : 0;
}
