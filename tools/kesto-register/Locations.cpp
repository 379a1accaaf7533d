#include "Locations.hpp"

#include <cstdlib>
#include <system_error>
#include <tuple>
#include <unistd.h>

#if defined(__APPLE__)
#include <cstdint>
#include <mach-o/dyld.h>
#endif

namespace kesto::registrar {

namespace fs = std::filesystem;

namespace {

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

/// The machine-wide table for the platform we run on; Brave and Vivaldi document none.
const std::vector<std::pair<const char*, const char*>>& systemTable() {
#if defined(__APPLE__)
  static const std::vector<std::pair<const char*, const char*>> rows{
      {"chrome", "/Library/Google/Chrome/NativeMessagingHosts"},
      {"chromium", "/Library/Application Support/Chromium/NativeMessagingHosts"},
      {"edge", "/Library/Microsoft/Edge/NativeMessagingHosts"},
      {"firefox", "/Library/Application Support/Mozilla/NativeMessagingHosts"}};
#else
  static const std::vector<std::pair<const char*, const char*>> rows{
      {"chrome", "/etc/opt/chrome/native-messaging-hosts"},
      {"chromium", "/etc/chromium/native-messaging-hosts"},
      {"edge", "/etc/opt/edge/native-messaging-hosts"},
      {"firefox", "/usr/lib/mozilla/native-messaging-hosts"}};
#endif
  return rows;
}

/// Near misses seen in support requests: the other family's folder name, a profile folder.
std::vector<fs::path> chromiumWrongDirectories(const fs::path& userData) {
  return {userData / "native-messaging-hosts", userData / "Default" / "NativeMessagingHosts"};
}

/// "chrome-beta" belongs to "chrome".
std::string stableRelease(const std::string& browser) { return browser.substr(0, browser.find('-')); }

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
                         sandboxesOf(row.browser, home)});
  }
  locations.push_back(firefoxUserLocation(home));
  locations.back().sandboxes = sandboxesOf("firefox", home);
  return locations;
}

std::vector<Location> systemLocations() {
  std::vector<Location> locations;
  for (const auto& [browser, directory] : systemTable()) {
    locations.push_back({browser, familyOf(browser), {}, directory, {}});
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
          chromiumWrongDirectories(userDataDir)};
}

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
  // No slash: the shell found it on PATH, as execvp(3) does; an empty entry is the current folder.
  const char* variable = std::getenv("PATH");
  if (variable == nullptr) return std::nullopt;
  std::string_view rest = variable;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const fs::path candidate = fs::path(entry.empty() ? "." : entry) / argv0;
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      fs::path path = fs::absolute(candidate, error);
      if (error) return std::nullopt;
      return path.lexically_normal();
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

} // namespace kesto::registrar
