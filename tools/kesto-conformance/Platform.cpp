#include "Platform.hpp"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/fsuid.h>
#elif defined(__APPLE__)
#include <libproc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace kesto::conformance::platform {

namespace fs = std::filesystem;

std::optional<std::size_t> openDescriptorCount(pid_t pid) {
#if defined(__linux__)
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error))
    ++count;
  if (error) return std::nullopt;
  return count;
#elif defined(__APPLE__)
  // Called with no buffer, PROC_PIDLISTFDS gives the room the list needs, with some to spare;
  // with one, the bytes it filled. Another user's process (without root) cannot be looked at.
  const int room = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (room <= 0) return std::nullopt;
  std::vector<proc_fdinfo> descriptors(static_cast<std::size_t>(room) / sizeof(proc_fdinfo) + 16);
  const int filled = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, descriptors.data(),
                                    static_cast<int>(descriptors.size() * sizeof(proc_fdinfo)));
  if (filled <= 0) return std::nullopt;
  return static_cast<std::size_t>(filled) / sizeof(proc_fdinfo);
#else
  (void)pid;
  return std::nullopt;
#endif
}

std::size_t raiseDescriptorLimit(std::size_t wanted) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const auto target = std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_max);
  if (limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

// How the child tells the parent what it saw.
enum ChildExit : int {
  exitClosed = 0,
  exitRefused = 10,
  exitConnectFailed = 11,
  exitReplied = 12,
  exitLeftOpen = 13,
  exitCannotSwitch = 14,
};

struct OtherUser {
  uid_t uid;
  gid_t gid;
  std::string name;
};

OtherUser otherUserThan(uid_t owner) {
  // The checker has no threads of its own, so the non-reentrant lookup is safe here.
  if (const passwd* nobody = ::getpwnam("nobody"); nobody != nullptr && nobody->pw_uid != owner)
    return {nobody->pw_uid, nobody->pw_gid, "nobody"};
  const uid_t uid = owner == 65534 ? 65533 : 65534;
  return {uid, static_cast<gid_t>(uid), "uid " + std::to_string(uid)};
}

/// In the child: become `user` for everything but file access (on Linux), connect, send and
/// wait. Only async-signal-safe calls from here on.
[[noreturn]] void attempt(const sockaddr_un& address, const OtherUser& user, std::string_view frame, int timeoutMs) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0) ::_exit(exitCannotSwitch);
#if defined(__linux__)
  // The real and saved ids stay root, which lets the file-system id go back to root: the peer
  // credentials that the application sees are the effective ids, the other user's.
  if (::setresuid(static_cast<uid_t>(-1), user.uid, static_cast<uid_t>(-1)) != 0) ::_exit(exitCannotSwitch);
  (void)::setfsuid(0);
  if (::setfsuid(static_cast<uid_t>(-1)) != 0 || ::geteuid() != user.uid) ::_exit(exitCannotSwitch);
#else
  if (::setuid(user.uid) != 0) ::_exit(exitCannotSwitch);
#endif
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) ::_exit(exitConnectFailed);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    ::_exit(errno == EACCES || errno == EPERM ? exitRefused : exitConnectFailed);
  // A write that fails means the application has closed already; the read below says so.
  for (std::size_t sent = 0; sent < frame.size();) {
    const ssize_t n = ::write(fd, frame.data() + sent, frame.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  pollfd entry{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&entry, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready == 0) ::_exit(exitLeftOpen);
  char byte;
  ssize_t n;
  while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  ::_exit(n > 0 ? exitReplied : exitClosed);
}

} // namespace

ForeignAttempt connectAsOtherUser(const fs::path& socket, uid_t owner, std::string_view frame,
                                  std::chrono::milliseconds timeout) {
  const OtherUser user = otherUserThan(owner);
  const std::string who = "as " + user.name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path)
    return {ForeignAttempt::Outcome::notAttempted, "the socket path is too long"};
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);

  const pid_t child = ::fork();
  if (child < 0) return {ForeignAttempt::Outcome::notAttempted, std::string("fork: ") + std::strerror(errno)};
  if (child == 0) attempt(address, user, frame, static_cast<int>(timeout.count()));

  // The child's own wait is bounded; this bound only covers a connect that never completes.
  const auto deadline = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return {ForeignAttempt::Outcome::notAttempted, std::strerror(errno)};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return {ForeignAttempt::Outcome::leftOpen, who + ": the connection attempt never finished"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  switch (WIFEXITED(status) ? WEXITSTATUS(status) : -1) {
  case exitClosed:
    return {ForeignAttempt::Outcome::closed, who};
  case exitRefused:
    return {ForeignAttempt::Outcome::refused, who};
  case exitReplied:
    return {ForeignAttempt::Outcome::replied, who};
  case exitLeftOpen:
    return {ForeignAttempt::Outcome::leftOpen, who};
  case exitConnectFailed:
    return {ForeignAttempt::Outcome::notAttempted, who + ": the connection failed for another reason than permission"};
  default:
    return {ForeignAttempt::Outcome::notAttempted, "cannot become " + user.name};
  }
}

} // namespace kesto::conformance::platform
