#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include "detail/LocalConnect.hpp"
#include "platform/Platform.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kesto::ipc {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = UnixSocketClient::Deadline;

/// The most one read of a reply asks for.
constexpr std::size_t replyChunk = FrameIO::largeChunk;

/// errno as the reason of an error; none when it is 0 (the stream ended).
std::error_code lastError() { return errno != 0 ? std::error_code(errno, std::system_category()) : std::error_code(); }

/// The socket's waits bounded by what is left of a deadline, one blocking call at a time, and
/// lifted again when the call that set them is over, so that a later call without a deadline
/// waits as long as it needs. Without a deadline it does nothing.
class Waits {
public:
  Waits(int socket, const std::optional<Deadline>& deadline) noexcept : socket_(socket), deadline_(deadline) {}
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;
  ~Waits() {
    if (bounded_) platform::unlimitSocketWaits(socket_);
  }

  /// Bounds the next blocking call by the time left. False with errno ETIMEDOUT when none is.
  [[nodiscard]] bool arm() noexcept {
    if (!deadline_) return true;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    bounded_ = true;
    return platform::limitSocketWaits(socket_, left);
  }

  /// The result of a bounded call as FrameIO takes it: a wait cut short is ETIMEDOUT.
  [[nodiscard]] ssize_t checked(ssize_t n) const noexcept {
    if (n < 0 && deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)) errno = ETIMEDOUT;
    return n;
  }

  [[nodiscard]] bool bounded() const noexcept { return deadline_.has_value(); }

private:
  int socket_;
  std::optional<Deadline> deadline_;
  bool bounded_ = false;
};

/// The connection as frame I/O sees it: writes never raise SIGPIPE, since a library must not
/// change how the process handles signals; each call bounded by the exchange's deadline.
struct Connection {
  const FileDescriptor& fd;
  Waits& waits;
  /// Bytes read so far: none tells a reply never begun from one cut short.
  std::size_t received = 0;
  [[nodiscard]] ssize_t read(char* into, std::size_t count) noexcept {
    const ssize_t n = readOnce(into, count);
    if (n > 0) received += static_cast<std::size_t>(n);
    return n;
  }
  [[nodiscard]] ssize_t readOnce(char* into, std::size_t count) const noexcept {
    if (!waits.bounded()) return fd.read(into, count);
    for (;;) {
      if (!waits.arm()) return -1;
      const ssize_t n = ::read(fd.get(), into, count);
      if (n < 0 && errno == EINTR) continue; // bounded anew by what is left
      return waits.checked(n);
    }
  }
  [[nodiscard]] ssize_t write(const char* from, std::size_t count) const noexcept {
    if (!waits.arm()) return -1;
    return waits.checked(platform::sendNoSignal(fd.get(), from, count));
  }
  [[nodiscard]] ssize_t write(std::string_view first, std::string_view second) const noexcept {
    if (!waits.arm()) return -1;
    return waits.checked(platform::sendNoSignal(fd.get(), first, second));
  }
};

} // namespace

FileDescriptor detail::connectLocal(const std::filesystem::path& path, const std::optional<Deadline>& deadline) {
  using ClientError = UnixSocketClient::ClientError;
  // Close-on-exec: a program started while this connection is open must not share it.
  FileDescriptor fd = platform::openLocalSocket();
  if (!fd) throw ClientError("socket() failed", lastError());

  const auto address = platform::socketAddress(path);
  if (!address) throw ClientError("socket path too long");
  Waits waits(fd.get(), deadline);
  if (!waits.arm() ||
      waits.checked(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address)) != 0)
    throw ClientError("connect failed", lastError());
  platform::suppressSigpipe(fd.get());
  return fd;
}

UnixSocketClient::ClientError::ClientError(std::string message, std::error_code reason)
    : std::runtime_error("ipc-client: " + message + (reason ? ": " + reason.message() : std::string())),
      message_(std::move(message)), code_(reason) {}

UnixSocketClient::UnixSocketClient(const std::filesystem::path& path) : fd_(detail::connectLocal(path, std::nullopt)) {}

UnixSocketClient::UnixSocketClient(const std::filesystem::path& path, Deadline deadline)
    : fd_(detail::connectLocal(path, deadline)) {}

std::string UnixSocketClient::roundTrip(std::string_view message) { return exchange(message, std::nullopt); }

std::string UnixSocketClient::roundTrip(std::string_view message, Deadline deadline) {
  return exchange(message, deadline);
}

std::string UnixSocketClient::exchange(std::string_view message, const std::optional<Deadline>& deadline) {
  // Prefix and body gathered into one write, so that the application wakes once for the whole
  // frame and the body is not copied behind its prefix.
  const auto prefix = NativeMessagingCodec::prefixFor(message.size());
  if (!prefix) throw NativeMessagingCodec::CodecError::messageTooLarge(static_cast<std::int64_t>(message.size()));
  // Whoever can put a socket at the path gets the message otherwise: a listener of another
  // user gets no byte of it.
  const auto listener = platform::peerUserID(fd_.get());
  if (!listener) throw ClientError("cannot learn the listener's user", lastError());
  if (*listener != ::geteuid())
    throw ClientError("listener belongs to another user (uid " + std::to_string(*listener) + ")");
  Waits waits(fd_.get(), deadline);
  Connection connection{fd_, waits};
  if (!FrameIO::writeAll(connection, {prefix->data(), prefix->size()}, message))
    throw ClientError("write failed", lastError());
  // Reads of up to 1 MiB straight into the reply, which grows with the bytes that arrive: a
  // large reply takes a few reads and one allocation rather than a read per 64 KiB.
  auto reply = FrameIO::readFrame(connection, replyChunk);
  if (!reply) {
    if (deadline && errno == ETIMEDOUT) throw ClientError("no reply before the deadline", lastError());
    // An application that closes instead of answering (a failed handler) differs from one
    // whose reply was cut short.
    if (connection.received == 0) throw ClientError("connection closed before a reply", lastError());
    throw ClientError("connection closed mid-frame", lastError());
  }
  return std::move(*reply);
}

} // namespace kesto::ipc
