#include "Connection.hpp"

#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kesto::conformance {

namespace {

using ipc::FileDescriptor;

/// The path field holds at most 104 bytes with the NUL on every platform the system runs on.
constexpr std::size_t maxPathBytes = 104;
constexpr std::size_t readChunk = 65536;
/// Bytes read from one connection per turn of the loop, so that a fast sender cannot starve
/// the others.
constexpr std::size_t readPerTurn = 1024 * 1024;

[[noreturn]] void throwConnectError(int error) { throw Connection::ConnectError(std::strerror(error), error); }

FileDescriptor nonBlockingSocket() {
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) throwConnectError(errno);
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) throwConnectError(errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) throwConnectError(errno);
  return fd;
}

int millisecondsUntil(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

} // namespace

Connection Connection::open(const std::filesystem::path& path, Deadline deadline) {
  const std::string& native = path.native();
  sockaddr_un address{};
  if (native.size() + 1 > maxPathBytes || native.size() + 1 > sizeof address.sun_path)
    throw ConnectError("socket path too long");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);

  for (;;) {
    FileDescriptor fd = nonBlockingSocket();
    if (::connect(fd.get(), raw, sizeof address) == 0) return Connection(std::move(fd));
    const int error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      pollfd entry{fd.get(), POLLOUT, 0};
      for (;;) {
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        if (ready > 0) break;
        if (ready == 0 && Clock::now() >= deadline) throw ConnectError("no connection within the time limit");
        if (ready < 0 && errno != EINTR) throwConnectError(errno);
      }
      int result = 0;
      socklen_t size = sizeof result;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &result, &size) != 0) throwConnectError(errno);
      if (result != 0) throwConnectError(result);
      return Connection(std::move(fd));
    }
    // Linux refuses a non-blocking connect with EAGAIN while the listener's backlog is full:
    // the application is busy accepting, so try again until the deadline.
    if (error != EAGAIN) throwConnectError(error);
    if (Clock::now() >= deadline) throw ConnectError("no connection within the time limit (the backlog stayed full)");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Connection::queue(std::string_view bytes) {
  if (outStart_ == out_.size()) {
    out_.clear();
    outStart_ = 0;
  }
  out_.append(bytes);
}

void Connection::queueFrame(std::string_view body) {
  // Beyond what the application may send back (1 MiB): requests must reach past that.
  const auto prefix = ipc::NativeMessagingCodec::prefixFor(body.size(), ipc::NativeMessagingCodec::maxLength);
  if (!prefix) throw std::length_error("a frame cannot announce " + std::to_string(body.size()) + " bytes");
  queue(std::string_view(prefix->data(), prefix->size()));
  queue(body);
}

bool Connection::frameWaiting() const noexcept {
  const std::size_t available = in_.size() - inStart_;
  if (available < ipc::NativeMessagingCodec::prefixSize) return false;
  const auto length =
      static_cast<std::uint64_t>(ipc::NativeMessagingCodec::decodeLength(std::string_view(in_).substr(inStart_)));
  return length <= readLimit && available >= length + ipc::NativeMessagingCodec::prefixSize;
}

std::optional<Frame> Connection::takeFrame() {
  if (!frameWaiting()) return std::nullopt;
  Frame frame;
  frame.length =
      static_cast<std::uint32_t>(ipc::NativeMessagingCodec::decodeLength(std::string_view(in_).substr(inStart_)));
  frame.body = in_.substr(inStart_ + ipc::NativeMessagingCodec::prefixSize, frame.length);
  inStart_ += ipc::NativeMessagingCodec::prefixSize + frame.length;
  if (inStart_ == in_.size()) {
    in_.clear();
    inStart_ = 0;
  } else if (inStart_ > readChunk && inStart_ * 2 > in_.size()) {
    in_.erase(0, inStart_);
    inStart_ = 0;
  }
  return frame;
}

Connection::End Connection::end() const noexcept {
  const std::size_t available = in_.size() - inStart_;
  if (available >= ipc::NativeMessagingCodec::prefixSize &&
      static_cast<std::uint64_t>(ipc::NativeMessagingCodec::decodeLength(std::string_view(in_).substr(inStart_))) >
          readLimit)
    return End::tooLarge;
  if (!readEnded_ || frameWaiting()) return End::open;
  return available == 0 ? End::clean : End::midFrame;
}

void Connection::shutdownWrite() noexcept {
  if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

void Connection::readSome() {
  for (std::size_t taken = 0; taken < readPerTurn;) {
    const std::size_t before = in_.size();
    in_.resize(before + readChunk);
    const ssize_t n = ::read(fd_.get(), in_.data() + before, readChunk);
    in_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      if (end() == End::tooLarge) {
        announced_ =
            static_cast<std::uint32_t>(ipc::NativeMessagingCodec::decodeLength(std::string_view(in_).substr(inStart_)));
        readEnded_ = true; // a frame that is not read whole: the stream is useless from here
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The end of the stream, or a reset: either way the peer has closed.
    readEnded_ = true;
    return;
  }
}

void Connection::writeSome() {
  while (unsent() > 0) {
    const ssize_t n = ::write(fd_.get(), out_.data() + outStart_, unsent());
    if (n > 0) {
      outStart_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The peer no longer reads (EPIPE, a reset): what it sent before may still be read.
    writeEnded_ = true;
    return;
  }
  out_.clear();
  outStart_ = 0;
}

void Connection::service(short revents) {
  if (wantsWrite() && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) writeSome();
  if (wantsRead() && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) readSome();
}

std::optional<Frame> Connection::nextFrame(Deadline deadline) {
  Connection* const self = this;
  (void)pumpUntil({&self, 1}, deadline, [this] { return frameWaiting() || end() != End::open; });
  return takeFrame();
}

void Connection::flush(Deadline deadline) {
  Connection* const self = this;
  (void)pumpUntil({&self, 1}, deadline, [this] { return unsent() == 0 || writeEnded_; });
}

void Connection::waitForEnd(Deadline deadline) {
  Connection* const self = this;
  (void)pumpUntil({&self, 1}, deadline, [this] { return (unsent() == 0 || writeEnded_) && !wantsRead(); });
}

bool Connection::pumpUntil(std::span<Connection* const> connections, Deadline deadline,
                           const std::function<bool()>& done) {
  std::vector<pollfd> entries;
  std::vector<Connection*> owners;
  for (;;) {
    if (done()) return true;
    entries.clear();
    owners.clear();
    for (Connection* c : connections) {
      const short events = static_cast<short>((c->wantsRead() ? POLLIN : 0) | (c->wantsWrite() ? POLLOUT : 0));
      if (events == 0) continue;
      entries.push_back({c->fd_.get(), events, 0});
      owners.push_back(c);
    }
    if (entries.empty() || Clock::now() >= deadline) return done();
    const int ready = ::poll(entries.data(), static_cast<nfds_t>(entries.size()), millisecondsUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].revents != 0) owners[i]->service(entries[i].revents);
  }
}

} // namespace kesto::conformance
