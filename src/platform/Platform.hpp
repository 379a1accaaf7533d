#pragma once

// What the library asks of the system. Every difference between macOS and Linux that the
// library meets is one function here. What only the host needs is in HostPlatform.hpp, so that
// it does not ship in the library. Compiled into KestoIPC; not installed.

#include <kesto/ipc/FileDescriptor.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace kesto::platform {

using ipc::FileDescriptor;

/// The per-user application support directory: ~/Library/Application Support on macOS,
/// the XDG data home on Linux. Absent when the platform can name none.
[[nodiscard]] std::optional<std::filesystem::path> applicationSupportDirectory();

/// The user's home directory: HOME when it is absolute, else the password database's entry
/// (a relative HOME names no home). Absent when neither has one.
[[nodiscard]] std::optional<std::filesystem::path> homeDirectory();

/// The user's home directory as the password database has it (getpwuid_r), whatever $HOME
/// says: a sandboxed macOS application's HOME is its own container. Absent when it has none.
[[nodiscard]] std::optional<std::filesystem::path> passwordDatabaseHome();

/// The application group a macOS build was configured with (-DKESTO_MACOS_APP_GROUP=...):
/// then the default socket lies in that group's container, where a sandboxed application may
/// listen. Absent when none was given, and always on other systems.
[[nodiscard]] std::optional<std::string> applicationGroup();

/// Makes writes to a socket whose peer has gone fail with EPIPE instead of raising SIGPIPE,
/// where the platform does that per socket (macOS); a no-op where it is done per call.
void suppressSigpipe(int socket) noexcept;

/// send(2) that never raises SIGPIPE, retried on EINTR.
[[nodiscard]] ssize_t sendNoSignal(int socket, const void* data, std::size_t size) noexcept;

/// The same for `first` followed by `second`, gathered into one call. On macOS the socket must
/// have had suppressSigpipe().
[[nodiscard]] ssize_t sendNoSignal(int socket, std::string_view first, std::string_view second) noexcept;

/// Bounds how long a blocking connect, send or receive on `socket` waits (SO_SNDTIMEO and
/// SO_RCVTIMEO) to `limit`, at least a microsecond; a call that waits that long fails with
/// EAGAIN. Nothing lifts the bound again. Linux's connect waits this long while the listener's
/// backlog is full; macOS refuses such a connect at once. False, with errno set, on failure.
[[nodiscard]] bool limitSocketWaits(int socket, std::chrono::microseconds limit) noexcept;

/// Lifts the bound that limitSocketWaits() set: calls on `socket` wait as long as they need.
void unlimitSocketWaits(int socket) noexcept;

/// Creates `directory` and its missing parents, each with mode 0700 whatever the umask.
/// Directories that exist already keep their mode. Throws std::filesystem::filesystem_error
/// ("cannot create directory", naming the directory that could not be made) with the system's
/// reason.
void createPrivateDirectories(const std::filesystem::path& directory);

/// Creates the one directory `directory` with mode 0700 whatever the umask. Returns 0, or the
/// system's reason (EEXIST when something is there already).
[[nodiscard]] int createPrivateDirectory(const std::filesystem::path& directory) noexcept;

/// Why resolvePrivateDirectory() stopped: the system's reason, the text before it, and the place.
struct PrivateDirectoryFailure {
  std::error_code error;
  std::string what;
  std::filesystem::path path;
};

/// What resolvePrivateDirectory() calls what it refuses: the directory it ends in, a directory
/// above that one, a link on the way.
struct PrivateDirectoryWords {
  const char* ownedByAnother = "directory is owned by another user";
  const char* openToOthers = "directory is writable by group or others";
  const char* aboveOwnedByAnother = "directory above it is owned by another user";
  const char* aboveOpenToOthers = "directory above it is writable by group or others";
  const char* linkOwnedByAnother = "symbolic link on the way to it is owned by another user";
};

