#pragma once

// The server's socket file: setting it up for listening with every check that start() promises,
// and removing it again.

#include <kesto/ipc/FileDescriptor.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace kesto::ipc::detail {

/// Why a socket file could not be set up. Carried as a value (from the server's strand) and
/// thrown on the caller's thread, so that no exception object is shared between threads.
struct StartFailure {
  std::error_code error;
  std::string what;                          // the text before the system's reason
  std::optional<std::filesystem::path> path; // set: a file system error naming this path

  /// Throws std::filesystem::filesystem_error when a path is named, else std::system_error.
  [[noreturn]] void raise() const;
};

/// The file system identity of a socket file, to recognise it again.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of the socket file at `path`; nothing when there is no socket file there.
[[nodiscard]] std::optional<FileIdentity> socketIdentity(const std::filesystem::path& path);

/// A socket listening at a path, non-blocking and closed on exec, and its file.
struct Listening {
  FileDescriptor socket;
  std::optional<FileIdentity> file;
};

/// Listens at `path`: creates the missing parent directories (0700), refuses a directory that
/// is another user's or writable by group or others, takes turns with servers starting on the
/// same path (lock file "PATH.lock"), frees the path (a stale socket file, or the file `own` of
/// the caller's current listener; never a live socket of another server or anything that is
/// no socket), binds, makes the file the user's alone and listens.
[[nodiscard]] std::variant<Listening, StartFailure> listenAt(const std::filesystem::path& path,
                                                             const std::optional<FileIdentity>& own);

/// Removes the socket file at `path` when it is still the one identified by `bound`.
void removeSocketFile(const std::filesystem::path& path, const FileIdentity& bound) noexcept;

} // namespace kesto::ipc::detail
