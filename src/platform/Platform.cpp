#include "platform/Platform.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#if !defined(KESTO_NO_PASSWORD_DATABASE)
#include <pwd.h>
#endif
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <vector>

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
/// Opens `file` and takes it only when it is a regular file of this user (see openPrivateFile).
PrivateFile openOwn(const std::filesystem::path& file, int flags, bool singleName) noexcept {
  PrivateFile opened;
  const auto refuse = [&opened](PrivateFile::Refusal why, int error = 0) {
    opened.fd.close();
    opened.refusal = why;
    opened.error = error;
    return std::move(opened);
  };
  opened.fd =
      FileDescriptor(::open(file.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!opened.fd || ::fstat(opened.fd.get(), &opened.status) != 0)
    return refuse(PrivateFile::Refusal::cannotOpen, errno);
  if (!S_ISREG(opened.status.st_mode)) return refuse(PrivateFile::Refusal::notRegular);
  if (opened.status.st_uid != ::geteuid()) return refuse(PrivateFile::Refusal::anotherUser);
  if (singleName) {
    // A second name may have been put at the path for the open and taken away before the
    // fstat: the path must still name the file, and the file still have that one name.
    struct stat named {};
    if (opened.status.st_nlink != 1 || ::lstat(file.c_str(), &named) != 0 || named.st_dev != opened.status.st_dev ||
        named.st_ino != opened.status.st_ino || named.st_nlink != 1)
      return refuse(PrivateFile::Refusal::otherNames);
  }
  return opened;
}
} // namespace

PrivateFile openPrivateFile(const std::filesystem::path& file, int flags, bool singleName) noexcept {
  PrivateFile opened = openOwn(file, flags | O_CREAT, singleName);
  if (opened.fd && (opened.status.st_mode & 07777) != (S_IRUSR | S_IWUSR))
    (void)::fchmod(opened.fd.get(), S_IRUSR | S_IWUSR);
  return opened;
}

PrivateFile openOwnFile(const std::filesystem::path& file, int flags) noexcept {
  return openOwn(file, flags & ~O_CREAT, false);
}

int tryLock(int fd, bool shared) noexcept {
  int rc;
  do
    rc = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

void unlock(int fd) noexcept { (void)::flock(fd, LOCK_UN); }

ssize_t writeGathered(int fd, std::string_view first, std::string_view second) noexcept {
  // iovec's base is not const; writev only reads through it.
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  ssize_t n;
  do
    n = ::writev(fd, parts, 2);
  while (n < 0 && errno == EINTR);
  return n;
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

namespace {

namespace fs = std::filesystem;

PrivateDirectoryFailure walkFailure(int error, std::string what, fs::path path) {
  return {std::error_code(error, std::generic_category()), std::move(what), std::move(path)};
}

/// Why a directory on the way would let someone other than the user or root plant, replace or
/// re-point what lies in it; nothing when it is safe.
const char* directoryFault(const struct stat& status, bool last, const PrivateDirectoryWords& words) {
  const uid_t user = ::geteuid();
  const bool writable = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (last) {
    if (status.st_uid != user) return words.ownedByAnother;
    if (writable) return words.openToOthers;
    return nullptr;
  }
  if (status.st_uid != user && status.st_uid != 0) return words.aboveOwnedByAnother;
  if (writable && (status.st_uid != 0 || (status.st_mode & S_ISVTX) == 0)) return words.aboveOpenToOthers;
  return nullptr;
}

// No more links than the systems follow in one lookup (macOS 32, Linux 40).
constexpr int maxLinks = 32;

} // namespace

std::variant<fs::path, PrivateDirectoryFailure> resolvePrivateDirectory(const fs::path& directory,
                                                                        const PrivateDirectoryWords& words) {
  std::error_code error;
  const fs::path absolute = directory.is_absolute() ? directory : fs::current_path(error) / directory;
  if (error)
    return PrivateDirectoryFailure{error, "cannot inspect directory", directory.empty() ? fs::path(".") : directory};
  std::vector<fs::path> pending; // the components still to walk, the next one last
  const auto walkAlso = [&pending](const fs::path& path) {
    const fs::path relative = path.relative_path();
    const std::vector<fs::path> parts(relative.begin(), relative.end());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  walkAlso(absolute);

  fs::path resolved;
  fs::path spelt = "/"; // the same place as the caller spelt it, which failures name until a link is followed
  bool linked = false;
  int links = 0;
  struct stat here {}; // of `resolved`
  const auto enter = [&](fs::path next) -> std::optional<PrivateDirectoryFailure> {
    resolved = std::move(next);
    if (::lstat(resolved.c_str(), &here) == 0) return std::nullopt;
    return walkFailure(errno, "cannot inspect directory", resolved);
  };
  if (auto failure = enter("/")) return std::move(*failure);
  while (!pending.empty()) {
    const fs::path name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    const fs::path shown = (linked ? resolved : spelt) / name;
    spelt /= name;
    if (name == "..") {
      if (auto failure = enter(resolved.parent_path())) return std::move(*failure);
      continue;
    }
    if (const char* fault = directoryFault(here, false, words)) return walkFailure(EACCES, fault, shown.parent_path());

    const fs::path candidate = resolved / name;
    struct stat status {};
    if (::lstat(candidate.c_str(), &status) != 0) {
      if (errno != ENOENT) return walkFailure(errno, "cannot inspect directory", shown);
      if (const int made = createPrivateDirectory(candidate); made != 0 && made != EEXIST)
        return walkFailure(made, "cannot create directory", shown);
      if (::lstat(candidate.c_str(), &status) != 0) return walkFailure(errno, "cannot inspect directory", shown);
    }
    if (S_ISLNK(status.st_mode)) {
      if (status.st_uid != ::geteuid() && status.st_uid != 0)
        return walkFailure(EACCES, words.linkOwnedByAnother, shown);
      if (++links > maxLinks) return walkFailure(ELOOP, "cannot inspect directory", shown);
      const fs::path target = fs::read_symlink(candidate, error);
      if (error) return PrivateDirectoryFailure{error, "cannot inspect directory", shown};
      if (target.is_absolute()) {
        if (auto failure = enter("/")) return std::move(*failure);
      }
      walkAlso(target);
      linked = true;
      continue;
    }
    if (!S_ISDIR(status.st_mode)) return walkFailure(ENOTDIR, "cannot create directory", shown);
    resolved = candidate;
    here = status;
  }
  if (const char* fault = directoryFault(here, true, words))
    return walkFailure(EACCES, fault, linked ? resolved : spelt);
  return resolved;
}

} // namespace kesto::platform
