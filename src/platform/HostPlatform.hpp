#pragma once

// What only the host asks of the system, where macOS and Linux differ: starting the
// application, random bytes and reserved address space. Compiled into KestoHost only.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::platform {

/// The system's application launcher and its arguments for starting an application by its
/// identifier: `/usr/bin/open -g -b ID` on macOS, `gtk-launch ID` (found on PATH) on Linux.
struct LaunchCommand {
  std::string program;
  std::vector<std::string> arguments;
  bool searchPath;
};
[[nodiscard]] LaunchCommand launcher(std::string_view applicationID);

/// Starts `command` without a shell and with no descriptor of ours but its standard streams:
/// input and output on /dev/null, error output on `errorOutput` (/dev/null when negative); it
/// is not waited for. Returns its process id. Throws
/// std::system_error with the system's reason when it could not be started, a step of the
/// setup included (nothing is then started).
[[nodiscard]] pid_t startLauncher(const LaunchCommand& command, int errorOutput = -1);

/// Fills `bytes` from the system's cryptographically secure source. Throws std::system_error
/// when the source fails.
void fillRandom(std::span<std::uint8_t> bytes);

/// `size` bytes of readable and writable address space whose pages take memory only when
/// they are first written, so that a large buffer can be laid out once and filled as its bytes
/// arrive; nullptr when the system will not give that much. Linux maps it MAP_NORESERVE, so
/// that it is not charged for memory it does not use; macOS backs such memory lazily anyway.
/// Give it back with releaseAddressSpace and the same size.
[[nodiscard]] void* reserveAddressSpace(std::size_t size) noexcept;
void releaseAddressSpace(void* data, std::size_t size) noexcept;

} // namespace kesto::platform
