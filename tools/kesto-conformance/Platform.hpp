#pragma once

// What the checker asks of the system beyond sockets, one function per platform difference.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesto::conformance::platform {

/// How many descriptors process `pid` has open (/proc on Linux, proc_pidinfo on macOS); nothing
/// on other systems, or when the process cannot be looked at.
[[nodiscard]] std::optional<std::size_t> openDescriptorCount(pid_t pid);

/// Raises this process's limit of open descriptors towards `wanted`; returns the limit now.
std::size_t raiseDescriptorLimit(std::size_t wanted) noexcept;

/// What became of a connection made by another user.
struct ForeignAttempt {
  enum class Outcome {
    refused,      ///< connect() failed: the file system kept the user out
    closed,       ///< connected, and the application closed without a reply
    replied,      ///< connected, and bytes came back
    leftOpen,     ///< connected, and nothing happened within the time limit
    notAttempted, ///< we could not become another user
  };
  Outcome outcome;
  std::string detail; ///< the user, and the system's reason where there is one
};

/// As root: connects to `socket` from a child process running as a user other than `owner`,
/// sends `frame` and waits up to `timeout` for the application's answer. On Linux the child
/// keeps root's file-system identity, so that it gets past the socket file's mode and the
/// application's own check of its peer is what gets tested.
[[nodiscard]] ForeignAttempt connectAsOtherUser(const std::filesystem::path& socket, uid_t owner,
                                                std::string_view frame, std::chrono::milliseconds timeout);

} // namespace kesto::conformance::platform
