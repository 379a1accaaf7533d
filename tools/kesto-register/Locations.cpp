#include "Locations.hpp"

#include <cstdlib>
#include <system_error>
#include <tuple>
#include <unistd.h>

#if defined(__APPLE__)
#include "platform/Process.hpp"

#include <kesto/ipc/FileDescriptor.hpp>

#include <cstdint>
#include <mach-o/dyld.h>
#include <sys/wait.h>
#endif

namespace kesto::registrar {

namespace fs = std::filesystem;

namespace {

#if defined(__APPLE__)
using kesto::ipc::FileDescriptor;

bool isExecutable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }
#endif

/// One row of a platform table: a Chromium-family browser and its user-data directory,
/// relative to the platform's base; the manifests go into NativeMessagingHosts inside it.
struct Row {
  const char* browser;
  const char* userDataDirectory;
};

/// The directory that Chromium-family browsers keep their user data below: on Linux the XDG
/// config home when it is set to an absolute path.
fs::path configHome(const fs::path& home) {
#if defined(__APPLE__)
  return home / "Library/Application Support";
#else
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) return xdg;
  return home / ".config";
#endif
}

/// The Chromium-family browsers of the platform we run on, with each channel's own directory.
const std::vector<Row>& chromiumTable() {
#if defined(__APPLE__)
  static const std::vector<Row> rows{{"chrome", "Google/Chrome"},
                                     {"chrome-beta", "Google/Chrome Beta"},
                                     {"chrome-dev", "Google/Chrome Dev"},
                                     {"chrome-canary", "Google/Chrome Canary"},
                                     {"chromium", "Chromium"},
                                     {"edge", "Microsoft Edge"},
                                     {"edge-beta", "Microsoft Edge Beta"},
                                     {"edge-dev", "Microsoft Edge Dev"},
                                     {"edge-canary", "Microsoft Edge Canary"},
                                     {"brave", "BraveSoftware/Brave-Browser"},
                                     {"vivaldi", "Vivaldi"}};
#else
  // Edge has no canary channel for Linux; Chrome's dev channel is called "unstable" there.
  static const std::vector<Row> rows{{"chrome", "google-chrome"},
                                     {"chrome-beta", "google-chrome-beta"},
                                     {"chrome-dev", "google-chrome-unstable"},
                                     {"chrome-canary", "google-chrome-canary"},
                                     {"chromium", "chromium"},
                                     {"edge", "microsoft-edge"},
                                     {"edge-beta", "microsoft-edge-beta"},
                                     {"edge-dev", "microsoft-edge-dev"},
                                     {"brave", "BraveSoftware/Brave-Browser"},
                                     {"vivaldi", "vivaldi"}};
#endif
  return rows;
}

/// Firefox's per-user location. Its manifests stay in the legacy folder even when a fresh
/// Firefox keeps its profiles below the XDG config home and never creates ~/.mozilla.
Location firefoxUserLocation(const fs::path& home) {
  const fs::path config = configHome(home);
#if defined(__APPLE__)
  return {"firefox",
          Family::firefox,
          {config / "Firefox"},
          config / "Mozilla/NativeMessagingHosts",
          {config / "Mozilla/native-messaging-hosts", config / "Firefox/NativeMessagingHosts"}};
#else
  return {"firefox",
          Family::firefox,
          {home / ".mozilla", config / "mozilla/firefox"},
          home / ".mozilla/native-messaging-hosts",
          {home / ".mozilla/NativeMessagingHosts", home / ".mozilla/firefox/native-messaging-hosts",
           config / "mozilla/native-messaging-hosts"}};
#endif
}

