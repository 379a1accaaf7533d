#include "platform/Platform.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kesto::platform {

std::optional<std::filesystem::path> applicationSupportDirectory() {
  // A relative XDG_DATA_HOME is invalid by the XDG base directory rules and is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  auto home = homeDirectory();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

// Application groups are macOS's; the build setting is not passed on elsewhere.
std::optional<std::string> applicationGroup() { return std::nullopt; }

void adviseHugePages(void* data, std::size_t size) noexcept {
  // madvise wants a page-aligned start; the advice covers whole 2 MiB extents inside the range.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE); // advice only
}

void releaseFreedMemory() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0); // advice only: it reports whether anything was released
#endif
}

void suppressSigpipe(int) noexcept {}

ssize_t sendNoSignal(int socket, const void* data, std::size_t size) noexcept {
  ssize_t n;
  do
    n = ::send(socket, data, size, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t sendNoSignal(int socket, std::string_view first, std::string_view second) noexcept {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t n;
  do
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

FileDescriptor openLocalSocket() noexcept { return FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

FileDescriptor acceptLocalConnection(int listener) noexcept {
  return FileDescriptor(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

std::optional<uid_t> peerUserID(int socket) noexcept {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

bool peerHasGone(int socket) noexcept {
  // Linux sets POLLHUP on a Unix-domain stream only once both directions are shut down.
  pollfd watched{socket, 0, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0;
}

} // namespace kesto::platform
