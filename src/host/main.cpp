// KestoHost: the browser's native-messaging host. Relays every frame from standard input to
// the application's socket and writes the application's one reply back; answers
// "app.unreachable" itself when the application cannot be reached.

#include "FrameReader.hpp"
#include "HostLog.hpp"
#include "detail/Platform.hpp"

#include <kesto/ipc.hpp>

#include <chrono>
#include <csignal>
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

int main() {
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
