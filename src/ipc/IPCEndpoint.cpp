/*
 * Picks the socket's path: KESTO_SOCKET if set, else a place in the application group's container,
 * else one in the per-user support directory.
 */
#include <kesto/ipc/IPCEndpoint.hpp>

#include "detail/SocketLocation.hpp"
#include "platform/Platform.hpp"

#include <cstdlib>
#include <stdexcept>

namespace kesto::ipc {

// Home /Users/me and group G give /Users/me/Library/Group Containers/G/Kesto/kesto.sock.
std::filesystem::path detail::groupContainerSocket(const std::filesystem::path& home, std::string_view group) {
  return home / "Library" / "Group Containers" / group / "Kesto" / "kesto.sock";
}

namespace IPCEndpoint {

std::filesystem::path socket() {
  if (const char* overridden = std::getenv("KESTO_SOCKET")) return std::filesystem::path(overridden);
  if (const auto group = platform::applicationGroup()) {
    // A sandboxed application's HOME is its container: the real home is the user's.
    const auto home = platform::passwordDatabaseHome();
    // With a group but no known home this throws rather than falling through to the support
    // directory, which would be a different path.
    if (!home) throw std::runtime_error("no home directory in the password database");
    return detail::groupContainerSocket(*home, *group);
  }
  auto support = platform::applicationSupportDirectory();
  if (!support) throw std::runtime_error("no per-user application support directory");
  return *support / "Kesto" / "kesto.sock";
}

} // namespace IPCEndpoint
} // namespace kesto::ipc
