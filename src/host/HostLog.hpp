#pragma once

#include <kesto/ipc/FileDescriptor.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesto::host {

/// The host's own folder, where its log and its launch lock live: `KESTO_SUPPORT_DIR`, else
/// the application support directory + "Kesto". Absent when the platform names no such place.
[[nodiscard]] std::optional<std::filesystem::path> supportDirectory();

/// The support directory (or, with `below`, that folder in it) as a place the host may open
/// and rename files in: walked from the root as the socket's directory is, and made (0700) as
/// needed (platform::resolvePrivateDirectory), every link in it resolved. Absent when there is
/// none or it fails the walk: owned or writable by someone else, or reached through their link.
[[nodiscard]] std::optional<std::filesystem::path> privateSupportDirectory(const char* below = nullptr) noexcept;

/// The size at which host.log is moved to host.log.1 (replacing the one before), so that the
/// two files together hold at most twice this.
inline constexpr std::size_t logRotationSize = std::size_t{1} << 20;

/// Appends "yyyy-MM-dd HH:mm:ss.SSS <message>\n" (local time) to host.log in the "logs" folder
/// of the support directory. Everything is resolved afresh for every line; every failure loses
/// the line quietly.
void log(std::string_view message) noexcept;

/// The current local time as "yyyy-MM-dd HH:mm:ss.SSS".
[[nodiscard]] std::string timestamp();

} // namespace kesto::host
