#pragma once

// How the example programs stop: they serve until SIGINT or SIGTERM arrives.

#include <csignal>
#include <pthread.h>

namespace kesto::examples {

/// SIGINT and SIGTERM, held for wait(). Make it before the server, so that the threads started
/// afterwards inherit the block and no signal ends the process while the server runs.
class StopSignals {
public:
  StopSignals() noexcept {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  /// Waits for one of the two and returns it.
  [[nodiscard]] int wait() const noexcept {
    int received = 0;
    while (sigwait(&signals_, &received) != 0) {
    }
    return received;
  }

private:
  sigset_t signals_{};
};

} // namespace kesto::examples
