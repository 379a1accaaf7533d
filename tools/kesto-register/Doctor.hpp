#pragma once

// Follows the chain a browser uses, link after link: manifest, host, socket, application.

#include "Locations.hpp"

#include <filesystem>
#include <ostream>
#include <string>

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

} // namespace kesto::registrar
