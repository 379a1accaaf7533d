#pragma once

// Real programs as child processes: run one to its end with given input, or keep one running
// in the background until the test stops it.

#include "support/Portable.hpp"

#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/FrameIO.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kesto::test {

/// Variables to set (a value) or remove (nothing) in a child's environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

/// This process's environment with `changes` applied.
inline std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value) result.push_back(name + "=" + *value);
  return result;
}

/// Starts `argv` with the given descriptors as its standard streams; returns its pid.
inline pid_t spawn(const std::vector<std::string>& argv, const EnvironmentChanges& changes, int in, int out, int err) {
  std::vector<std::string> arguments = argv;
  std::vector<char*> argvPointers;
  for (auto& a : arguments)
    argvPointers.push_back(a.data());
  argvPointers.push_back(nullptr);
  std::vector<std::string> environment = environmentWith(changes);
  std::vector<char*> envPointers;
  for (auto& e : environment)
    envPointers.push_back(e.data());
  envPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Only the three streams, as a browser starts a host: what a child holds beyond them is its own.
#if defined(__APPLE__)
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  pid_t pid = -1;
  const int failed =
      ::posix_spawn(&pid, argvPointers[0], &actions, &attributes, argvPointers.data(), envPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "posix_spawn " + argv[0]);
  return pid;
}

struct Finished {
  int status = -1; // wait status
  std::string out;
  std::string err;

  [[nodiscard]] int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

/// Runs `argv` to its end with `input` on its standard input and collects its output.
inline Finished runToEnd(const std::vector<std::string>& argv, const EnvironmentChanges& changes,
                         std::string_view input = {}) {
  auto [inRead, inWrite] = makePipe();
  auto [outRead, outWrite] = makePipe();
  auto [errRead, errWrite] = makePipe();
  const pid_t pid = spawn(argv, changes, inRead.get(), outWrite.get(), errWrite.get());
  inRead.close();
  outWrite.close();
  errWrite.close();
  // Fed from a thread of its own, so that a child that answers as it reads never blocks on us.
  std::thread feeder([&inWrite, input] {
    (void)ipc::FrameIO::writeAll(inWrite, input); // a child that stops reading takes no more
    inWrite.close();
  });
  Finished result;
  pollfd watched[] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[] = {&result.out, &result.err};
  for (int open = 2; open > 0;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(watched[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        watched[i].fd = -1;
        --open;
      }
    }
  }
  feeder.join();
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

/// A program that runs in the background, its standard input on /dev/null and its standard
/// error in a file. Stopped with SIGTERM (then SIGKILL after 20 s) at the latest when destroyed.
class BackgroundProcess {
public:
  BackgroundProcess(const std::vector<std::string>& argv, const EnvironmentChanges& changes,
                    const std::filesystem::path& errorLog) {
    const ipc::FileDescriptor in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const ipc::FileDescriptor err(::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!in || !err) throw std::system_error(errno, std::generic_category(), "open");
    pid_ = spawn(argv, changes, in.get(), err.get(), err.get());
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess() {
    if (pid_ > 0) (void)stop(SIGTERM);
  }

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  /// The process's peak resident memory in KiB, once stop() has returned.
  [[nodiscard]] long peakKiB() const noexcept { return peakResidentKiB(usage_); }

  /// Sends `signal` and returns the wait status once the process has ended.
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage_);
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_ = -1;
  rusage usage_{};
};

} // namespace kesto::test