/// Resolves `directory` once, component by component from the root, creating what is missing
/// (0700) once its parent has passed. Every directory looked into must be the user's or root's
/// and closed to group and others, bar a sticky one of root's (/tmp), where no one else can
/// rename or remove what the user owns; the directory it ends in must be the user's and closed
/// to group and others; every symbolic link followed must be the user's or root's (whoever owns
/// a link can re-point it at will). The result names the directory without any link, so that
/// nothing looked up in it by name afterwards can be led elsewhere. Failures name the place as
/// the caller spelt it, until a link has been followed.
[[nodiscard]] std::variant<std::filesystem::path, PrivateDirectoryFailure>
resolvePrivateDirectory(const std::filesystem::path& directory, const PrivateDirectoryWords& words = {});

/// A file opened with openPrivateFile(), or why it was refused.
struct PrivateFile {
  enum class Refusal {
    none,        // opened: `fd` is open
    cannotOpen,  // open() or fstat() failed: `error` says why
    notRegular,  // something else is there (a named pipe, a directory...)
    anotherUser, // a file of someone else's
    otherNames,  // with `singleName`: the file has another name, or the path no longer names it
  };
  FileDescriptor fd;
  struct stat status {}; ///< the file's, as opened (unless refused as cannotOpen)
  Refusal refusal = Refusal::none;
  int error = 0;
};

/// Opens `file` with `flags`, creating it 0600 when missing, and takes it only when it is a
/// regular file of this user; then makes it 0600 whatever the umask (or an older program) left.
/// Never through a symbolic link (ELOOP), never blocking (a named pipe planted there would hold
/// open() until a peer came), close-on-exec. With `singleName` the file must also have no
/// other name, and the path still name it once it is open.
[[nodiscard]] PrivateFile openPrivateFile(const std::filesystem::path& file, int flags,
                                          bool singleName = false) noexcept;

/// Opens an existing `file` with `flags` and takes it, as openPrivateFile() does, only when it is
/// a regular file of this user, but makes nothing and leaves its mode alone: for a file that
/// another process made and looks after.
[[nodiscard]] PrivateFile openOwnFile(const std::filesystem::path& file, int flags) noexcept;

/// Takes the flock(2) lock on `fd` (exclusive, or `shared`) unless another holds it, through
/// interruptions. 0 when taken, else the system's reason: EWOULDBLOCK while another holds it.
[[nodiscard]] int tryLock(int fd, bool shared = false) noexcept;

/// Lets go of the lock tryLock() took.
void unlock(int fd) noexcept;

/// writev(2) of `first` followed by `second` in one call, retried when interrupted.
[[nodiscard]] ssize_t writeGathered(int fd, std::string_view first, std::string_view second) noexcept;

/// The longest socket path that both systems take: sun_path holds 104 bytes with the final
/// NUL on macOS and 108 on Linux, and the smaller limit holds everywhere so that a path
/// behaves the same on both.
inline constexpr std::size_t maxSocketPathBytes = 103;

/// The socket address of `path`; nothing when it is longer than maxSocketPathBytes.
[[nodiscard]] std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) noexcept;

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

/// Whether the process at the other end of a connected Unix-domain socket has closed it for
/// good, as against only shutting down its writing side (a peer that may still read a reply):
/// POLLHUP on Linux; on macOS, which reports both alike to poll, the connection being gone.
[[nodiscard]] bool peerHasGone(int socket) noexcept;

/// Asks for a large buffer to be backed by huge pages where the system offers that on
/// request (Linux's transparent huge pages), so that filling and reading it costs a fault per
/// 2 MiB rather than per 4 KiB; a no-op elsewhere. Advice only: failure changes nothing.
void adviseHugePages(void* data, std::size_t size) noexcept;

/// The size from which a buffer is worth the advice above: one huge page.
inline constexpr std::size_t hugePageSize = std::size_t{2} << 20;

/// Hands memory the allocator holds free back to the system. glibc keeps large blocks freed in
/// the middle of its heaps for reuse (once one large block has been freed, later ones of that
/// size come from the heap too), and macOS's zones keep some as well.
void releaseFreedMemory() noexcept;

} // namespace kesto::platform
