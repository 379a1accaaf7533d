#include "detail/Platform.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#if defined(__APPLE__)
#include <crt_externs.h> // _NSGetEnviron
#include <limits.h>
#include <stdlib.h> // arc4random_buf
#include <sysdir.h>
#else
#include <sys/random.h>

extern char** environ;
#endif

namespace kesto::ipc::platform {

std::optional<std::filesystem::path> passwordDatabaseHome() {
  std::array<char, 4096> scratch{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::filesystem::path groupContainerSocket(const std::filesystem::path& home, std::string_view group) {
  return home / "Library" / "Group Containers" / group / "Kesto" / "kesto.sock";
}

namespace {

std::optional<std::filesystem::path> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  return passwordDatabaseHome();
}

} // namespace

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

// Only a program's main executable may link `environ` on macOS, not a shared library.
char** environment() noexcept { return *_NSGetEnviron(); }

// macOS offers no huge-page advice for ordinary allocations.
void adviseHugePages(void*, std::size_t) noexcept {}

// Anonymous memory is backed as it is touched, and there is no reservation to opt out of.
constexpr int lazyMappingFlags = MAP_PRIVATE | MAP_ANON;

LaunchCommand launcher(std::string_view applicationID) {
  return {"/usr/bin/open", {"-g", "-b", std::string(applicationID)}, false};
}

// Apple's spawn closes every descriptor that no file action names.
static void keepOnlyStandardStreams(posix_spawn_file_actions_t&, short& flags) noexcept {
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
}

static void fillRandom(std::array<std::uint8_t, 16>& bytes) { arc4random_buf(bytes.data(), bytes.size()); }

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

char** environment() noexcept { return environ; }

constexpr int lazyMappingFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

void adviseHugePages(void* data, std::size_t size) noexcept {
  // madvise wants a page-aligned start; the advice covers whole 2 MiB extents inside the range.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE); // advice only
}

LaunchCommand launcher(std::string_view applicationID) {
  // There are no bundle ids here; the freedesktop equivalent is the desktop-entry id, which
  // gtk-launch starts. /usr/bin/open is openvt or xdg-open on Linux and must never be run.
  return {"gtk-launch", {std::string(applicationID)}, true};
}

static void keepOnlyStandardStreams([[maybe_unused]] posix_spawn_file_actions_t& actions, short&) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Closes also what a parent of ours left open for us without close-on-exec.
  (void)posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  // Elsewhere every descriptor the host opens is close-on-exec already.
}

static void fillRandom(std::array<std::uint8_t, 16>& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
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

void createPrivateDirectories(const std::filesystem::path& directory) {
  if (directory.empty()) return;
  std::error_code ignored;
  if (std::filesystem::is_directory(directory, ignored)) return;
  if (directory.has_relative_path() && directory.parent_path() != directory)
    createPrivateDirectories(directory.parent_path());
  int error = 0;
  if (::mkdir(directory.c_str(), 0700) == 0) {
    // The umask may have taken bits of 0700 away (it cannot add any).
    if (::chmod(directory.c_str(), 0700) == 0) return;
    error = errno;
  } else {
    error = errno;
    if (error == EEXIST) {
      if (std::filesystem::is_directory(directory, ignored)) return; // made meanwhile by someone else
      error = ENOTDIR;
    }
  }
  throw std::filesystem::filesystem_error("cannot create directory", directory,
                                          std::error_code(error, std::generic_category()));
}

void* reserveAddressSpace(std::size_t size) noexcept {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, lazyMappingFlags, -1, 0);
  return data == MAP_FAILED ? nullptr : data;
}

void releaseAddressSpace(void* data, std::size_t size) noexcept { (void)::munmap(data, size); }

std::optional<pid_t> startLauncher(const LaunchCommand& command) noexcept {
  try {
    std::vector<std::string> argvStorage;
    argvStorage.push_back(command.program);
    argvStorage.insert(argvStorage.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStorage)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    // The launcher must not see the frame stream (the browser reads our stdout as lengths),
    // nor the application's socket or anything else the host holds.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);

    // An ignored signal stays ignored across exec: the host ignores SIGPIPE for itself, and the
    // launcher (and an application it starts as its child) must not inherit that.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return std::nullopt;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    keepOnlyStandardStreams(actions, flags);
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = -1;
    const int rc = command.searchPath ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environment())
                                      : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environment());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return pid;
  } catch (...) {
    return std::nullopt; // only allocation can fail here; a launch that cannot start is ignored
  }
}

std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  fillRandom(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // variant 10xx
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

} // namespace kesto::ipc::platform
