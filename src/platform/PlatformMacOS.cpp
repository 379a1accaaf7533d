#include "platform/Platform.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <limits.h>
#include <malloc/malloc.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sysdir.h>
#include <unistd.h>

namespace kesto::platform {

std::optional<std::filesystem::path> applicationSupportDirectory() {
  std::array<char, PATH_MAX> buffer{};
  auto state = sysdir_start_search_path_enumeration(SYSDIR_DIRECTORY_APPLICATION_SUPPORT, SYSDIR_DOMAIN_MASK_USER);
  if (sysdir_get_next_search_path_enumeration(state, buffer.data()) == 0) return std::nullopt;
  std::string reported(buffer.data());
  // The user domain is reported as "~/Library/Application Support".
  if (reported.starts_with("~")) {
    auto home = homeDirectory();
    if (!home) return std::nullopt;
    return *home / reported.substr(reported.size() > 1 && reported[1] == '/' ? 2 : 1);
  }
  return std::filesystem::path(reported);
}

std::optional<std::string> applicationGroup() {
#if defined(KESTO_MACOS_APP_GROUP)
  return std::string(KESTO_MACOS_APP_GROUP);
#else
  return std::nullopt;
#endif
}

// macOS offers no huge-page advice for ordinary allocations.
void adviseHugePages(void*, std::size_t) noexcept {}

void releaseFreedMemory() noexcept {
  (void)malloc_zone_pressure_relief(nullptr, 0); // every zone, all it can
}

void suppressSigpipe(int socket) noexcept {
  int one = 1;
  (void)setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}

ssize_t sendNoSignal(int socket, const void* data, std::size_t size) noexcept {
  ssize_t n;
  do
    n = ::send(socket, data, size, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t sendNoSignal(int socket, std::string_view first, std::string_view second) noexcept {
  // SO_NOSIGPIPE, set when the socket was connected, covers writev as it covers send.
  return writeGathered(socket, first, second);
}

// Neither SOCK_CLOEXEC nor accept4 exist here: a child that another thread starts between
// socket() or accept() and fcntl() inherits the descriptor.
static FileDescriptor closedOnExec(FileDescriptor socket) noexcept {
  if (socket && ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0) {
    const int error = errno;
    socket.close();
    errno = error;
    return socket;
  }
  if (socket) suppressSigpipe(socket.get());
  return socket;
}

FileDescriptor openLocalSocket() noexcept { return closedOnExec(FileDescriptor(::socket(AF_UNIX, SOCK_STREAM, 0))); }

FileDescriptor acceptLocalConnection(int listener) noexcept {
  return closedOnExec(FileDescriptor(::accept(listener, nullptr, nullptr)));
}

std::optional<uid_t> peerUserID(int socket) noexcept {
  uid_t uid;
  gid_t gid;
  if (getpeereid(socket, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

bool peerHasGone(int socket) noexcept {
  // A peer's close disconnects the socket; a peer's shutdown of its writing side does not.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 && errno == ENOTCONN;
}

} // namespace kesto::platform
