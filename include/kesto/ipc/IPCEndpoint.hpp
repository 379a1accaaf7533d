#pragma once

#include <kesto/ipc/Export.hpp>

#include <filesystem>

/// Where the application's socket lives. Failure is an exception (std::runtime_error).
namespace kesto::ipc::IPCEndpoint {

/// The socket's path: `KESTO_SOCKET` when set (any value, taken as is), else
/// "Kesto/kesto.sock" below the per-user application support directory; in a macOS build
/// configured with an application group (-DKESTO_MACOS_APP_GROUP=GROUP), below that group's
/// container instead: ~/Library/Group Containers/GROUP/Kesto/kesto.sock, the home taken from
/// the password database.
/// Worked out anew on every call; nothing is created or tested on disk.
/// Throws std::runtime_error when the platform reports no such directory at all.
[[nodiscard]] KESTO_IPC_EXPORT std::filesystem::path socket();

} // namespace kesto::ipc::IPCEndpoint
