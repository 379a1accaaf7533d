#pragma once

// Where each browser looks for native-messaging host manifests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::registrar {

/// The two manifest formats: Chromium's lists origins, Firefox's lists add-on ids.
enum class Family { chromium, firefox };

/// A browser installed in a sandbox of its own (Flatpak, Snap), found by the folder it keeps
/// its data in.
struct Sandbox {
  std::string kind; ///< "Flatpak" or "Snap"
  std::filesystem::path directory;
};

/// One place where one browser reads our manifest.
struct Location {
  std::string browser; ///< one of browserNames(), e.g. "chrome", "edge-beta", "firefox"
  Family family;
  /// The browser is installed for this user when any of these exists; machine-wide locations
  /// have none and are always acted on.
  std::vector<std::filesystem::path> detectDirectories;
  std::filesystem::path manifestDirectory;
  /// Places where people put the manifest by mistake; only `--check` looks there.
  std::vector<std::filesystem::path> wrongDirectories;
  /// A beta, dev or canary channel: not mentioned at all unless installed or named.
  bool channel = false;
  /// Where a sandboxed install of this browser would keep its data.
  std::vector<Sandbox> sandboxes = {};
  /// The machine-wide folders that the browser reads after `manifestDirectory`, in its order.
  std::vector<std::filesystem::path> fallbackDirectories = {};
  /// `manifestDirectory` is itself machine-wide (`--system`).
  bool machineWide = false;
};

/// The browsers in their fixed order, channels after their stable release.
[[nodiscard]] const std::vector<std::string>& browserNames();
[[nodiscard]] Family familyOf(const std::string& browser);

/// The per-user locations below `home`, for the platform we run on.
[[nodiscard]] std::vector<Location> userLocations(const std::filesystem::path& home);

/// The machine-wide locations, for the platform we run on. Only browsers whose system-level
/// location is documented are listed; a channel reads the folder of its stable release.
[[nodiscard]] std::vector<Location> systemLocations();

/// The machine-wide location that `browser` (or the stable release of that channel) reads.
[[nodiscard]] std::optional<Location> systemLocation(const std::string& browser);

/// A Chromium-family user-data directory chosen with --user-data-dir.
[[nodiscard]] Location userDataLocation(const std::string& browser, const std::filesystem::path& userDataDir);

/// The browser's program, when it is installed where the platform keeps programs: on PATH
/// (Linux) or in /Applications and ~/Applications (macOS). A browser that was installed but
/// never started has its program and no user-data directory yet.
[[nodiscard]] std::optional<std::filesystem::path> browserProgram(const std::string& browser,
                                                                  const std::filesystem::path& home);

/// How the host starts the application, and whether it can here.
struct LauncherState {
  std::vector<std::string> found;    ///< what is in place, one phrase each
  std::vector<std::string> problems; ///< what is missing, one sentence each
  std::vector<std::string> fixes;    ///< one per problem
};

/// Looks at what the host's launch needs: on Linux gtk-launch on PATH, a graphical session
/// (DISPLAY or WAYLAND_DISPLAY) and the desktop entry com.pellatin.kesto.desktop in the XDG
/// data folders; on macOS /usr/bin/open and, where
/// Spotlight can tell, an application with the bundle id com.pellatin.kesto.
[[nodiscard]] LauncherState examineLauncher(const std::filesystem::path& home);

/// The absolute path of this executable, when the platform can tell.
[[nodiscard]] std::optional<std::filesystem::path> executablePath();

/// The absolute path this program was started by (`argv[0]`, looked up on `PATH` when it has no
/// slash), with symbolic links left as they are.
[[nodiscard]] std::optional<std::filesystem::path> invokedPath(std::string_view argv0);

} // namespace kesto::registrar