/// Sandboxed installs of each browser, below the home folder: Flatpak keeps an application's
/// data in ~/.var/app/<application id>, Snap in ~/snap/<snap name>.
std::vector<Sandbox> sandboxesOf(const std::string& browser, const fs::path& home) {
#if defined(__APPLE__)
  (void)browser;
  (void)home;
  return {};
#else
  static const std::vector<std::tuple<const char*, const char*, const char*>> rows{
      {"chrome", "Flatpak", ".var/app/com.google.Chrome"},
      {"chromium", "Flatpak", ".var/app/org.chromium.Chromium"},
      {"chromium", "Snap", "snap/chromium"},
      {"edge", "Flatpak", ".var/app/com.microsoft.Edge"},
      {"brave", "Flatpak", ".var/app/com.brave.Browser"},
      {"brave", "Snap", "snap/brave"},
      {"vivaldi", "Flatpak", ".var/app/com.vivaldi.Vivaldi"},
      {"firefox", "Flatpak", ".var/app/org.mozilla.firefox"},
      {"firefox", "Snap", "snap/firefox"}};
  std::vector<Sandbox> sandboxes;
  for (const auto& [name, kind, directory] : rows) {
    if (browser == name) sandboxes.push_back({kind, home / directory});
  }
  return sandboxes;
#endif
}

/// A machine-wide folder, below KESTO_REGISTER_ROOT when that names an absolute folder (a
/// staging tree, or a test's stand-in for the machine), else where it stands.
fs::path machineWide(const char* directory) {
  if (const char* root = std::getenv("KESTO_REGISTER_ROOT"); root != nullptr && fs::path(root).is_absolute()) {
    return fs::path(root) / fs::path(directory).relative_path();
  }
  return directory;
}

/// The machine-wide folders of each browser, in the order it reads them; Brave and Vivaldi
/// document none. Firefox reads the one of /usr/lib and /usr/lib64 that its build names.
const std::vector<std::pair<const char*, std::vector<const char*>>>& systemTable() {
#if defined(__APPLE__)
  static const std::vector<std::pair<const char*, std::vector<const char*>>> rows{
      {"chrome", {"/Library/Google/Chrome/NativeMessagingHosts"}},
      {"chromium", {"/Library/Application Support/Chromium/NativeMessagingHosts"}},
      {"edge", {"/Library/Microsoft/Edge/NativeMessagingHosts"}},
      {"firefox", {"/Library/Application Support/Mozilla/NativeMessagingHosts"}}};
#else
  static const std::vector<std::pair<const char*, std::vector<const char*>>> rows{
      {"chrome", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"chromium", {"/etc/chromium/native-messaging-hosts"}},
      {"edge", {"/etc/opt/edge/native-messaging-hosts"}},
      {"firefox", {"/usr/lib/mozilla/native-messaging-hosts", "/usr/lib64/mozilla/native-messaging-hosts"}}};
#endif
  return rows;
}

/// "chrome-beta" belongs to "chrome".
std::string stableRelease(const std::string& browser) { return browser.substr(0, browser.find('-')); }

/// The machine-wide folders that `browser` (or the stable release of that channel) reads.
std::vector<fs::path> systemDirectoriesOf(const std::string& browser) {
  std::vector<fs::path> directories;
  for (const auto& [name, folders] : systemTable()) {
    if (name != stableRelease(browser)) continue;
    for (const char* folder : folders)
      directories.push_back(machineWide(folder));
  }
  return directories;
}

/// The executable `name` in a folder of PATH, as execvp(3) finds it; an empty entry is the
/// current folder.
std::optional<fs::path> findOnPath(std::string_view name) {
  const char* variable = std::getenv("PATH");
  if (variable == nullptr) return std::nullopt;
  std::string_view rest = variable;
  std::error_code error;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const fs::path candidate = fs::path(entry.empty() ? "." : entry) / name;
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      fs::path path = fs::absolute(candidate, error);
      if (error) return std::nullopt;
      return path.lexically_normal();
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

/// Near misses seen in support requests: the other family's folder name, a profile folder.
std::vector<fs::path> chromiumWrongDirectories(const fs::path& userData) {
  return {userData / "native-messaging-hosts", userData / "Default" / "NativeMessagingHosts"};
}

} // namespace

const std::vector<std::string>& browserNames() {
  static const std::vector<std::string> names{"chrome",      "chrome-beta", "chrome-dev", "chrome-canary",
                                              "chromium",    "edge",        "edge-beta",  "edge-dev",
                                              "edge-canary", "brave",       "vivaldi",    "firefox"};
  return names;
}

Family familyOf(const std::string& browser) { return browser == "firefox" ? Family::firefox : Family::chromium; }

