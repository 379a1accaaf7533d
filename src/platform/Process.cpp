#include "platform/Process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#if defined(__APPLE__)
#include <crt_externs.h> // _NSGetEnviron
#else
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

#else

char** environment() noexcept { return environ; }

int keepOnlyStandardStreams([[maybe_unused]] posix_spawn_file_actions_t& actions, short&) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Closes also what a parent of ours left open for us without close-on-exec.
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
  // Elsewhere every descriptor we open is close-on-exec already.
  return 0;
#endif
}

#endif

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

/// `words` as the NULL-ended array that exec takes; the strings must outlive it.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  list.reserve(words.size() + 1);
  for (auto& word : words)
    list.push_back(word.data());
  list.push_back(nullptr);
  return list;
}

} // namespace

pid_t spawnProcess(const ChildSetup& child) {
  std::vector<std::string> arguments = child.arguments;
  if (arguments.empty()) throw std::system_error(EINVAL, std::generic_category(), "posix_spawn");
  std::vector<char*> argv = pointers(arguments);
  std::vector<std::string> variables = child.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(variables);

  SpawnSetup setup;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const int given = child.streams[static_cast<std::size_t>(fd)];
    if (given == nullStream)
      check(posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                             0),
            "posix_spawn_file_actions_addopen");
    else if (given >= 0)
      check(posix_spawn_file_actions_adddup2(&setup.actions, given, fd), "posix_spawn_file_actions_adddup2");
  }
  if (child.workingDirectory)
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, child.workingDirectory->c_str()),
          "posix_spawn_file_actions_addchdir_np");

  short flags = 0;
  if (child.defaultSigpipe) {
    sigset_t defaults;
    if (sigemptyset(&defaults) != 0 || sigaddset(&defaults, SIGPIPE) != 0) check(errno, "sigaddset");
    check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), "posix_spawnattr_setsigdefault");
    flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF);
  }
  if (child.onlyStandardStreams)
    check(keepOnlyStandardStreams(setup.actions, flags), "posix_spawn_file_actions_addclosefrom_np");
  check(posix_spawnattr_setflags(&setup.attributes, flags), "posix_spawnattr_setflags");

  char** env = child.environment ? envp.data() : environment();
  pid_t pid = -1;
  check(child.searchPath ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), env)
                         : posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), env),
        argv[0]);
  return pid;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> variables;
  for (char** variable = environment(); *variable != nullptr; ++variable)
    variables.emplace_back(*variable);
  return variables;
}

std::pair<ipc::FileDescriptor, ipc::FileDescriptor> makePipe() {
  int ends[2];
#if defined(__APPLE__)
  // No pipe2 here: a child another thread starts before the flags are set inherits the ends.
  if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  std::pair<ipc::FileDescriptor, ipc::FileDescriptor> pipe{ipc::FileDescriptor(ends[0]), ipc::FileDescriptor(ends[1])};
  for (const int end : ends)
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "fcntl");
  return pipe;
#else
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {ipc::FileDescriptor(ends[0]), ipc::FileDescriptor(ends[1])};
#endif
}

int waitForExit(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

} // namespace kesto::platform
