#include "LaunchLock.hpp"

#include "platform/Platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace kesto::host {

LaunchLock::LaunchLock(const std::optional<std::filesystem::path>& directory) noexcept {
  if (!directory) return;
  try {
    platform::createPrivateDirectories(*directory);
    const auto file = *directory / "launch.lock";
    fd_ = ipc::FileDescriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  } catch (...) {
    // Without a lock file the host launches on its own, as if alone.
  }
}

bool LaunchLock::tryAcquire() noexcept {
  int rc;
  do
    rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

} // namespace kesto::host
