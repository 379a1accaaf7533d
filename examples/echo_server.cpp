// The smallest complete program on UnixSocketServer: answers every frame with its own bytes.
//
//   echo_server [SOCKET]
//
// Listens on SOCKET, or on IPCEndpoint::socket() (which KESTO_SOCKET moves); serves until
// SIGINT or SIGTERM.

#include <kesto/ipc/IPCEndpoint.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: echo_server [SOCKET]\n", stderr);
    return 2;
  }
  // Blocked before the server starts its threads, so that the signals wait for sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    const auto path = argc == 2 ? std::filesystem::path(argv[1]) : kesto::ipc::IPCEndpoint::socket();
    kesto::ipc::UnixSocketServer server(path,
                                        [](std::string message) -> std::optional<std::string> { return message; });
    server.start();
    std::fprintf(stderr, "echo_server: listening on %s\n", path.c_str());
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "echo_server: %s\n", error.what());
    return 1;
  }
  return 0;
}
