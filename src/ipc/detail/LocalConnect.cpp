#include "detail/LocalConnect.hpp"

#include "detail/SocketDeadline.hpp"
#include "platform/Platform.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>

namespace kesto::ipc::detail {

FileDescriptor connectLocal(const std::filesystem::path& path,
                            const std::optional<UnixSocketClient::Deadline>& deadline) {
  using ClientError = UnixSocketClient::ClientError;
  const auto reason = [] { return errno != 0 ? std::error_code(errno, std::system_category()) : std::error_code(); };
  // Close-on-exec: a program started while this connection is open must not share it.
  FileDescriptor fd = platform::openLocalSocket();
  if (!fd) throw ClientError("socket() failed", reason());

  const auto address = platform::socketAddress(path);
  if (!address) throw ClientError("socket path too long");
  SocketDeadline bound(fd.get(), deadline);
  if (!bound.limitNextCall() ||
      bound.expiryAsTimeout(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address)) != 0)
    throw ClientError("connect failed", reason());
  platform::suppressSigpipe(fd.get());
  return fd;
}

} // namespace kesto::ipc::detail
