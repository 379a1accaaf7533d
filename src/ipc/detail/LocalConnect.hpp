#pragma once

// How UnixSocketClient connects, for the project's own tools that need the connected socket
// itself (a checker that pipelines and misbehaves on purpose). Not installed.

#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include <filesystem>
#include <optional>

namespace kesto::ipc::detail {

/// A Unix-domain stream socket connected to `path`: blocking, close-on-exec, writes that never
/// raise SIGPIPE; one attempt, given up when `deadline` passes. Throws
/// UnixSocketClient::ClientError as the client's constructor does.
[[nodiscard]] FileDescriptor connectLocal(const std::filesystem::path& path,
                                          const std::optional<UnixSocketClient::Deadline>& deadline);

} // namespace kesto::ipc::detail