std::vector<Location> userLocations(const fs::path& home) {
  const fs::path config = configHome(home);
  std::vector<Location> locations;
  for (const Row& row : chromiumTable()) {
    const fs::path userData = config / row.userDataDirectory;
    locations.push_back({row.browser,
                         Family::chromium,
                         {userData},
                         userData / "NativeMessagingHosts",
                         chromiumWrongDirectories(userData),
                         std::string_view(row.browser).find('-') != std::string_view::npos,
                         sandboxesOf(row.browser, home),
                         systemDirectoriesOf(row.browser)});
  }
  locations.push_back(firefoxUserLocation(home));
  locations.back().sandboxes = sandboxesOf("firefox", home);
  locations.back().fallbackDirectories = systemDirectoriesOf("firefox");
  return locations;
}

std::vector<Location> systemLocations() {
  std::vector<Location> locations;
  for (const auto& [browser, folders] : systemTable()) {
    std::vector<fs::path> directories = systemDirectoriesOf(browser);
    const fs::path first = directories.front();
    directories.erase(directories.begin());
    locations.push_back({browser, familyOf(browser), {}, first, {}, false, {}, std::move(directories), true});
  }
  return locations;
}

std::optional<Location> systemLocation(const std::string& browser) {
  for (Location location : systemLocations()) {
    if (location.browser == stableRelease(browser)) {
      location.browser = browser;
      return location;
    }
  }
  return std::nullopt;
}

Location userDataLocation(const std::string& browser, const fs::path& userDataDir) {
  return {browser,
          familyOf(browser),
          {userDataDir},
          userDataDir / "NativeMessagingHosts",
          chromiumWrongDirectories(userDataDir),
          false,
          {},
          systemDirectoriesOf(browser)};
}

std::optional<fs::path> browserProgram(const std::string& browser, const fs::path& home) {
#if defined(__APPLE__)
  static const std::vector<std::pair<const char*, const char*>> bundles{{"chrome", "Google Chrome.app"},
                                                                        {"chrome-beta", "Google Chrome Beta.app"},
                                                                        {"chrome-dev", "Google Chrome Dev.app"},
                                                                        {"chrome-canary", "Google Chrome Canary.app"},
                                                                        {"chromium", "Chromium.app"},
                                                                        {"edge", "Microsoft Edge.app"},
                                                                        {"edge-beta", "Microsoft Edge Beta.app"},
                                                                        {"edge-dev", "Microsoft Edge Dev.app"},
                                                                        {"edge-canary", "Microsoft Edge Canary.app"},
                                                                        {"brave", "Brave Browser.app"},
                                                                        {"vivaldi", "Vivaldi.app"},
                                                                        {"firefox", "Firefox.app"}};
  std::error_code error;
  for (const auto& [name, bundle] : bundles) {
    if (browser != name) continue;
    for (const fs::path& folder : {machineWide("/Applications"), home / "Applications"}) {
      if (fs::is_directory(folder / bundle, error)) return folder / bundle;
    }
  }
  return std::nullopt;
#else
  (void)home;
  static const std::vector<std::pair<const char*, std::vector<const char*>>> programs{
      {"chrome", {"google-chrome", "google-chrome-stable"}},
      {"chrome-beta", {"google-chrome-beta"}},
      {"chrome-dev", {"google-chrome-unstable"}},
      {"chrome-canary", {"google-chrome-canary"}},
      {"chromium", {"chromium", "chromium-browser"}},
      {"edge", {"microsoft-edge", "microsoft-edge-stable"}},
      {"edge-beta", {"microsoft-edge-beta"}},
      {"edge-dev", {"microsoft-edge-dev"}},
      {"brave", {"brave-browser", "brave-browser-stable"}},
      {"vivaldi", {"vivaldi", "vivaldi-stable"}},
      {"firefox", {"firefox", "firefox-esr"}}};
  for (const auto& [name, candidates] : programs) {
    if (browser != name) continue;
    for (const char* candidate : candidates) {
      if (auto path = findOnPath(candidate)) return path;
    }
  }
  return std::nullopt;
#endif
}

#if defined(__APPLE__)

