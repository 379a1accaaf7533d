#pragma once

#include <kesto/ipc/Export.hpp>

#include <kesto/ipc/FileDescriptor.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kesto::ipc {

/// A blocking client of the application's socket: connect, one frame out, one frame back.
class KESTO_IPC_EXPORT UnixSocketClient {
public:
  /// The client's error. message() says what failed in fixed words ("write failed"); code() is
  /// the system's reason where there is one (none at the end of the stream, for instance).
  /// what() is "ipc-client: " + message, then ": " + the reason's text when there is one.
  class ClientError : public std::runtime_error {
  public:
    explicit ClientError(std::string message, std::error_code reason = {});
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::error_code& code() const noexcept { return code_; }

  private:
    std::string message_;
    std::error_code code_;
  };

  /// Connects once to the socket at `path`. Throws ClientError: "socket() failed", "socket
  /// path too long" (more than 103 bytes) or "connect failed", each but the second with the
  /// system's reason.
  explicit UnixSocketClient(const std::filesystem::path& path);

  UnixSocketClient(UnixSocketClient&&) noexcept = default;
  UnixSocketClient& operator=(UnixSocketClient&&) noexcept = default;

  /// Sends `message` as one frame and returns the body of the one reply frame.
  /// Throws CodecError::messageTooLarge (nothing sent); ClientError "listener belongs to another
  /// user (uid N)" (nothing sent) when the process listening at the path runs as another user
  /// than this one; ClientError "write failed" / "connection closed mid-frame", with the
  /// system's reason where a call failed. Never closes the connection.
  [[nodiscard]] std::string roundTrip(std::string_view message);

  /// Closes the connection; the client must not be used for an exchange afterwards.
  void closeConnection() noexcept { fd_.close(); }

private:
  explicit UnixSocketClient(FileDescriptor fd) noexcept : fd_(std::move(fd)) {}

  FileDescriptor fd_;
};

} // namespace kesto::ipc
