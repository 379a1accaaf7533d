#include "detail/SocketFile.hpp"

#include "platform/Platform.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace kesto::ipc::detail {
namespace {

StartFailure systemFailure(int error, std::string what) {
  return {std::error_code(error, std::system_category()), std::move(what), std::nullopt};
}

StartFailure cannotListen(const std::filesystem::path& path, int error) {
  return systemFailure(error, "cannot listen on " + path.string());
}

/// Refuses a socket directory where someone other than the user could plant or replace a
/// socket or a link: one owned by another user, or one that group or others can write.
std::optional<StartFailure> checkPrivate(const std::filesystem::path& directory) {
  const std::filesystem::path named = directory.empty() ? std::filesystem::path(".") : directory;
  struct stat status {};
  if (::stat(named.c_str(), &status) != 0)
    return StartFailure{std::error_code(errno, std::generic_category()), "cannot inspect directory", named};
  const char* fault = nullptr;
  if (status.st_uid != ::geteuid())
    fault = "socket directory is owned by another user";
  else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    fault = "socket directory is writable by group or others";
  if (fault == nullptr) return std::nullopt;
  return StartFailure{std::make_error_code(std::errc::permission_denied), fault, named};
}

/// What lies at a path that is no socket, as the error that refuses it names it.
std::pair<int, const char*> describeNonSocket(mode_t mode) {
  if (S_ISREG(mode)) return {EEXIST, "a regular file"};
  if (S_ISDIR(mode)) return {EISDIR, "a directory"};
  if (S_ISLNK(mode)) return {EEXIST, "a symbolic link"};
  if (S_ISFIFO(mode)) return {EEXIST, "a named pipe"};
  return {EEXIST, "a device or special file"};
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

/// Frees the path for bind(): removes the caller's own socket file or a stale one that nobody
/// listens on, and refuses a live socket of another server and anything not a socket.
std::optional<StartFailure> clearPath(const std::filesystem::path& path, const sockaddr_un& address,
                                      const std::optional<FileIdentity>& own) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return cannotListen(path, errno);
  }
  if (!S_ISSOCK(status.st_mode)) {
    const auto [error, kind] = describeNonSocket(status.st_mode);
    return systemFailure(error, path.string() + " is " + kind + ", not a socket");
  }
  if (own != FileIdentity{status.st_dev, status.st_ino}) {
    const auto listens = someoneListens(address);
    if (const int* error = std::get_if<int>(&listens)) {
      if (*error == ENOENT) return std::nullopt; // removed meanwhile
      return cannotListen(path, *error);
    }
    if (std::get<bool>(listens)) return systemFailure(EADDRINUSE, "another server is listening on " + path.string());
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return cannotListen(path, errno);
  return std::nullopt;
}

} // namespace

void StartFailure::raise() const {
  if (path) throw std::filesystem::filesystem_error(what, *path, error);
  throw std::system_error(error, what);
}

std::optional<FileIdentity> socketIdentity(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

std::variant<Listening, StartFailure> listenAt(const std::filesystem::path& path,
                                               const std::optional<FileIdentity>& own) {
  const auto address = platform::socketAddress(path);
  if (!address) return cannotListen(path, ENAMETOOLONG);
  try {
    platform::createPrivateDirectories(path.parent_path());
  } catch (const std::filesystem::filesystem_error& e) {
    return StartFailure{e.code(), "cannot create directory", e.path1()};
  }
  if (auto failure = checkPrivate(path.parent_path())) return std::move(*failure);

  // Servers that start on one path at the same time take turns from here until one listens:
  // otherwise two could both find a stale file, and the later would remove the earlier's
  // fresh socket. The lock file stays, since removing it would let a third server lock a new
  // file while a second still holds the old one.
  const std::string lockPath = path.native() + ".lock";
  const FileDescriptor turn(::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!turn) return cannotListen(path, errno);
  // Whatever the umask made of it, so that the next start can open it again.
  (void)::fchmod(turn.get(), S_IRUSR | S_IWUSR);
  while (::flock(turn.get(), LOCK_EX) != 0)
    if (errno != EINTR) return cannotListen(path, errno);

  if (auto failure = clearPath(path, *address, own)) return std::move(*failure);
  // Opened here rather than by Asio, which leaves its sockets open across exec; non-blocking,
  // since it is accepted from by hand on a strand that must not block.
  auto socket = platform::openLocalSocket();
  if (!socket || !setNonBlocking(socket.get()) ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return cannotListen(path, errno);
  // Only the user may connect, whatever the umask and the directory's mode. Before listen(),
  // so that no connection can come in while the file is still open to others.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(socket.get(), SOMAXCONN) != 0)
    return cannotListen(path, errno);
  return Listening{std::move(socket), socketIdentity(path)};
}

void removeSocketFile(const std::filesystem::path& path, const FileIdentity& bound) noexcept {
  if (socketIdentity(path) == bound) (void)::unlink(path.c_str());
}

} // namespace kesto::ipc::detail
