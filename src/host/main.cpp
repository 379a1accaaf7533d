// KestoHost: the browser's native-messaging host. Relays every frame from standard input to
// the application's socket and writes the application's one reply back; answers
// "app.unreachable" itself when the application cannot be reached.

#include "FrameReader.hpp"
#include "HostLog.hpp"
#include "detail/Platform.hpp"

#include <kesto/ipc.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

using namespace kesto::ipc;
using kesto::host::Body;
using kesto::host::log;

constexpr int launchAttempts = 20;
constexpr auto launchPause = std::chrono::milliseconds(250);

const FileDescriptor& standardInput() {
  static const FileDescriptor fd(STDIN_FILENO);
  return fd;
}

/// Writes one whole frame to standard output; false when the browser has gone away.
bool writeOutput(std::string_view frame) {
  static const FileDescriptor out(STDOUT_FILENO);
  while (!frame.empty()) {
    const ssize_t n = out.write(frame.data(), frame.size());
    if (n <= 0) return false;
    frame.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<UnixSocketClient> connectWithRetry(std::string_view bundleID) {
  std::filesystem::path path;
  try {
    path = IPCEndpoint::socket();
  } catch (const std::exception&) {
    return std::nullopt; // no place for a socket: nothing to connect to or wait for
  }
  const auto attempt = [&path]() -> std::optional<UnixSocketClient> {
    try {
      return UnixSocketClient(path);
    } catch (const UnixSocketClient::ClientError&) {
      return std::nullopt; // connection failures are expected here and not logged
    }
  };
  if (auto client = attempt()) return client;
  if (std::getenv("KESTO_NO_LAUNCH") != nullptr) return std::nullopt;

  log("app not reachable, launching " + std::string(bundleID));
  (void)kesto::ipc::platform::runAndWait(kesto::ipc::platform::launcher(bundleID));
  for (int i = 0; i < launchAttempts; ++i) {
    std::this_thread::sleep_for(launchPause);
    if (auto client = attempt()) return client;
  }
  return std::nullopt;
}

/// The host's own answer: {"v":5,"id":…,"type":"app.unreachable"}.
bool writeUnreachable(const std::string& replyID) {
  std::string body;
  try {
    body = toJSON(Envelope<EmptyPayload>(MessageType::appUnreachable, std::nullopt, replyID));
  } catch (const std::exception&) {
    body = "{}";
  }
  std::string frame;
  try {
    frame = NativeMessagingCodec::encode(body);
  } catch (const NativeMessagingCodec::CodecError&) {
    return true; // an id too large to answer: nothing is written
  }
  return writeOutput(frame);
}

/// Relays one message and writes its answer; false when standard output is gone.
bool relay(std::string_view body, std::string_view bundleID) {
  std::string replyID;
  try {
    replyID = fromJSON<EnvelopeHead>(body).id;
  } catch (const std::exception&) {
    replyID = kesto::ipc::platform::randomUUID();
  }

  auto client = connectWithRetry(bundleID);
  if (!client) {
    log("unreachable \u2014 replying app.unreachable");
    return writeUnreachable(replyID);
  }

  bool outputOpen = true;
  try {
    const std::string reply = client->roundTrip(body);
    std::string frame;
    bool framed = true;
    try {
      frame = NativeMessagingCodec::encode(reply);
    } catch (const NativeMessagingCodec::CodecError&) {
      framed = false; // the browser would refuse it: the reply is dropped
    }
    if (framed) outputOpen = writeOutput(frame);
  } catch (const UnixSocketClient::ClientError& e) {
    log("relay error: " + e.description());
    outputOpen = writeUnreachable(replyID);
  } catch (const NativeMessagingCodec::CodecError& e) {
    log(std::string("relay error: ") + e.what());
    outputOpen = writeUnreachable(replyID);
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
  const std::string bundleID = "com.pellatin.kesto";

  for (;;) {
    std::optional<Body> body;
    try {
      body = kesto::host::readFrame(standardInput());
    } catch (const std::exception&) {
      body.reset();
    }
    if (!body) return 0;
    try {
      if (!relay(body->view(), bundleID)) return 0;
    } catch (const std::exception&) {
      // No failure of one message ends the loop.
    }
  }
}
