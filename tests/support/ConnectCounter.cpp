// Preloaded into a host under test, for what leaves no trace outside it:
// - every Unix-domain connect() the host makes appends its path to the file named by
//   KESTO_TEST_CONNECT_LOG, then connects as usual, so that a test can count the attempts;
// - a successful open() of the path in KESTO_TEST_UNLINK_AFTER_OPEN removes that name at once,
//   as someone racing the host would between its open() and its checks of what it opened.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  const char* logPath = std::getenv("KESTO_TEST_CONNECT_LOG");
  if (logPath != nullptr && address != nullptr && address->sa_family == AF_UNIX) {
    const auto* unixAddress = reinterpret_cast<const sockaddr_un*>(address);
    std::string line(unixAddress->sun_path, strnlen(unixAddress->sun_path, sizeof unixAddress->sun_path));
    line.push_back('\n');
    const int log = ::open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log >= 0) {
      (void)::write(log, line.data(), line.size());
      ::close(log);
    }
  }
  return real(fd, address, length);
}

namespace {

mode_t modeArgument(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

} // namespace

extern "C" int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  const int fd = real(path, flags, mode);
  const char* victim = std::getenv("KESTO_TEST_UNLINK_AFTER_OPEN");
  if (fd >= 0 && victim != nullptr && std::strcmp(path, victim) == 0) (void)::unlink(path);
  return fd;
}

// On 64-bit glibc the two are one function under two names.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
