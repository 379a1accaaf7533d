#include "platform/HostPlatform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

#if defined(__APPLE__)
#include <crt_externs.h> // _NSGetEnviron
#include <stdlib.h>      // arc4random_buf
#else
#include <sys/random.h>

extern char** environ;
#endif

namespace kesto::platform {
namespace {

#if defined(__APPLE__)

// Only a program's main executable may link `environ` on macOS, not a shared library.
char** environment() noexcept { return *_NSGetEnviron(); }

// Apple's spawn closes every descriptor that no file action names.
void keepOnlyStandardStreams(posix_spawn_file_actions_t&, short& flags) noexcept {
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
}

// Anonymous memory is backed as it is touched, and there is no reservation to opt out of.
constexpr int lazyMappingFlags = MAP_PRIVATE | MAP_ANON;

#else

char** environment() noexcept { return environ; }

void keepOnlyStandardStreams([[maybe_unused]] posix_spawn_file_actions_t& actions, short&) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Closes also what a parent of ours left open for us without close-on-exec.
  (void)posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  // Elsewhere every descriptor the host opens is close-on-exec already.
}

constexpr int lazyMappingFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

#endif

} // namespace

#if defined(__APPLE__)

LaunchCommand launcher(std::string_view applicationID) {
  return {"/usr/bin/open", {"-g", "-b", std::string(applicationID)}, false};
}

void fillRandom(std::span<std::uint8_t> bytes) { arc4random_buf(bytes.data(), bytes.size()); }

#else

LaunchCommand launcher(std::string_view applicationID) {
  // There are no bundle ids here; the freedesktop equivalent is the desktop-entry id, which
  // gtk-launch starts. /usr/bin/open is openvt or xdg-open on Linux and must never be run.
  return {"gtk-launch", {std::string(applicationID)}, true};
}

void fillRandom(std::span<std::uint8_t> bytes) {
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

#endif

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

} // namespace kesto::platform
