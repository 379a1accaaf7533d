#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include "detail/Platform.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kesto::ipc {
namespace {

// sun_path is 104 bytes on macOS and 108 on Linux; the smaller limit holds everywhere so
// that a path behaves the same on both.
constexpr std::size_t maxSocketPathBytes = 104;

constexpr std::size_t readChunk = 65536;

} // namespace

UnixSocketClient::ClientError::ClientError(std::string message)
    : std::runtime_error("ipc-client: " + message), message_(std::move(message)) {}

UnixSocketClient::UnixSocketClient(const std::filesystem::path& path) {
  // Close-on-exec: a program started while this connection is open must not share it.
  FileDescriptor fd = platform::openLocalSocket();
  if (!fd) throw ClientError("socket() failed");

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& bytes = path.native();
  if (bytes.size() + 1 > maxSocketPathBytes) throw ClientError("socket path too long");
  std::memcpy(address.sun_path, bytes.c_str(), bytes.size() + 1);

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw ClientError(std::string("connect failed: ") + std::strerror(errno));
  platform::suppressSigpipe(fd.get());
  fd_ = std::move(fd);
}

std::string UnixSocketClient::roundTrip(std::string_view message) {
  const std::string frame = NativeMessagingCodec::encode(message);
  // Whoever can put a socket at the path gets the message otherwise: a listener of another
  // user gets no byte of it.
  const auto listener = platform::peerUserID(fd_.get());
  if (!listener) throw ClientError("cannot learn the listener's user");
  if (*listener != ::geteuid())
    throw ClientError("listener belongs to another user (uid " + std::to_string(*listener) + ")");
  std::size_t written = 0;
  while (written < frame.size()) {
    const ssize_t n = platform::sendNoSignal(fd_.get(), frame.data() + written, frame.size() - written);
    if (n <= 0) throw ClientError("write failed");
    written += static_cast<std::size_t>(n);
  }
  const std::string prefix = readExactly(NativeMessagingCodec::prefixSize);
  return readExactly(NativeMessagingCodec::decodeLength(prefix));
}

std::string UnixSocketClient::readExactly(std::int64_t count) {
  std::string result;
  if (count <= 0) return result;
  const auto wanted = static_cast<std::size_t>(count);
  // Grow only with bytes that arrive: a peer announcing 4 GiB and sending 10 bytes costs 64 KiB.
  // Each read asks for no more than is missing, so nothing past the frame is consumed.
  while (result.size() < wanted) {
    const std::size_t want = std::min(wanted - result.size(), readChunk);
    const std::size_t held = result.size();
    result.resize(held + want);
    const ssize_t n = fd_.read(result.data() + held, want);
    if (n <= 0) throw ClientError("connection closed mid-frame");
    result.resize(held + static_cast<std::size_t>(n));
  }
  return result;
}

} // namespace kesto::ipc
