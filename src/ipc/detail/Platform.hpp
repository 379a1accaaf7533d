#pragma once

// Everything that differs between macOS and Linux, one function per difference.

#include <kesto/ipc/FileDescriptor.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::ipc::platform {

/// The per-user application support directory: ~/Library/Application Support on macOS,
/// the XDG data home on Linux. Absent when the platform can name none.
[[nodiscard]] std::optional<std::filesystem::path> applicationSupportDirectory();

/// The user's home directory as the password database has it (getpwuid_r), whatever $HOME
/// says: a sandboxed macOS application's HOME is its own container. Absent when it has none.
[[nodiscard]] std::optional<std::filesystem::path> passwordDatabaseHome();

/// The application group a macOS build was configured with (-DKESTO_MACOS_APP_GROUP=...):
/// then the default socket lies in that group's container, where a sandboxed application may
/// listen. Absent when none was given, and always on other systems.
[[nodiscard]] std::optional<std::string> applicationGroup();

/// The socket's path inside the container of application group `group` for the user whose
/// home is `home`: home/Library/Group Containers/<group>/Kesto/kesto.sock. Only builds the
/// path, the same on every system, so that it is checked on Linux too.
[[nodiscard]] std::filesystem::path groupContainerSocket(const std::filesystem::path& home, std::string_view group);

/// The system's application launcher and its arguments for starting an application by its
/// identifier: `/usr/bin/open -g -b ID` on macOS, `gtk-launch ID` (found on PATH) on Linux.
struct LaunchCommand {
  std::string program;
  std::vector<std::string> arguments;
  bool searchPath;
};
[[nodiscard]] LaunchCommand launcher(std::string_view applicationID);

/// Starts `command` without a shell and with no descriptor of ours but its standard streams,
/// all three on /dev/null; it is not waited for. Returns its process id, or nothing when it
/// could not be started.
[[nodiscard]] std::optional<pid_t> startLauncher(const LaunchCommand& command) noexcept;

/// The process's environment, as `environ` holds it, to pass on to a program it starts. On
/// macOS only a program's main executable may link `environ`; a shared library asks
/// `_NSGetEnviron()`.
[[nodiscard]] char** environment() noexcept;

/// A random (version 4) UUID in its 36-character upper-case text form.
[[nodiscard]] std::string randomUUID();

/// Makes writes to a socket whose peer has gone fail with EPIPE instead of raising SIGPIPE,
/// where the platform does that per socket (macOS); a no-op where it is done per call.
void suppressSigpipe(int socket) noexcept;

/// send(2) that never raises SIGPIPE, retried on EINTR.
[[nodiscard]] ssize_t sendNoSignal(int socket, const void* data, std::size_t size) noexcept;

/// Creates `directory` and its missing parents, each with mode 0700 whatever the umask.
/// Directories that exist already keep their mode. Throws std::filesystem::filesystem_error
/// ("cannot create directory", naming the directory that could not be made) with the system's
/// reason.
void createPrivateDirectories(const std::filesystem::path& directory);

/// A new Unix-domain stream socket that a child process does not inherit: close-on-exec from
/// the start on Linux (SOCK_CLOEXEC); on macOS, which has no such flag, marked right after, and
/// given SO_NOSIGPIPE. Closed, with errno set, on failure.
[[nodiscard]] FileDescriptor openLocalSocket() noexcept;

/// Accepts one connection on `listener`, close-on-exec as openLocalSocket's sockets are
/// (accept4 on Linux; accept and then the flag on macOS). Closed, with errno set, when nothing
/// was accepted.
[[nodiscard]] FileDescriptor acceptLocalConnection(int listener) noexcept;

/// The user id of the process at the other end of a connected Unix-domain socket.
[[nodiscard]] std::optional<uid_t> peerUserID(int socket) noexcept;

/// Asks for a large buffer to be backed by huge pages where the system offers that on
/// request (Linux's transparent huge pages), so that filling and reading it costs a fault per
/// 2 MiB rather than per 4 KiB; a no-op elsewhere. Advice only: failure changes nothing.
void adviseHugePages(void* data, std::size_t size) noexcept;

/// The size from which a buffer is worth the advice above: one huge page.
inline constexpr std::size_t hugePageSize = std::size_t{2} << 20;

/// `size` bytes of readable and writable address space whose pages take memory only when
/// they are first written, so that a large buffer can be laid out once and filled as its bytes
/// arrive; nullptr when the system will not give that much. Linux maps it MAP_NORESERVE, so
/// that it is not charged for memory it does not use; macOS backs such memory lazily anyway.
/// Give it back with releaseAddressSpace and the same size.
[[nodiscard]] void* reserveAddressSpace(std::size_t size) noexcept;
void releaseAddressSpace(void* data, std::size_t size) noexcept;

} // namespace kesto::ipc::platform
