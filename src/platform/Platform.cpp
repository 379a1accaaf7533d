#include "platform/Platform.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#if !defined(KESTO_NO_PASSWORD_DATABASE)
#include <pwd.h>
#endif
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

#if defined(__APPLE__)
#include <limits.h>
#include <sysdir.h>
#endif

namespace kesto::platform {

std::optional<std::filesystem::path> passwordDatabaseHome() {
#if defined(KESTO_NO_PASSWORD_DATABASE)
  // A fully static program: the database may need modules that only a dynamic one can load.
  return std::nullopt;
#else
  std::array<char, 4096> scratch{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
#endif
}

std::optional<std::filesystem::path> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  return passwordDatabaseHome();
}

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) noexcept {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& bytes = path.native();
  if (bytes.size() > maxSocketPathBytes) return std::nullopt;
  std::memcpy(address.sun_path, bytes.c_str(), bytes.size() + 1);
  return address;
}

#if defined(__APPLE__)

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

#else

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

void suppressSigpipe(int) noexcept {}

ssize_t sendNoSignal(int socket, const void* data, std::size_t size) noexcept {
  ssize_t n;
  do
    n = ::send(socket, data, size, MSG_NOSIGNAL);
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

#endif

int createPrivateDirectory(const std::filesystem::path& directory) noexcept {
  if (::mkdir(directory.c_str(), 0700) != 0) return errno;
  // The umask may have taken bits of 0700 away (it cannot add any).
  return ::chmod(directory.c_str(), 0700) == 0 ? 0 : errno;
}

namespace {
bool setSocketWaits(int socket, timeval wait) noexcept {
  return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0 &&
         ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}
} // namespace

bool limitSocketWaits(int socket, std::chrono::microseconds limit) noexcept {
  // A zero timeval means no bound at all.
  const auto micros = std::max<std::chrono::microseconds::rep>(limit.count(), 1);
  return setSocketWaits(socket,
                        timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)});
}

void unlimitSocketWaits(int socket) noexcept { (void)setSocketWaits(socket, timeval{}); }

void createPrivateDirectories(const std::filesystem::path& directory) {
  if (directory.empty()) return;
  std::error_code ignored;
  if (std::filesystem::is_directory(directory, ignored)) return;
  if (directory.has_relative_path() && directory.parent_path() != directory)
    createPrivateDirectories(directory.parent_path());
  int error = createPrivateDirectory(directory);
  if (error == 0) return;
  if (error == EEXIST) {
    if (std::filesystem::is_directory(directory, ignored)) return; // made meanwhile by someone else
    error = ENOTDIR;
  }
  throw std::filesystem::filesystem_error("cannot create directory", directory,
                                          std::error_code(error, std::generic_category()));
}

} // namespace kesto::platform
