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

/// How long the host may take to answer a ping: it polls a launched application for 5 s.
inline constexpr int chainAnswerSeconds = 15;

/// Starts `host`, named by a correct manifest at `manifest`, exactly as a browser of `family`
/// does for `extensionID` (its arguments, the host's folder as working directory), sends it a
/// ping and prints each further link of the chain (host, socket, application) to `out`, with
/// the fix for the first broken one. True when the application answered the ping. Without
/// `launch` the host is told not to launch the application (KESTO_NO_LAUNCH) and answers at once.
bool traceChain(std::ostream& out, Family family, const std::filesystem::path& manifest,
                const std::filesystem::path& host, const std::string& extensionID, bool launch);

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
/// further link of the chain (traceChain) and the launcher, with the fix for what is broken.
/// True when every browser reported is ready and at least one is.
bool checkBrowsers(std::ostream& out, const CheckRequest& request);

} // namespace kesto::registrar
