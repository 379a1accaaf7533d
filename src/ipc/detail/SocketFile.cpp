#include "detail/SocketFile.hpp"

#include "platform/Platform.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kesto::ipc::detail {
namespace {

namespace fs = std::filesystem;

StartFailure systemFailure(int error, std::string what) {
  return {std::error_code(error, std::system_category()), std::move(what), std::nullopt};
}

StartFailure cannotListen(const fs::path& path, int error) {
  return systemFailure(error, "cannot listen on " + path.string());
}

// How long a lock held by someone else is tried before it counts as another server's.
constexpr int lockAttempts = 25;
constexpr auto lockPause = std::chrono::milliseconds(2);

/// How the walk to the socket's directory names what it refuses.
constexpr platform::PrivateDirectoryWords socketDirectoryWords{
    "socket directory is owned by another user",
    "socket directory is writable by group or others",
    "directory above the socket is owned by another user",
    "directory above the socket is writable by group or others",
    "symbolic link on the way to the socket is owned by another user",
};

/// What lies at a path where something else was expected, as the error that refuses it names it.
std::pair<int, const char*> describe(mode_t mode) {
  if (S_ISREG(mode)) return {EEXIST, "a regular file"};
  if (S_ISDIR(mode)) return {EISDIR, "a directory"};
  if (S_ISLNK(mode)) return {EEXIST, "a symbolic link"};
  if (S_ISFIFO(mode)) return {EEXIST, "a named pipe"};
  if (S_ISSOCK(mode)) return {EEXIST, "a socket"};
  return {EEXIST, "a device or special file"};
}

StartFailure notExpected(const fs::path& path, mode_t mode, const char* expected) {
  const auto [error, kind] = describe(mode);
  return systemFailure(error, path.string() + " is " + kind + ", not " + expected);
}

/// Opens (or creates, 0600) the lock file without ever blocking or following a link: a named
/// pipe there would hold a plain open() until someone opened it for writing, and a link could
/// lead anywhere. Only a regular file of the user's is taken. `shown` names other failures.
std::variant<FileDescriptor, StartFailure> openLockFile(const fs::path& lockPath, const fs::path& shown) {
  auto lock = platform::openPrivateFile(lockPath, O_RDONLY);
  using Refusal = platform::PrivateFile::Refusal;
  switch (lock.refusal) {
  case Refusal::none:
    return std::move(lock.fd);
  case Refusal::cannotOpen: {
    // A link (ELOOP), a directory, a socket: refused as what it is.
    struct stat status {};
    if (::lstat(lockPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
      return notExpected(lockPath, status.st_mode, "a regular file");
    return cannotListen(shown, lock.error);
  }
  case Refusal::notRegular:
    return notExpected(lockPath, lock.status.st_mode, "a regular file");
  case Refusal::anotherUser:
  case Refusal::otherNames:
    break;
  }
  return systemFailure(EACCES, lockPath.string() + " is owned by another user");
}

bool setNonBlocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

/// True when something accepts connections at the socket file `path`; false when the system
/// refuses the connection (a stale file that nobody listens on). Other errors are returned.
std::variant<bool, int> someoneListens(const sockaddr_un& address) {
  const auto probe = platform::openLocalSocket();
  if (!probe) return errno;
  // Non-blocking, so that a live server whose backlog is full cannot hold start() up.
  if (!setNonBlocking(probe.get())) return errno;
  int error = 0;
  do
    error = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  while (error == EINTR);
  switch (error) {
  case 0:
  case EAGAIN: // Linux: the backlog is full
  case EINPROGRESS:
    return true;
  case ECONNREFUSED:
    return false;
  default:
    return error;
  }
}

/// The identity of the socket file at `path`; nothing when there is no socket file there.
std::optional<FileIdentity> socketIdentity(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

/// Frees the socket file `file` (at `address`) for bind(): removes the caller's own socket
/// file or a stale one that nobody listens on, and refuses a live socket of another server and
/// anything not a socket. `shown` is the path as the caller gave it, for the errors.
std::optional<StartFailure> clearPath(const fs::path& file, const fs::path& shown, const sockaddr_un& address,
                                      const FileIdentity* own) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return cannotListen(shown, errno);
  }
  if (!S_ISSOCK(status.st_mode)) return notExpected(shown, status.st_mode, "a socket");
  if (own == nullptr || *own != FileIdentity{status.st_dev, status.st_ino}) {
    const auto listens = someoneListens(address);
    if (const int* error = std::get_if<int>(&listens)) {
      if (*error == ENOENT) return std::nullopt; // removed meanwhile
      return cannotListen(shown, *error);
    }
    if (std::get<bool>(listens)) return systemFailure(EADDRINUSE, "another server is listening on " + shown.string());
  }
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return cannotListen(shown, errno);
  return std::nullopt;
}

} // namespace

void StartFailure::raise() const {
  if (path) throw std::filesystem::filesystem_error(what, *path, error);
  throw std::system_error(error, what);
}

std::variant<Listening, StartFailure> listenAt(const fs::path& path, Claim* current) {
  // Without a file name the lock file would be ".lock" in the folder named, or in the current one.
  if (path.empty()) return systemFailure(EINVAL, "cannot listen on an empty path");
  if (!path.has_filename()) return systemFailure(EINVAL, "cannot listen on " + path.string() + ": it names no file");
  if (!platform::socketAddress(path)) return cannotListen(path, ENAMETOOLONG);
  auto directory = platform::resolvePrivateDirectory(path.parent_path(), socketDirectoryWords);
  if (auto* failure = std::get_if<platform::PrivateDirectoryFailure>(&directory))
    return StartFailure{failure->error, std::move(failure->what), std::move(failure->path)};
  const fs::path file = std::get<fs::path>(directory) / path.filename();
  // Bound where it really lies. A path within the limit may lead to a place beyond it: that
  // place is refused, named, as too long, since clients connect by the path as given but the
  // address must hold the place itself.
  const auto address = platform::socketAddress(file);
  if (!address) return cannotListen(file, ENAMETOOLONG);

  // The lock is held from here for as long as the socket listens: a server that cannot take
  // it at once knows that the path is live, without connecting to it (on macOS a listener
  // whose queue is full refuses a connection just as a stale file does). Starting again while
  // listening keeps the lock this server holds. The lock file stays when unlocked, since
  // removing it would let a later server lock a fresh file while an earlier one holds the old.
  const bool keepsLock = current != nullptr && current->lock && current->file == file;
  FileDescriptor fresh;
  if (!keepsLock) {
    auto opened = openLockFile(file.native() + ".lock", path);
    if (auto* failure = std::get_if<StartFailure>(&opened)) return std::move(*failure);
    fresh = std::move(std::get<FileDescriptor>(opened));
    // A host that finds the socket refusing takes the lock shared for a moment, to learn
    // whether a server holds it: only a lock that stays held means another server.
    for (int busy = 1;; ++busy) {
      const int error = platform::tryLock(fresh.get());
      if (error == 0) break;
      if (error != EWOULDBLOCK) return cannotListen(path, error);
      if (busy == lockAttempts) return systemFailure(EADDRINUSE, "another server is listening on " + path.string());
      std::this_thread::sleep_for(lockPause);
    }
  }

  // With the lock held, a socket file there is a stale one, the caller's own, or that of a
  // listener that takes no lock, which the probe tells apart.
  const FileIdentity* own = keepsLock && current->identity ? &*current->identity : nullptr;
  if (auto failure = clearPath(file, path, *address, own)) return std::move(*failure);
  // Opened here rather than by Asio, which leaves its sockets open across exec; non-blocking,
  // since it is accepted from by hand on a strand that must not block.
  auto socket = platform::openLocalSocket();
  if (!socket || !setNonBlocking(socket.get()) ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return cannotListen(path, errno);
  // Only the user may connect, whatever the umask and the directory's mode. Before listen(),
  // so that no connection can come in while the file is still open to others.
  if (::chmod(file.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(socket.get(), SOMAXCONN) != 0)
    return cannotListen(path, errno);
  auto identity = socketIdentity(file);
  return Listening{std::move(socket), Claim{file, identity, keepsLock ? std::move(current->lock) : std::move(fresh)}};
}

void removeSocketFile(const Claim& claim) noexcept {
  if (claim.identity && socketIdentity(claim.file) == claim.identity) (void)::unlink(claim.file.c_str());
}

} // namespace kesto::ipc::detail
