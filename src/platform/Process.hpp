#pragma once

// Starting other programs: the host's launcher, and the tools' runs of KestoHost and of the
// system's lookups. Compiled into the host and the tools, not into the library.

#include <kesto/ipc/FileDescriptor.hpp>

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kesto::platform {

/// What a child's standard stream is given (see ChildSetup::streams).
inline constexpr int inheritStream = -2; ///< this process's own, as it is
inline constexpr int nullStream = -1;    ///< /dev/null

/// How to start a program with spawnProcess().
struct ChildSetup {
  /// The program first, then its arguments.
  std::vector<std::string> arguments;
  /// Whether a program named without a slash is looked up on PATH.
  bool searchPath = false;
  /// Standard input, output and error: a descriptor of ours to give it, nullStream or inheritStream.
  std::array<int, 3> streams{inheritStream, inheritStream, inheritStream};
  /// Its working directory; this process's when absent.
  std::optional<std::filesystem::path> workingDirectory;
  /// Its environment, "NAME=value" each; this process's when absent.
  std::optional<std::vector<std::string>> environment;
  /// Whether the child gets no descriptor of ours but its standard streams, those a parent of
  /// ours left open without close-on-exec included (where the system can do that).
  bool onlyStandardStreams = false;
  /// Whether SIGPIPE is back to its default in the child: an ignored signal stays ignored across exec.
  bool defaultSigpipe = false;
};

/// Starts `setup` without a shell and does not wait for it. Every step of the setup is checked,
/// so that a child never starts with a stream that was not given to it. Returns its process id;
/// throws std::system_error with the system's reason (its what() the failing step, or the
/// program for the start itself) when it could not be started.
[[nodiscard]] pid_t spawnProcess(const ChildSetup& setup);

/// This process's environment, "NAME=value" each.
[[nodiscard]] std::vector<std::string> currentEnvironment();

/// A pipe as {read end, write end}, both close-on-exec, so that a child holds only what it is
/// given and sees the end of its input when ours closes. Throws std::system_error ("pipe", or
/// "fcntl" where the flag is set apart).
[[nodiscard]] std::pair<ipc::FileDescriptor, ipc::FileDescriptor> makePipe();

/// Waits for `pid` to end, through interruptions; its wait status.
int waitForExit(pid_t pid) noexcept;

} // namespace kesto::platform
