// A UnixSocketServer to be measured from outside by any driver:
//
//   bench_server SOCKET echo|ping
//
// "echo" answers each message with its own bytes; "ping" reads the envelope's head and answers
// a "ping" with a "pong" carrying its id. Serves until SIGTERM or SIGINT, then removes the socket.

#include <kesto/ipc/Envelope.hpp>
#include <kesto/ipc/Payloads.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>

#include "StopSignals.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace kesto::ipc;

std::optional<std::string> pong(std::string_view message) {
  const auto head = fromJSON<EnvelopeHead>(message);
  // The drivers send only pings; anything else has no answer to wait for.
  if (head.type != MessageType::ping) return std::nullopt;
  return toJSON(Envelope<PongPayload>(
      {.id = head.id, .type = MessageType::pong, .payload = PongPayload("Kesto", "0.1.0", std::nullopt)}));
}

} // namespace

int main(int argc, char** argv) {
  constexpr const char* usage = "Usage: bench_server SOCKET echo|ping\n";
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("bench_server " KESTO_VERSION "\n", stdout);
    return 0;
  }
  const std::string_view mode = argc == 3 ? argv[2] : "";
  // A SOCKET that looks like an option is one mistyped: it is not listened on.
  if ((mode != "echo" && mode != "ping") || argv[1][0] == '-') {
    std::fputs(usage, stderr);
    return 2;
  }
  const kesto::examples::StopSignals stopSignals;

  try {
    // Echo hands the message back as the reply; ping only reads it, so it reads it in place.
    std::optional<UnixSocketServer> server;
    if (mode == "echo")
      server.emplace(argv[1], [](std::string message) { return std::optional(std::move(message)); });
    else
      server.emplace(argv[1], UnixSocketServer::inPlace, [](std::string_view message) { return pong(message); });
    server->start();
    (void)stopSignals.wait();
    server->stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
