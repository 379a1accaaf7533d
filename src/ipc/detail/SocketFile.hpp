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

/// What a listening server holds of its path: the socket file, and the lock file "PATH.lock"
/// beside it, locked for as long as the socket listens, so that a server starting on the same
/// path knows it is taken without connecting to it.
struct Claim {
  std::filesystem::path file; ///< the socket file, every symbolic link above it resolved
  std::optional<FileIdentity> identity;
  FileDescriptor lock;
};

/// A socket listening at a path, non-blocking and closed on exec, and what it holds of the path.
struct Listening {
  FileDescriptor socket;
  Claim claim;
};

/// Listens at `path`: resolves the socket directory once, checking every directory and link on
/// the way from the root (the user's or root's, and no one else may write to it, bar a sticky
/// directory of root's), creating missing directories (0700) as it goes; takes the lock file
/// at once or fails (another server listens); frees the path (a stale socket file, or the
/// caller's own; never a live socket of another server or anything that is no socket); binds
/// on the resolved path, makes the file the user's alone and listens. `current` is the
/// caller's claim while it listens: its lock is taken over on success.
[[nodiscard]] std::variant<Listening, StartFailure> listenAt(const std::filesystem::path& path, Claim* current);

/// Removes the socket file of `claim` when it is still the one that was bound.
void removeSocketFile(const Claim& claim) noexcept;

} // namespace kesto::ipc::detail
