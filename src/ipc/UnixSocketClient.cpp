#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include "detail/LocalConnect.hpp"
#include "detail/SocketDeadline.hpp"
#include "platform/Platform.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kesto::ipc {
namespace {

/// The most one read of a reply asks for.
constexpr std::size_t replyChunk = FrameIO::largeChunk;

/// errno as the reason of an error; none when it is 0 (the stream ended).
std::error_code lastError() { return errno != 0 ? std::error_code(errno, std::system_category()) : std::error_code(); }

/// The connection as frame I/O sees it: writes never raise SIGPIPE, since a library must not
/// change how the process handles signals; each call bounded by the exchange's deadline.
struct ExchangeStream {
  const FileDescriptor& fd;
  detail::SocketDeadline& deadline;
  /// Bytes read so far: none tells a reply never begun from one cut short.
  std::size_t received = 0;
  [[nodiscard]] ssize_t read(char* into, std::size_t count) noexcept {
    const ssize_t n = readOnce(into, count);
    if (n > 0) received += static_cast<std::size_t>(n);
    return n;
  }
  [[nodiscard]] ssize_t readOnce(char* into, std::size_t count) const noexcept {
    if (!deadline.hasDeadline()) return fd.read(into, count);
    for (;;) {
      if (!deadline.limitNextCall()) return -1;
      const ssize_t n = ::read(fd.get(), into, count);
      if (n < 0 && errno == EINTR) continue; // bounded anew by what is left
      return deadline.expiryAsTimeout(n);
    }
  }
  [[nodiscard]] ssize_t write(const char* from, std::size_t count) const noexcept {
    if (!deadline.limitNextCall()) return -1;
    return deadline.expiryAsTimeout(platform::sendNoSignal(fd.get(), from, count));
  }
  [[nodiscard]] ssize_t write(std::string_view first, std::string_view second) const noexcept {
    if (!deadline.limitNextCall()) return -1;
    return deadline.expiryAsTimeout(platform::sendNoSignal(fd.get(), first, second));
  }
};

} // namespace

UnixSocketClient::ClientError::ClientError(std::string message, std::error_code reason)
    : std::runtime_error("ipc-client: " + message + (reason ? ": " + reason.message() : std::string())),
      message_(std::move(message)), code_(reason) {}

UnixSocketClient::UnixSocketClient(const std::filesystem::path& path) : fd_(detail::connectLocal(path, std::nullopt)) {}

UnixSocketClient::UnixSocketClient(const std::filesystem::path& path, Deadline deadline)
    : fd_(detail::connectLocal(path, deadline)) {}

std::string UnixSocketClient::roundTrip(std::string_view message) {
  ReplyInto<FrameIO::StringBody> reply;
  exchange(message, std::nullopt, reply);
  return std::move(reply.body).take();
}

std::string UnixSocketClient::roundTrip(std::string_view message, Deadline deadline) {
  ReplyInto<FrameIO::StringBody> reply;
  exchange(message, deadline, reply);
  return std::move(reply.body).take();
}

void UnixSocketClient::roundTrip(std::string_view message, ReplyBuffer& reply) {
  exchange(message, std::nullopt, reply);
}

void UnixSocketClient::exchange(std::string_view message, const std::optional<Deadline>& deadline, ReplyBuffer& reply) {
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
  detail::SocketDeadline bound(fd_.get(), deadline);
  ExchangeStream connection{fd_, bound};
  if (!FrameIO::writeAll(connection, {prefix->data(), prefix->size()}, message))
    throw ClientError("write failed", lastError());
  // Reads of up to 1 MiB straight into the reply, which grows with the bytes that arrive: a
  // large reply takes a few reads and one allocation rather than a read per 64 KiB.
  const auto length = FrameIO::readLength(connection);
  if (!length || !FrameIO::readBody(connection, reply, static_cast<std::size_t>(*length), replyChunk)) {
    if (deadline && errno == ETIMEDOUT) throw ClientError("no reply before the deadline", lastError());
    // An application that closes instead of answering (a failed handler) differs from one
    // whose reply was cut short.
    if (connection.received == 0) throw ClientError("connection closed before a reply", lastError());
    throw ClientError("connection closed mid-frame", lastError());
  }
}

} // namespace kesto::ipc
