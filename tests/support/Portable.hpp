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
#include <libproc.h>
#include <malloc/malloc.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#else
#include <malloc.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

/// What has become of process `pid`: running; ended and not yet waited for (a zombie); gone.
enum class ProcessState { running, zombie, gone };
inline ProcessState processState(pid_t pid) {
#if defined(__linux__)
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const auto state = stat.rfind(") "); // the name in parentheses may hold anything
  if (state == std::string::npos || state + 2 >= stat.size()) return ProcessState::gone;
  return stat[state + 2] == 'Z' ? ProcessState::zombie : ProcessState::running;
#else
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return ProcessState::gone;
  return info.kp_proc.p_stat == SZOMB ? ProcessState::zombie : ProcessState::running;
#endif
}

/// One open descriptor of another process: what it names, and whether it is closed on exec.
struct Descriptor {
  std::string names; ///< a file's path; "socket:" or "pipe:" for those, followed by more on Linux
  bool closeOnExec;
};

/// The open descriptors of process `pid` (Linux: /proc; macOS: proc_pidinfo); nothing for a
/// process that cannot be looked at.
inline std::map<int, Descriptor> descriptorsOf(pid_t pid) {
  std::map<int, Descriptor> found;
#if defined(__linux__)
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (std::filesystem::directory_iterator it(proc / "fdinfo", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream in(it->path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string info = text.str();
    const auto flags = info.find("flags:");
    std::error_code ignored;
    found[std::stoi(it->path().filename().string())] = {
        std::filesystem::read_symlink(proc / "fd" / it->path().filename(), ignored).string(),
        flags != std::string::npos && (std::stoul(info.substr(flags + 6), nullptr, 8) & O_CLOEXEC) != 0};
  }
#else
  const int room = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (room <= 0) return found;
  std::vector<proc_fdinfo> list(static_cast<std::size_t>(room) / sizeof(proc_fdinfo) + 16);
  const int filled =
      ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, list.data(), static_cast<int>(list.size() * sizeof(proc_fdinfo)));
  if (filled <= 0) return found;
  list.resize(static_cast<std::size_t>(filled) / sizeof(proc_fdinfo));
  for (const proc_fdinfo& entry : list) {
    // Every kind's record starts with the same proc_fileinfo, which holds the close-on-exec flag.
    if (entry.proc_fdtype == PROX_FDTYPE_VNODE) {
      vnode_fdinfowithpath vnode{};
      if (::proc_pidfdinfo(pid, entry.proc_fd, PROC_PIDFDVNODEPATHINFO, &vnode, sizeof vnode) == sizeof vnode)
        found[entry.proc_fd] = {vnode.pvip.vip_path, (vnode.pfi.fi_status & PROC_FP_CLEXEC) != 0};
    } else if (entry.proc_fdtype == PROX_FDTYPE_SOCKET) {
      socket_fdinfo socket{};
      if (::proc_pidfdinfo(pid, entry.proc_fd, PROC_PIDFDSOCKETINFO, &socket, sizeof socket) == sizeof socket)
        found[entry.proc_fd] = {"socket:", (socket.pfi.fi_status & PROC_FP_CLEXEC) != 0};
    } else if (entry.proc_fdtype == PROX_FDTYPE_PIPE) {
      pipe_fdinfo pipe{};
      if (::proc_pidfdinfo(pid, entry.proc_fd, PROC_PIDFDPIPEINFO, &pipe, sizeof pipe) == sizeof pipe)
        found[entry.proc_fd] = {"pipe:", (pipe.pfi.fi_status & PROC_FP_CLEXEC) != 0};
    } else {
      found[entry.proc_fd] = {"other:", false};
    }
  }
#endif
  return found;
}

/// A shell line that prints the descriptors of the shell running it, on one line, as
/// `<number> <what>;` each: what is "/dev/null", "socket:", "pipe:" or "file"; the script the
/// shell reads ($0) is left out. It reads /dev/fd, which both systems have.
inline std::string shellListingOwnDescriptors() {
  return "held=; for f in /dev/fd/*; do n=${f##*/}; "
         "if [ \"$f\" -ef \"$0\" ]; then :; "
         "elif [ \"$f\" -ef /dev/null ]; then held=\"$held$n /dev/null;\"; "
         "elif [ -S \"$f\" ]; then held=\"$held$n socket:;\"; "
         "elif [ -p \"$f\" ]; then held=\"$held$n pipe:;\"; "
         "elif [ -e \"$f\" ]; then held=\"$held$n file;\"; fi; done; echo \"$held\"";
}

/// A shell line that prints the name of the shell's parent process.
inline std::string shellPrintingParentName() {
#if defined(__linux__)
  return "cat /proc/$PPID/comm";
#else
  return "basename \"$(ps -o comm= -p $PPID)\"";
#endif
}

/// The name of the launcher the test build of the host starts, from PATH: Linux's own
/// launcher (never installed where a test's PATH leads), on macOS a name of the test build's
/// in place of /usr/bin/open (see src/platform/CMakeLists.txt), so that no test starts a real
/// application.
#if defined(__APPLE__)
inline const std::string launcherProgram = "kesto-test-launcher";
#else
inline const std::string launcherProgram = "gtk-launch";
#endif

/// The arguments the host gives its launcher for `application`, as the launcher sees them.
inline std::vector<std::string> launcherArguments(const std::string& application) {
#if defined(__APPLE__)
  return {"-g", "-b", application};
#else
  return {application};
#endif
}

/// Writes a stand-in for the system's launcher into `binFolder` (put it first on the host's
/// PATH): a shell script with `body`, runnable by its owner alone.
inline std::filesystem::path writeStandInLauncher(const std::filesystem::path& binFolder, const std::string& body) {
  std::filesystem::create_directories(binFolder);
  const auto path = binFolder / launcherProgram;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

/// A user's primary group: chown to a group of the uid's number fails on macOS (staff is 20).
inline gid_t primaryGroup() { return ::getegid(); }

/// The folder that test folders go in: $TMPDIR when it is an absolute path short enough to
/// leave room for socket paths (a Mac's, below /var/folders, is not), else /tmp; resolved, since
/// on macOS /tmp and /var are links into /private and the system names resolved paths.
inline std::filesystem::path temporaryFolder() {
  std::filesystem::path base = "/tmp";
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') {
    std::error_code error;
    if (const auto resolved = std::filesystem::canonical(tmpdir, error); !error && resolved.native().size() <= 32)
      base = tmpdir;
  }
  return std::filesystem::canonical(base);
}

/// Raises this process's soft limit of open descriptors to `wanted` where the hard limit allows
/// (a Mac's shell gives 256; children inherit the raised limit); whether it is that high now.
inline bool raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted &&
      (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted)) {
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted;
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
