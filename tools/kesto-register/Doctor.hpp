#pragma once

// kesto-register --check: follows the chain a browser uses, link after link: manifest, host,
// socket, application, and the launcher that starts the application.

#include "Locations.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kesto::registrar {

/// What --check is asked.
struct CheckRequest {
  std::vector<Location> locations;      ///< the browsers to report on
  bool named = false;                   ///< named by the user: reported even when not installed
  std::vector<Location> everyLocation;  ///< where the ids that manifests allow are gathered, for fix lines
  std::vector<std::string> chromiumIDs; ///< the extension ids given, by family
  std::vector<std::string> firefoxIDs;
  std::optional<std::filesystem::path> userDataDir; ///< --user-data-dir, repeated in fix lines
  bool deep = false;                                ///< --deep: the further links, and a fix for each fault
  /// KestoHost beside this tool, when there is one: the fix for a manifest whose host is gone.
  std::function<std::optional<std::filesystem::path>()> hostBeside;
};

/// Prints, per browser, the manifest it reads and what is wrong with it; with `deep`, each
/// further link of the chain (host, socket, application) and the launcher, with the fix for
/// what is broken: the host is started as the browser starts it and sent a ping.
/// True when every browser reported is ready and at least one is.
bool checkBrowsers(std::ostream& out, const CheckRequest& request);

} // namespace kesto::registrar
