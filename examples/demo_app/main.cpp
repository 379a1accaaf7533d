// kesto-demo-app: a reference application on UnixSocketServer and the message records.
//
// Listens on IPCEndpoint::socket() (KESTO_SOCKET moves it) and answers every request with
// exactly one reply carrying the request's id, so that a waiting host is never left hanging:
//
//   ping            -> pong (app "kesto-demo-app", the project version)
//   app.show        -> app.shown
//   download.new    -> download.accepted (a generated downloadId), or download.rejected with
//                      the reason when the payload does not read
//   media.resolve   -> media.qualities (a fixed sample list)
//   media.download,
//   media.found     -> media.accepted
//   probe.prefetch  -> probe.prefetch.ack
//   anything else   -> "error" with {"reason": ...}
//
// "error" is this application's own type, outside the catalogue: the answer to a request that
// is not a readable envelope, whose payload does not read, or whose type it does not serve.
// When even the id cannot be read, the reply's id is empty.
//
// Prints one line per message on standard error; SIGINT or SIGTERM stop it cleanly.

#include <kesto/ipc.hpp>

#include "StopSignals.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace {

using namespace kesto::ipc;

constexpr char appName[] = "kesto-demo-app";
constexpr char errorType[] = "error";

/// Payload of this application's "error" reply.
struct ErrorPayload {
  std::string reason;

  explicit ErrorPayload(std::string reason) : reason(std::move(reason)) {}

  static constexpr auto fields() { return std::tuple{field("reason", &ErrorPayload::reason)}; }
};

/// One reply and the few words that the log line shows of it.
struct Answer {
  std::string reply;
  std::string note;
};

/// `text` with every byte outside printable ASCII as '?': reasons may quote the bytes of a
/// broken message, which could make the reply itself unwritable as JSON.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

/// A short, printable form of a text: what a reply or a log line quotes of a request, so that
/// a large request never makes a reply too large to send.
std::string shortened(std::string_view text, std::size_t limit = 200) {
  return printable(text.substr(0, limit)) + (text.size() > limit ? "..." : "");
}

/// The payload of `message` read as P, or the reason why it does not read.
template <class P> std::pair<std::optional<P>, std::string> readPayload(const std::string& message) {
  try {
    auto envelope = fromJSON<Envelope<P>>(message);
    if (!envelope.payload) return {std::nullopt, "payload: missing"};
    return {std::move(envelope.payload), ""};
  } catch (const DecodeError& error) {
    return {std::nullopt, shortened(error.what())};
  }
}

/// The id of a message that does not read as an envelope, where one can still be found.
std::string salvageID(const std::string& message) {
  const auto document = nlohmann::json::parse(message, nullptr, false);
  if (document.is_object()) {
    const auto id = document.find("id");
    if (id != document.end() && id->is_string()) return id->get<std::string>();
  }
  return "";
}

Answer error(const std::string& id, std::string reason) {
  std::string note = "error: " + reason;
  return {toJSON(Envelope<ErrorPayload>({.id = id, .type = errorType, .payload = ErrorPayload(std::move(reason))})),
          std::move(note)};
}

Answer empty(const EnvelopeHead& request, const char* type) {
  return {toJSON(Envelope<EmptyPayload>({.id = request.id, .type = type})), type};
}

MediaQualitiesPayload sampleQualities(const MediaResolvePayload& request) {
  return MediaQualitiesPayload(
      "Sample media at " + shortened(request.url),
      {MediaQualityInfo("1080p", "1080p HD", "stream-1080+audio", 1080, 734003200, "mp4", std::nullopt),
       MediaQualityInfo("720p", "720p", "stream-720+audio", 720, 367001600, "mp4", std::nullopt),
       MediaQualityInfo("audio", "Audio only", "audio", std::nullopt, 52428800, "m4a", "128 kbit/s")});
}

