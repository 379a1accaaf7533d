// KestoHost: the browser's native-messaging host. Relays every frame from standard input to
// the application's socket and writes the application's one reply back; answers
// "app.unreachable" itself when the application cannot be reached.

#include "Body.hpp"
#include "HostLog.hpp"
#include "Launch.hpp"
#include "platform/HostPlatform.hpp"
#include "platform/Platform.hpp"

#include <kesto/ipc.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using namespace kesto::ipc;
using kesto::host::Body;
using kesto::host::log;

const FileDescriptor& standardInput() {
  static const FileDescriptor fd(STDIN_FILENO);
  return fd;
}

/// Standard output, written with prefix and body gathered into one call.
struct StandardOutput {
  [[nodiscard]] ssize_t write(std::string_view first, std::string_view second) const noexcept {
    return kesto::platform::writeGathered(STDOUT_FILENO, first, second);
  }
};

/// Writes `body` as one frame to standard output, prefix and body in one write, the body not
/// copied behind its prefix. A body too large to frame is dropped: the browser would refuse it.
/// False when the browser has gone away.
bool writeReply(std::string_view body) {
  const auto prefix = NativeMessagingCodec::prefixFor(body.size());
  if (!prefix) return true;
  StandardOutput out;
  return FrameIO::writeAll(out, {prefix->data(), prefix->size()}, body);
}

/// The host's own answer: {"v":5,"id":…,"type":"app.unreachable"}.
bool writeUnreachable(const std::string& replyID) {
  std::string body;
  try {
    body = toJSON(Envelope<EmptyPayload>({.id = replyID, .type = MessageType::appUnreachable}));
  } catch (const std::exception&) {
    body = "{}";
  }
  return writeReply(body); // an id too large to answer: nothing is written
}

/// A random (version 4) UUID in its 36-character upper-case text form: the id of an answer to
/// a message whose own id cannot be read.
std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  kesto::platform::fillRandom(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // variant 10xx
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

/// The id that answers `body`: its own, or a random one when it cannot be read.
std::string replyIDFor(std::string_view body) {
  try {
    return fromJSON<EnvelopeHead>(body).id;
  } catch (const std::exception&) {
    return randomUUID();
  }
}

/// Relays one message and writes its answer; false when standard output is gone.
bool relay(std::string_view body) {
  // The id is read only for an answer of the host's own: reading it checks the whole body, a
  // pass over every page of a large one that a relayed message does not need.
  const auto answerItself = [body] { return writeUnreachable(replyIDFor(body)); };

  // The size rule first: a body the socket cannot carry needs no connection, nor a launch.
  if (body.size() > static_cast<std::size_t>(NativeMessagingCodec::maxOutgoingSize)) {
    log(std::string("relay error: ") +
        NativeMessagingCodec::CodecError::messageTooLarge(static_cast<std::int64_t>(body.size())).what());
    return answerItself();
  }

  auto client = kesto::host::connectWithRetry();
  if (!client) {
    log("unreachable \u2014 replying app.unreachable");
    return answerItself();
  }

  bool outputOpen = true;
  try {
    // Held as a message's body is: its memory is taken as the bytes arrive, never zero-filled
    // ahead of them as a growing string's is (a pass over every page of a large reply, which
    // the host only passes on).
    UnixSocketClient::ReplyInto<Body> reply;
    client->roundTrip(body, reply);
    outputOpen = writeReply(reply.body.view());
  } catch (const UnixSocketClient::ClientError& e) {
    // The fixed words only: the system's reason varies from one run to the next.
    log("relay error: ipc-client: " + e.message());
    outputOpen = answerItself();
  } catch (const NativeMessagingCodec::CodecError& e) {
    log(std::string("relay error: ") + e.what());
    outputOpen = answerItself();
  }
  client->closeConnection();
  return outputOpen;
}

} // namespace

int main(int argc, char** argv) {
  // Browsers pass arguments of their own (Chromium the caller's origin and sometimes
  // --parent-window, Firefox the manifest's path and the add-on id), and those are ignored: only
  // a person types exactly one of these, and only then is anything but frames written to stdout.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("KestoHost " KESTO_VERSION "\n", stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(R"(Usage: KestoHost [--help | --version]

The native-messaging host of the Kesto browser bridge. A browser starts it for an extension
and writes length-prefixed JSON messages to its standard input; each is relayed to the
application's socket and the application's reply written back to standard output. When the
application cannot be reached, the host answers "app.unreachable" itself. Arguments that a
browser passes are ignored.

Register it with your browsers with kesto-register; try it with kesto-send.

Environment:
  KESTO_SOCKET       the application's socket (default: Kesto/kesto.sock in the per-user
                     application support directory)
  KESTO_SUPPORT_DIR  where the log goes (logs/host.log below it)
  KESTO_NO_LAUNCH    when set, the application is never launched
)",
               stdout);
    return 0;
  }
  // The host owns its process: a browser that closes our stdout must give EPIPE, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // The host reads its launchers' verdicts: a SIGCHLD ignored by whoever started us would have
  // the system reap them unseen.
  std::signal(SIGCHLD, SIG_DFL);
  for (;;) {
    std::optional<Body> body;
    try {
      body = kesto::host::readFrame(standardInput());
    } catch (const std::exception&) {
      body.reset();
    }
    if (!body) return 0;
    try {
      if (!relay(body->view())) return 0;
    } catch (const std::exception&) {
      // No failure of one message ends the loop.
    }
  }
}
