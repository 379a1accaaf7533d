#pragma once

// A deadline over a blocking socket's calls, for the client's connect and exchange. Not installed.

#include <kesto/ipc/UnixSocketClient.hpp>

#include "platform/Platform.hpp"

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace kesto::ipc::detail {

/// Bounds the socket's waits by what is left of a deadline, one blocking call at a time, and
/// lifts the bound again when it ends, so that a later call without a deadline waits as long
/// as it needs. Without a deadline it does nothing.
class SocketDeadline {
public:
  SocketDeadline(int socket, const std::optional<UnixSocketClient::Deadline>& deadline) noexcept
      : socket_(socket), deadline_(deadline) {}
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  ~SocketDeadline() {
    if (limited_) platform::unlimitSocketWaits(socket_);
  }

  /// Bounds the next blocking call by the time left. False with errno ETIMEDOUT when none is.
  [[nodiscard]] bool limitNextCall() noexcept {
    if (!deadline_) return true;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    limited_ = true;
    return platform::limitSocketWaits(socket_, left);
  }

  /// The result `n` of a bounded call as FrameIO takes it, a wait cut short as ETIMEDOUT: the
  /// system reports an expired SO_SNDTIMEO/SO_RCVTIMEO as EAGAIN, and Linux an expired connect
  /// as EINPROGRESS.
  [[nodiscard]] ssize_t expiryAsTimeout(ssize_t n) const noexcept {
    if (n < 0 && deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)) errno = ETIMEDOUT;
    return n;
  }

  [[nodiscard]] bool hasDeadline() const noexcept { return deadline_.has_value(); }

private:
  int socket_;
  std::optional<UnixSocketClient::Deadline> deadline_;
  bool limited_ = false;
};

} // namespace kesto::ipc::detail
