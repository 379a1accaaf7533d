#pragma once

#include <kesto/ipc/Export.hpp>

#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/FrameIO.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kesto::ipc {

/// A blocking client of the application's socket: connect, one frame out, one frame back.
/// It waits as long as the system lets it, unless a call is given a deadline.
/// Failure is an exception: ClientError, and CodecError for a message too large to send.
class KESTO_IPC_EXPORT UnixSocketClient {
public:
  /// The moment by which a call must be done; see the overloads that take one.
  using Deadline = std::chrono::steady_clock::time_point;

  /// The client's error. message() says what failed in fixed words ("write failed"); code() is
  /// the system's reason where there is one (none at the end of the stream, for instance).
  /// what() is "ipc-client: " + message, then ": " + the reason's text when there is one.
  class ClientError : public std::runtime_error {
  public:
    explicit ClientError(std::string message, std::error_code reason = {});
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::error_code& code() const noexcept { return code_; }
    /// True when the call's deadline passed: code() is std::errc::timed_out.
    [[nodiscard]] bool timedOut() const noexcept { return code_ == std::errc::timed_out; }

  private:
    std::string message_;
    std::error_code code_;
  };

  /// Connects once to the socket at `path`. Throws ClientError: "socket() failed", "socket
  /// path too long" (more than 103 bytes) or "connect failed", each but the second with the
  /// system's reason.
  explicit UnixSocketClient(const std::filesystem::path& path);

  /// As above, but gives up when the connection is not made by `deadline` (a listener whose
  /// backlog is full keeps a connect waiting): ClientError "connect failed" with the reason
  /// std::errc::timed_out.
  UnixSocketClient(const std::filesystem::path& path, Deadline deadline);

  UnixSocketClient(UnixSocketClient&&) noexcept = default;
  UnixSocketClient& operator=(UnixSocketClient&&) noexcept = default;

  /// Sends `message` as one frame and returns the body of the one reply frame.
  /// Throws CodecError::messageTooLarge (nothing sent); ClientError "listener belongs to another
  /// user (uid N)" (nothing sent) when the process listening at the path runs as another user
  /// than this one; ClientError "write failed", "connection closed before a reply" (no byte of
  /// a reply came) or "connection closed mid-frame" (a reply cut short), with the system's
  /// reason where a call failed. Never closes the connection.
  [[nodiscard]] std::string roundTrip(std::string_view message);

  /// As above, but the whole exchange, the frame's write and the reply's read, must end by
  /// `deadline`. When it passes, throws ClientError with the reason std::errc::timed_out:
  /// "write failed" while the frame was going out, "no reply before the deadline" after. The
  /// connection is then at no frame boundary and is good only for closeConnection().
  [[nodiscard]] std::string roundTrip(std::string_view message, Deadline deadline);

  /// Where roundTrip(message, reply) gathers a reply's body, as a FrameIO::BodyBuffer does:
  /// prepare(more, limit) gives room for at least `more` bytes after the size() held, never
  /// beyond `limit` in all (the length the reply announces); commit(count) takes in `count` of
  /// them. For storage that takes bytes as they arrive without zero-filling its room first,
  /// which a growing std::string cannot avoid. prepare() may throw std::bad_alloc, which the
  /// call passes on.
  class ReplyBuffer {
  public:
    [[nodiscard]] virtual char* prepare(std::size_t more, std::size_t limit) = 0;
    virtual void commit(std::size_t count) noexcept = 0;
    [[nodiscard]] virtual std::size_t size() const noexcept = 0;

  protected:
    ~ReplyBuffer() = default;
  };

  /// A ReplyBuffer over any FrameIO::BodyBuffer, which it holds as `body`: FrameIO::StringBody
  /// for a string, or storage of the caller's own.
  template <FrameIO::BodyBuffer Body> class ReplyInto final : public ReplyBuffer {
  public:
    char* prepare(std::size_t more, std::size_t limit) override { return body.prepare(more, limit); }
    void commit(std::size_t count) noexcept override { body.commit(count); }
    [[nodiscard]] std::size_t size() const noexcept override { return body.size(); }

    Body body;
  };

  /// As roundTrip(message), with the reply's body gathered in `reply` (empty when called)
  /// rather than returned. Throws as roundTrip(message) does; `reply` then holds whatever part
  /// of a reply came.
  void roundTrip(std::string_view message, ReplyBuffer& reply);

  /// Closes the connection; the client must not be used for an exchange afterwards.
  void closeConnection() noexcept { fd_.close(); }

private:
  void exchange(std::string_view message, const std::optional<Deadline>& deadline, ReplyBuffer& reply);

  FileDescriptor fd_;
};

} // namespace kesto::ipc
