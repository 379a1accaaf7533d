#pragma once

// Where each browser looks for native-messaging host manifests.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kesto::registrar {

/// The two manifest formats: Chromium's lists origins, Firefox's lists add-on ids.
enum class Family { chromium, firefox };

/// One place where one browser reads our manifest.
struct Location {
  std::string browser; ///< "chrome", "chromium", "edge", "brave", "vivaldi", "firefox"
  Family family;
  std::filesystem::path detectDirectory; ///< exists when the browser is installed for this user
  std::filesystem::path manifestDirectory;
  /// Places where people put the manifest by mistake; only `--check` looks there.
  std::vector<std::filesystem::path> wrongDirectories;
};

/// The browsers in their fixed order.
[[nodiscard]] const std::vector<std::string>& browserNames();
[[nodiscard]] Family familyOf(const std::string& browser);

/// The per-user locations below `home`, for the platform we run on.
[[nodiscard]] std::vector<Location> userLocations(const std::filesystem::path& home);

/// The machine-wide locations, for the platform we run on. Only browsers whose system-level
/// location is documented are listed.
[[nodiscard]] std::vector<Location> systemLocations();

/// A Chromium-family user-data directory chosen with --user-data-dir.
[[nodiscard]] Location userDataLocation(const std::string& browser, const std::filesystem::path& userDataDir);

/// The absolute path of this executable, when the platform can tell.
[[nodiscard]] std::optional<std::filesystem::path> executablePath();

} // namespace kesto::registrar