namespace {

/// What `mdfind` says about the bundle id, or nothing when it cannot be asked.
std::optional<std::string> spotlightFind(const char* query) {
  FileDescriptor readEnd;
  pid_t pid = -1;
  try {
    auto [output, writeEnd] = platform::makePipe();
    platform::ChildSetup mdfind;
    mdfind.arguments = {"/usr/bin/mdfind", query};
    mdfind.streams = {platform::nullStream, writeEnd.get(), platform::nullStream};
    pid = platform::spawnProcess(mdfind);
    readEnd = std::move(output);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = readEnd.read(buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  const int status = platform::waitForExit(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

} // namespace

LauncherState examineLauncher(const fs::path&) {
  LauncherState state;
  if (isExecutable("/usr/bin/open")) {
    state.found.push_back("/usr/bin/open");
  } else {
    state.problems.push_back("/usr/bin/open is missing");
    state.fixes.push_back("restore /usr/bin/open (part of macOS)");
  }
  // Spotlight may be off: only an answer counts, and an empty one says the bundle id is unknown.
  if (const auto found = spotlightFind("kMDItemCFBundleIdentifier == 'com.pellatin.kesto'")) {
    if (found->empty()) {
      state.problems.push_back("no application with the bundle id com.pellatin.kesto (Spotlight knows none)");
      state.fixes.push_back("install the application in /Applications and open it once");
    } else {
      state.found.push_back("application " + found->substr(0, found->find('\n')));
    }
  }
  return state;
}

#else

LauncherState examineLauncher(const fs::path& home) {
  LauncherState state;
  if (const auto gtkLaunch = findOnPath("gtk-launch")) {
    state.found.push_back("gtk-launch " + gtkLaunch->string());
  } else {
    const char* path = std::getenv("PATH");
    state.problems.push_back(std::string("gtk-launch is not on PATH (") + (path != nullptr ? path : "") +
                             "): while the application is down, the host answers every message with "
                             "\"app.unreachable\" at once");
    state.fixes.push_back("sudo apt-get install libgtk-3-bin");
  }
  // gtk-launch starts nothing without a display to start it on, and fails at once.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  if (wayland != nullptr && *wayland != '\0') {
    state.found.push_back(std::string("graphical session WAYLAND_DISPLAY=") + wayland);
  } else if (x11 != nullptr && *x11 != '\0') {
    state.found.push_back(std::string("graphical session DISPLAY=") + x11);
  } else {
    state.problems.push_back("no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set): gtk-launch fails "
                             "without one, and the host answers \"app.unreachable\" at once");
    state.fixes.push_back("start the application by hand; a browser in a desktop session has a display (run this "
                          "check there to see what it sees)");
  }
  // The XDG data folders, as gtk-launch searches them: the data home first.
  fs::path dataHome = home / ".local/share";
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) dataHome = xdg;
  std::vector<fs::path> folders{dataHome};
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
  for (;;) {
    const std::size_t colon = rest.find(':');
    if (const fs::path folder(rest.substr(0, colon)); folder.is_absolute()) folders.push_back(folder);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  const std::string entry = "applications/com.pellatin.kesto.desktop";
  std::error_code error;
  for (const fs::path& folder : folders) {
    if (fs::is_regular_file(folder / entry, error)) {
      state.found.push_back("desktop entry " + (folder / entry).string());
      return state;
    }
  }
  std::string searched;
  for (const fs::path& folder : folders)
    searched += (searched.empty() ? "" : ", ") + (folder / "applications").string();
  state.problems.push_back("no desktop entry com.pellatin.kesto.desktop in " + searched);
  state.fixes.push_back("install -D -m 644 com.pellatin.kesto.desktop " + (dataHome / entry).string() +
                        "   (the application's desktop entry)");
  return state;
}

#endif

std::optional<fs::path> executablePath() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  std::error_code error;
  fs::path path = fs::weakly_canonical(buffer, error);
  if (error) return std::nullopt;
  return path;
#else
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
#endif
}

std::optional<fs::path> invokedPath(std::string_view argv0) {
  std::error_code error;
  if (argv0.empty()) return std::nullopt;
  if (argv0.find('/') != std::string_view::npos) {
    fs::path path = fs::absolute(fs::path(argv0), error);
    if (error) return std::nullopt;
    return path.lexically_normal();
  }
  // No slash: the shell found it on PATH.
  return findOnPath(argv0);
}

} // namespace kesto::registrar
