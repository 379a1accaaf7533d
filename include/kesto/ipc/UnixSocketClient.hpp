#pragma once

#include <kesto/ipc/FileDescriptor.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kesto::ipc {

/// A blocking client of the application's socket: connect, one frame out, one frame back.
class UnixSocketClient {
public:
  /// The client's error; its text (what(), description()) is "ipc-client: " + message.
  class ClientError : public std::runtime_error {
  public:
    explicit ClientError(std::string message);
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

  private:
    std::string message_;
  };

  /// Connects once to the socket at `path`. Throws ClientError: "socket() failed",
  /// "socket path too long" (more than 103 bytes) or "connect failed: " + the system's reason.
  explicit UnixSocketClient(const std::filesystem::path& path);

  UnixSocketClient(UnixSocketClient&&) noexcept = default;
  UnixSocketClient& operator=(UnixSocketClient&&) noexcept = default;

  /// Sends `message` as one frame and returns the body of the one reply frame.
  /// Throws CodecError::messageTooLarge (nothing sent); ClientError "listener belongs to another
  /// user (uid N)" (nothing sent) when the process listening at the path runs as another user
  /// than this one; ClientError "write failed" / "connection closed mid-frame". Never closes
  /// the connection.
  [[nodiscard]] std::string roundTrip(std::string_view message);

  /// Closes the connection; the client must not be used for an exchange afterwards.
  void closeConnection() noexcept { fd_.close(); }

private:
  explicit UnixSocketClient(FileDescriptor fd) noexcept : fd_(std::move(fd)) {}
  std::string readExactly(std::int64_t count);

  FileDescriptor fd_;
};

} // namespace kesto::ipc