class DemoApplication {
public:
  /// The one reply to `message`; never throws for anything the message holds.
  Answer answer(const std::string& message) {
    std::optional<EnvelopeHead> head;
    try {
      head = fromJSON<EnvelopeHead>(message);
    } catch (const DecodeError& e) {
      return error(salvageID(message), "not a readable envelope: " + shortened(e.what()));
    }
    const std::string& type = head->type;

    if (type == MessageType::ping)
      return {toJSON(Envelope<PongPayload>({.id = head->id,
                                            .type = MessageType::pong,
                                            .payload = PongPayload(appName, KESTO_VERSION, std::nullopt)})),
              MessageType::pong};
    if (type == MessageType::appShow) return empty(*head, MessageType::appShown);
    if (type == MessageType::downloadNew) {
      auto [payload, reason] = readPayload<DownloadNewPayload>(message);
      if (!payload)
        return {
            toJSON(Envelope<DownloadRejectedPayload>(
                {.id = head->id, .type = MessageType::downloadRejected, .payload = DownloadRejectedPayload(reason)})),
            std::string(MessageType::downloadRejected) + ": " + reason};
      const std::string downloadID = "download-" + std::to_string(nextDownload_++);
      return {
          toJSON(Envelope<DownloadAcceptedPayload>(
              {.id = head->id, .type = MessageType::downloadAccepted, .payload = DownloadAcceptedPayload(downloadID)})),
          std::string(MessageType::downloadAccepted) + " " + downloadID + " for " + payload->url};
    }
    if (type == MessageType::mediaResolve) {
      auto [payload, reason] = readPayload<MediaResolvePayload>(message);
      if (!payload) return error(head->id, reason);
      auto qualities = sampleQualities(*payload);
      std::string note =
          std::string(MessageType::mediaQualities) + " (" + std::to_string(qualities.qualities.size()) + " qualities)";
      return {toJSON(Envelope<MediaQualitiesPayload>(
                  {.id = head->id, .type = MessageType::mediaQualities, .payload = std::move(qualities)})),
              std::move(note)};
    }
    if (type == MessageType::mediaDownload) {
      auto [payload, reason] = readPayload<MediaDownloadPayload>(message);
      if (!payload) return error(head->id, reason);
      return empty(*head, MessageType::mediaAccepted);
    }
    if (type == MessageType::mediaFound) return empty(*head, MessageType::mediaAccepted);
    if (type == MessageType::probePrefetch) {
      auto [payload, reason] = readPayload<ProbePrefetchPayload>(message);
      if (!payload) return error(head->id, reason);
      return empty(*head, MessageType::probePrefetchAck);
    }
    return error(head->id, "unknown message type: " + shortened(type));
  }

private:
  std::atomic<std::uint64_t> nextDownload_{1};
};

/// What the log line calls a request: its type, or its first bytes when it is no envelope.
std::string describe(const std::string& message) {
  try {
    const auto head = fromJSON<EnvelopeHead>(message);
    return shortened(head.type, 60) + " [" + shortened(head.id, 60) + "]";
  } catch (const DecodeError&) {
    return "unreadable \"" + shortened(message, 60) + "\"";
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(R"(Usage: kesto-demo-app [--help | --version]

The reference application of the Kesto browser bridge: answers every request of the message
catalogue with one reply, on the application's usual socket (KESTO_SOCKET moves it). Prints
one line per message on standard error; SIGINT or SIGTERM stop it.

Options:
  --help      show this text
  --version   show the version

Environment:
  KESTO_SOCKET   the socket to listen on (default: Kesto/kesto.sock in the per-user
                 application support folder, ~/.local/share on Linux)
)",
               stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s %s\n", appName, KESTO_VERSION);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "%s: unknown %s %s\n(%s --help shows the usage)\n", appName,
                 argv[1][0] == '-' ? "option" : "argument", argv[1], appName);
    return 2;
  }
  const kesto::examples::StopSignals stopSignals;

  DemoApplication application;
  // Handlers of different connections run at the same time; one fprintf call writes one
  // whole line, since stdio locks the stream for the call.
  const auto log = [](const std::string& line) { std::fprintf(stderr, "%s: %s\n", appName, line.c_str()); };

  try {
    const auto path = IPCEndpoint::socket();
    UnixSocketServer server(path, [&](std::string message) -> std::optional<std::string> {
      Answer answer = application.answer(message);
      // Only an id near the size limit can make a reply too large to frame; the server would
      // drop it and leave the request unanswered, so answer without the id instead.
      if (!NativeMessagingCodec::prefixFor(answer.reply.size()))
        answer =
            error("", "the reply would exceed " + std::to_string(NativeMessagingCodec::maxOutgoingSize) + " bytes");
      log(describe(message) + " -> " + answer.note);
      return std::move(answer.reply);
    });
    server.start();
    log("listening on " + path.string());
    const int received = stopSignals.wait();
    log(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", appName, e.what());
    return 1;
  }
  return 0;
}
