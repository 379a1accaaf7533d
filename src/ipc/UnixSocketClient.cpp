#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include "platform/Platform.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kesto::ipc {
namespace {

/// The connection as frame I/O sees it: writes never raise SIGPIPE, since a library must not
/// change how the process handles signals.
struct Connection {
  const FileDescriptor& fd;
  [[nodiscard]] ssize_t read(char* into, std::size_t count) const noexcept { return fd.read(into, count); }
  [[nodiscard]] ssize_t write(const char* from, std::size_t count) const noexcept {
    return platform::sendNoSignal(fd.get(), from, count);
  }
};

/// errno as the reason of an error; none when it is 0 (the stream ended).
std::error_code lastError() { return errno != 0 ? std::error_code(errno, std::system_category()) : std::error_code(); }

} // namespace

UnixSocketClient::ClientError::ClientError(std::string message, std::error_code reason)
    : std::runtime_error("ipc-client: " + message + (reason ? ": " + reason.message() : std::string())),
      message_(std::move(message)), code_(reason) {}

UnixSocketClient::UnixSocketClient(const std::filesystem::path& path) {
  // Close-on-exec: a program started while this connection is open must not share it.
  FileDescriptor fd = platform::openLocalSocket();
  if (!fd) throw ClientError("socket() failed", lastError());

  const auto address = platform::socketAddress(path);
  if (!address) throw ClientError("socket path too long");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    throw ClientError("connect failed", lastError());
  platform::suppressSigpipe(fd.get());
  fd_ = std::move(fd);
}

std::string UnixSocketClient::roundTrip(std::string_view message) {
  // One buffer, one write: the application wakes once for the whole frame.
  const std::string frame = NativeMessagingCodec::encode(message);
  // Whoever can put a socket at the path gets the message otherwise: a listener of another
  // user gets no byte of it.
  const auto listener = platform::peerUserID(fd_.get());
  if (!listener) throw ClientError("cannot learn the listener's user", lastError());
  if (*listener != ::geteuid())
    throw ClientError("listener belongs to another user (uid " + std::to_string(*listener) + ")");
  Connection connection{fd_};
  if (!FrameIO::writeAll(connection, frame)) throw ClientError("write failed", lastError());
  auto reply = FrameIO::readFrame(connection);
  if (!reply) throw ClientError("connection closed mid-frame", lastError());
  return std::move(*reply);
}

} // namespace kesto::ipc
