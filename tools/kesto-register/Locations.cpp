#include "Locations.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#if defined(__APPLE__)
#include <cstdint>
#include <mach-o/dyld.h>
#endif

namespace kesto::registrar {

namespace fs = std::filesystem;

namespace {

/// One row of a platform table: the browser and its directory relative to a base.
struct Row {
  const char* browser;
  const char* configDirectory;   // relative to the base; tells whether the browser is installed
  const char* manifestDirectory; // relative to the base
};

/// The per-user table and its base directory for the platform we run on.
std::pair<fs::path, std::vector<Row>> userTable(const fs::path& home) {
#if defined(__APPLE__)
  return {home / "Library/Application Support",
          {{"chrome", "Google/Chrome", "Google/Chrome/NativeMessagingHosts"},
           {"chromium", "Chromium", "Chromium/NativeMessagingHosts"},
           {"edge", "Microsoft Edge", "Microsoft Edge/NativeMessagingHosts"},
           {"brave", "BraveSoftware/Brave-Browser", "BraveSoftware/Brave-Browser/NativeMessagingHosts"},
           {"vivaldi", "Vivaldi", "Vivaldi/NativeMessagingHosts"},
           {"firefox", "Firefox", "Mozilla/NativeMessagingHosts"}}};
#else
  // Chromium-family browsers keep their user data below the XDG config home when it is set.
  fs::path config = home / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) config = xdg;
  return {config,
          {{"chrome", "google-chrome", "google-chrome/NativeMessagingHosts"},
           {"chromium", "chromium", "chromium/NativeMessagingHosts"},
           {"edge", "microsoft-edge", "microsoft-edge/NativeMessagingHosts"},
           {"brave", "BraveSoftware/Brave-Browser", "BraveSoftware/Brave-Browser/NativeMessagingHosts"},
           {"vivaldi", "vivaldi", "vivaldi/NativeMessagingHosts"}}};
#endif
}

/// The machine-wide table for the platform we run on; Edge, Brave and Vivaldi document none.
std::vector<Row> systemTable() {
#if defined(__APPLE__)
  return {
      {"chrome", "/Library/Google/Chrome", "/Library/Google/Chrome/NativeMessagingHosts"},
      {"chromium", "/Library/Application Support/Chromium",
       "/Library/Application Support/Chromium/NativeMessagingHosts"},
      {"firefox", "/Library/Application Support/Mozilla", "/Library/Application Support/Mozilla/NativeMessagingHosts"}};
#else
  return {{"chrome", "/etc/opt/chrome", "/etc/opt/chrome/native-messaging-hosts"},
          {"chromium", "/etc/chromium", "/etc/chromium/native-messaging-hosts"},
          {"firefox", "/usr/lib/mozilla", "/usr/lib/mozilla/native-messaging-hosts"}};
#endif
}

/// Near misses seen in support requests: the other family's folder name, a profile folder.
std::vector<fs::path> chromiumWrongDirectories(const fs::path& config) {
  return {config / "native-messaging-hosts", config / "Default" / "NativeMessagingHosts"};
}

} // namespace

const std::vector<std::string>& browserNames() {
  static const std::vector<std::string> names{"chrome", "chromium", "edge", "brave", "vivaldi", "firefox"};
  return names;
}

Family familyOf(const std::string& browser) { return browser == "firefox" ? Family::firefox : Family::chromium; }

std::vector<Location> userLocations(const fs::path& home) {
  auto [base, rows] = userTable(home);
  std::vector<Location> locations;
  for (const Row& row : rows) {
    Location location{row.browser, familyOf(row.browser), base / row.configDirectory, base / row.manifestDirectory, {}};
    if (location.family == Family::chromium) {
      location.wrongDirectories = chromiumWrongDirectories(location.detectDirectory);
    } else {
      location.wrongDirectories = {base / "Mozilla/native-messaging-hosts", base / "Firefox/NativeMessagingHosts"};
    }
    locations.push_back(std::move(location));
  }
#if !defined(__APPLE__)
  // Firefox on Linux reads below ~/.mozilla, not below the config home.
  locations.push_back({"firefox",
                       Family::firefox,
                       home / ".mozilla",
                       home / ".mozilla/native-messaging-hosts",
                       {home / ".mozilla/NativeMessagingHosts", home / ".mozilla/firefox/native-messaging-hosts"}});
#endif
  return locations;
}

std::vector<Location> systemLocations() {
  std::vector<Location> locations;
  for (const Row& row : systemTable()) {
    locations.push_back({row.browser, familyOf(row.browser), row.configDirectory, row.manifestDirectory, {}});
  }
  return locations;
}

Location userDataLocation(const std::string& browser, const fs::path& userDataDir) {
  return {browser, Family::chromium, userDataDir, userDataDir / "NativeMessagingHosts",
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

} // namespace kesto::registrar
