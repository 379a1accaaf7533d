#include "Packages.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace kesto::registrar {

namespace fs = std::filesystem;

namespace {

/// The machine's root: KESTO_REGISTER_ROOT when it names an absolute folder, as for the
/// manifests' folders.
fs::path machineRoot() {
  if (const char* root = std::getenv("KESTO_REGISTER_ROOT"); root != nullptr && fs::path(root).is_absolute())
    return root;
  return "/";
}

/// The folders that the kesto package's postinst copies its Chromium-family manifest into
/// from under share/kesto: dpkg does not list the copies as the package's files.
constexpr std::array<std::string_view, 3> copiedInto{"/etc/opt/chrome/native-messaging-hosts",
                                                     "/etc/chromium/native-messaging-hosts",
                                                     "/etc/opt/edge/native-messaging-hosts"};

} // namespace

std::optional<std::string> packageOwning(const fs::path& file) {
  const fs::path root = machineRoot();
  const fs::path onMachine = "/" / file.lexically_relative(root);
  if (onMachine.empty() || onMachine.string().find("..") != std::string::npos) return std::nullopt;
  // What `dpkg -S` reads: the list of the files that the package installed.
  std::ifstream list(root / "var/lib/dpkg/info/kesto.list");
  if (!list) return std::nullopt;
  const std::string folder = onMachine.parent_path().string();
  const bool copied = std::find(copiedInto.begin(), copiedInto.end(), folder) != copiedInto.end();
  for (std::string line; std::getline(list, line);) {
    if (line == onMachine.string()) return "kesto";
    if (copied && line.ends_with("/share/kesto/native-messaging-hosts/com.pellatin.kesto.json")) return "kesto";
  }
  return std::nullopt;
}

} // namespace kesto::registrar
