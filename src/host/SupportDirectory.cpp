#include "SupportDirectory.hpp"

#include "platform/Platform.hpp"

#include <cstdlib>
#include <utility>
#include <variant>

namespace kesto::host {

std::optional<std::filesystem::path> privateSupportDirectory(const char* below) noexcept {
  try {
    auto directory = supportDirectory();
    if (!directory) return std::nullopt;
    if (below != nullptr) *directory /= below;
    auto resolved = platform::resolvePrivateDirectory(*directory);
    if (auto* place = std::get_if<std::filesystem::path>(&resolved)) return std::move(*place);
  } catch (...) {
    // Out of memory: no place.
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> supportDirectory() {
  if (const char* overridden = std::getenv("KESTO_SUPPORT_DIR")) return std::filesystem::path(overridden);
  auto support = platform::applicationSupportDirectory();
  if (!support) return std::nullopt;
  return *support / "Kesto";
}

} // namespace kesto::host
