// The smallest complete program on UnixSocketServer: answers every frame with its own bytes.
//
//   echo_server [SOCKET]
//
// Listens on SOCKET, or on IPCEndpoint::socket() (which KESTO_SOCKET moves); serves until
// SIGINT or SIGTERM. A SOCKET that begins with "-" follows "--".

#include <kesto/ipc/IPCEndpoint.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>

#include "StopSignals.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* usageText = R"(Usage: echo_server [--] [SOCKET]

Answers every frame with its own bytes. Listens on SOCKET, or on the application's usual
socket (KESTO_SOCKET moves it), until SIGINT or SIGTERM.

  --help     show this text
  --version  show the version
)";

} // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> socket;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!optionsEnded && argument == "--help") {
      std::fputs(usageText, stdout);
      return 0;
    }
    if (!optionsEnded && argument == "--version") {
      std::fputs("echo_server " KESTO_VERSION "\n", stdout);
      return 0;
    }
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
      continue;
    }
    const bool unknownOption = !optionsEnded && argument.size() > 1 && argument.front() == '-';
    if (unknownOption || socket) {
      std::fprintf(stderr, "echo_server: %s %s\n(echo_server --help shows the usage)\n",
                   unknownOption ? "unknown option" : "unexpected argument", argv[i]);
      return 2;
    }
    socket = argument;
  }
  const kesto::examples::StopSignals stopSignals;

  try {
    const auto path = socket ? *socket : kesto::ipc::IPCEndpoint::socket();
    kesto::ipc::UnixSocketServer server(path,
                                        [](std::string message) -> std::optional<std::string> { return message; });
    server.start();
    std::fprintf(stderr, "echo_server: listening on %s\n", path.c_str());
    (void)stopSignals.wait();
    server.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "echo_server: %s\n", error.what());
    return 1;
  }
  return 0;
}
