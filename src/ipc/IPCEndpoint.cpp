#include <kesto/ipc/IPCEndpoint.hpp>

#include "detail/Platform.hpp"

#include <cstdlib>
#include <stdexcept>

namespace kesto::ipc::IPCEndpoint {

std::filesystem::path socket() {
  if (const char* overridden = std::getenv("KESTO_SOCKET")) return std::filesystem::path(overridden);
  if (const auto group = platform::applicationGroup()) {
    // A sandboxed application's HOME is its container: the real home is the user's.
    const auto home = platform::passwordDatabaseHome();
    if (!home) throw std::runtime_error("no home directory in the password database");
    return platform::groupContainerSocket(*home, *group);
  }
  auto support = platform::applicationSupportDirectory();
  if (!support) throw std::runtime_error("no per-user application support directory");
  return *support / "Kesto" / "kesto.sock";
}

} // namespace kesto::ipc::IPCEndpoint
