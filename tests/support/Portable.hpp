#pragma once

// What the tests need from the system, written once for Linux and macOS.
//
// Linux creates descriptors close-on-exec in one step (pipe2, accept4, SOCK_CLOEXEC); macOS
// has none of these and sets the flag with fcntl right after. In between, a program another
// thread starts could inherit the descriptor; the tests' own spawn (ChildProcess.hpp) rules that
// out on macOS by giving the child only the descriptors it names (POSIX_SPAWN_CLOEXEC_DEFAULT).

#include <kesto/ipc/FileDescriptor.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kesto::test {

#if defined(__linux__)
inline constexpr bool onLinux = true;
#else
inline constexpr bool onLinux = false;
#endif

/// Ends a test that checks a mechanism of Linux's own on any other system, saying why.
#if defined(__linux__)
#define KESTO_LINUX_ONLY(reason) static_cast<void>(0)
#else
#define KESTO_LINUX_ONLY(reason) GTEST_SKIP() << "Linux only: " << reason
#endif

/// Marks `fd` close-on-exec.
inline void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "fcntl(FD_CLOEXEC)");
}

/// A pipe as {read end, write end}, both closed on exec (dup2 onto 0-2 clears that).
inline std::pair<ipc::FileDescriptor, ipc::FileDescriptor> makePipe() {
  int ends[2];
#if defined(__linux__)
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {ipc::FileDescriptor(ends[0]), ipc::FileDescriptor(ends[1])};
#else
  if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  std::pair<ipc::FileDescriptor, ipc::FileDescriptor> result{ipc::FileDescriptor(ends[0]),
                                                             ipc::FileDescriptor(ends[1])};
  setCloseOnExec(ends[0]);
  setCloseOnExec(ends[1]);
  return result;
#endif
}

/// A Unix-domain stream socket, closed on exec; a closed descriptor when none can be had.
inline ipc::FileDescriptor unixStreamSocket() {
#if defined(__linux__)
  return ipc::FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  ipc::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd) setCloseOnExec(fd.get());
  return fd;
#endif
}

/// accept(2) whose connection is closed on exec; a closed descriptor when it fails.
inline ipc::FileDescriptor acceptConnection(int listener, sockaddr* from, socklen_t* fromLength) {
#if defined(__linux__)
  return ipc::FileDescriptor(::accept4(listener, from, fromLength, SOCK_CLOEXEC));
#else
  ipc::FileDescriptor fd(::accept(listener, from, fromLength));
  if (fd) setCloseOnExec(fd.get());
  return fd;
#endif
}

/// Closes every descriptor from `first` up; async-signal-safe, for a child between fork and exec.
inline void closeDescriptorsFrom(int first) noexcept {
#if defined(__linux__)
  ::close_range(static_cast<unsigned>(first), ~0u, 0);
#else
  for (int fd = first, end = ::getdtablesize(); fd < end; ++fd)
    ::close(fd);
#endif
}

/// The numbers of this process's open descriptors. /dev/fd lists them on both systems (on
/// Linux it is /proc/self/fd); the descriptor that reads the list is in it too.
inline std::vector<int> openDescriptorNumbers() {
  std::vector<int> numbers;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/fd"))
    numbers.push_back(std::stoi(entry.path().filename().string()));
  return numbers;
}

/// How many of this process's open descriptors are sockets. Linux names each descriptor's
/// object in /proc/self/fd, read without touching the descriptor, which another thread may be
/// closing meanwhile (fstat would be a data race to ThreadSanitizer); macOS has fstat.
inline std::size_t openSocketCount() {
  std::size_t count = 0;
#if defined(__linux__)
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) ++count;
  }
#else
  for (const int fd : openDescriptorNumbers()) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) ++count;
  }
#endif
  return count;
}

/// True in a build under AddressSanitizer or ThreadSanitizer, whose shadow memory hides a
/// program's own footprint.
inline bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

/// The peak resident memory getrusage reports, in KiB: ru_maxrss counts KiB on Linux and
/// bytes on macOS.
inline long peakResidentKiB(const rusage& usage) {
#if defined(__APPLE__)
  return usage.ru_maxrss / 1024;
#else
  return usage.ru_maxrss;
#endif
}

/// The bytes the allocator has handed out and not had back: mallinfo2 (glibc), the default
/// zone's statistics (macOS). Sanitizers keep a heap of their own that neither sees.
inline std::size_t heapInUse() {
#if defined(__APPLE__)
  malloc_statistics_t statistics{};
  malloc_zone_statistics(nullptr, &statistics);
  return statistics.size_in_use;
#else
  return mallinfo2().uordblks;
#endif
}

/// Sets the process's umask while it lives; children started meanwhile inherit it.
class Umask {
public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

private:
  mode_t previous_;
};

/// A thread that is joined when it goes out of scope (std::jthread without the stop token,
/// which Apple's libc++ has only recently).
class JoiningThread {
public:
  template <typename Function>
  explicit JoiningThread(Function&& function) : thread_(std::forward<Function>(function)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&&) = delete;
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() {
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }

private:
  std::thread thread_;
};

} // namespace kesto::test
