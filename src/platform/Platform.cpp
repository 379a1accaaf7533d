#include "platform/Platform.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#if !defined(KESTO_NO_PASSWORD_DATABASE)
#include <pwd.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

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
