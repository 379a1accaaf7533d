#pragma once

#include <filesystem>
#include <optional>

namespace kesto::host {

/// The host's own folder, where its log and its launch lock live: `KESTO_SUPPORT_DIR`, else
/// the application support directory + "Kesto". Absent when the platform names no such place.
[[nodiscard]] std::optional<std::filesystem::path> supportDirectory();

/// The support directory (or, with `below`, that folder in it) as a place the host may open
/// and rename files in: walked from the root as the socket's directory is, and made (0700) as
/// needed (platform::resolvePrivateDirectory), every link in it resolved. Absent when there is
/// none or it fails the walk: owned or writable by someone else, or reached through their link.
[[nodiscard]] std::optional<std::filesystem::path> privateSupportDirectory(const char* below = nullptr) noexcept;

} // namespace kesto::host
