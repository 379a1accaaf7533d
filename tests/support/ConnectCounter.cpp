// Preloaded into a host under test: appends the path of every Unix-domain connect() the host
// makes to the file named by KESTO_TEST_CONNECT_LOG, then connects as usual. It lets a test
// count connection attempts, which leave no trace anywhere else.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
