#pragma once

// KestoHost run as a browser runs it: frames go to its standard input, replies come from its
// standard output. kesto-send relays through it; kesto-register's doctor traces the chain with it.

#include "platform/Process.hpp"

#include <kesto/ipc/FileDescriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kesto::tools {

class HostProcess {
public:
  /// Why the host could not be started: the system's reason, and the step that failed.
  struct StartError : std::system_error {
    enum class Step { pipe, pipeSetup, start } step;
    StartError(Step failed, const std::system_error& cause) : std::system_error(cause), step(failed) {}
  };

  /// Starts `host` (program, arguments, environment, working directory, error output) with its
  /// standard input and output on pipes of ours. Throws StartError.
  explicit HostProcess(platform::ChildSetup host);
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  /// Closes both pipes and waits for the host to end, unless wait() did already.
  ~HostProcess();

  /// Writes `message` as one frame to the host's input. False when the host stopped reading.
  [[nodiscard]] bool send(std::string_view message);

  /// What came of waiting for one reply.
  struct Reply {
    enum class Outcome {
      answered, // `body` holds it
      ended,    // the host's output ended (or failed) first
      timedOut, // nothing whole before the deadline
      tooLarge, // the prefix announced more than a browser accepts: `announced`
    } outcome;
    std::string body;
    std::int64_t announced = 0;
  };

  /// Reads one reply frame from the host's output, with the frame I/O, until `deadline`. A
  /// reply larger than a browser accepts is not read.
  [[nodiscard]] Reply receive(std::chrono::steady_clock::time_point deadline);

  /// Closes the host's input: it ends once it has seen that, unless it is inside an exchange.
  void closeInput() noexcept { toHost_.close(); }

  /// Asks the host to end (SIGTERM).
  void stop() noexcept;

  /// Waits for the host to end; after `grace`, it is killed (SIGKILL). Its wait status.
  int wait(std::chrono::milliseconds grace);

private:
  ipc::FileDescriptor toHost_;
  ipc::FileDescriptor fromHost_;
  pid_t pid_ = -1;
};

} // namespace kesto::tools
