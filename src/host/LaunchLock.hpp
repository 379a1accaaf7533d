#pragma once

#include <kesto/ipc/FileDescriptor.hpp>

#include <filesystem>
#include <optional>

namespace kesto::host {

/// The lock file "launch.lock" in the support directory. Hosts that find the application down
/// at the same moment start it once between them: the one that holds the lock launches, the
/// others wait for the socket. The lock is the system's (flock): it is let go when its holder
/// closes it or ends, however that happens.
class LaunchLock {
public:
  /// Opens the lock file in `directory`, creating both as needed (privately). A lock that could
  /// not be opened is not open, and coordinates nothing.
  explicit LaunchLock(const std::optional<std::filesystem::path>& directory) noexcept;

  [[nodiscard]] bool isOpen() const noexcept { return fd_.isOpen(); }

  /// Takes the lock unless another process holds it; true when it is now held here.
  [[nodiscard]] bool tryAcquire() noexcept;

private:
  ipc::FileDescriptor fd_;
};

} // namespace kesto::host
