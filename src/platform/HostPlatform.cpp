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
int keepOnlyStandardStreams(posix_spawn_file_actions_t&, short& flags) noexcept {
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  return 0;
}

// Anonymous memory is backed as it is touched, and there is no reservation to opt out of.
constexpr int lazyMappingFlags = MAP_PRIVATE | MAP_ANON;

#else

char** environment() noexcept { return environ; }

int keepOnlyStandardStreams([[maybe_unused]] posix_spawn_file_actions_t& actions, short&) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Closes also what a parent of ours left open for us without close-on-exec.
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
  // Elsewhere every descriptor the host opens is close-on-exec already.
  return 0;
#endif
}

constexpr int lazyMappingFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

#endif

} // namespace

#if defined(__APPLE__)

LaunchCommand launcher(std::string_view applicationID) {
#if defined(KESTO_TEST_LAUNCHER)
  // A build for the tests: they put a stand-in of this name on PATH, and no test can start
  // the real application.
  return {KESTO_TEST_LAUNCHER, {"-g", "-b", std::string(applicationID)}, true};
#else
  return {"/usr/bin/open", {"-g", "-b", std::string(applicationID)}, false};
#endif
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

namespace {

/// Throws the system's reason for `step` when it failed (`error` being its result).
void check(int error, const char* step) {
  if (error != 0) throw std::system_error(error, std::generic_category(), step);
}

/// What posix_spawn does besides running the program, released however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  SpawnSetup() {
    check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    if (const int error = posix_spawnattr_init(&attributes); error != 0) {
      posix_spawn_file_actions_destroy(&actions);
      check(error, "posix_spawnattr_init");
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

} // namespace

pid_t startLauncher(const LaunchCommand& command, int errorOutput) {
  std::vector<std::string> argvStorage;
  argvStorage.push_back(command.program);
  argvStorage.insert(argvStorage.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStorage)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  // Every step is checked: a launcher started without one of them would hold the browser's
  // pipes (and read or write the frame stream), or whatever else the host holds.
  SpawnSetup setup;
  // The launcher must not see the frame stream (the browser reads our stdout as lengths),
  // nor the application's socket or anything else the host holds.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fd == STDERR_FILENO && errorOutput >= 0)
      check(posix_spawn_file_actions_adddup2(&setup.actions, errorOutput, fd), "posix_spawn_file_actions_adddup2");
    else
      check(posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                             0),
            "posix_spawn_file_actions_addopen");
  }

  // An ignored signal stays ignored across exec: the host ignores SIGPIPE for itself, and the
  // launcher (and an application it starts as its child) must not inherit that.
  sigset_t defaults;
  if (sigemptyset(&defaults) != 0 || sigaddset(&defaults, SIGPIPE) != 0) check(errno, "sigaddset");
  check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), "posix_spawnattr_setsigdefault");
  short flags = POSIX_SPAWN_SETSIGDEF;
  check(keepOnlyStandardStreams(setup.actions, flags), "posix_spawn_file_actions_addclosefrom_np");
  check(posix_spawnattr_setflags(&setup.attributes, flags), "posix_spawnattr_setflags");

  pid_t pid = -1;
  check(command.searchPath ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environment())
                           : posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environment()),
        argv[0]);
  return pid;
}

} // namespace kesto::platform
