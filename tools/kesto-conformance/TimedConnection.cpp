#include "TimedConnection.hpp"

#include "ipc/detail/LocalConnect.hpp"

#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kesto::conformance {

namespace {

using ipc::FileDescriptor;

/// The most one read asks for: as much as the frame I/O's reads.
constexpr std::size_t readChunk = ipc::FrameIO::defaultChunk;
/// Bytes read from one connection per turn of the loop, so that a fast sender cannot starve
/// the others.
constexpr std::size_t readPerTurn = 1024 * 1024;

int millisecondsUntil(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

} // namespace

TimedConnection TimedConnection::open(const std::filesystem::path& path, Deadline deadline) {
  // Connected as the library's client connects, then non-blocking: the pumps never wait in a
  // read or a write.
  FileDescriptor fd;
  try {
    fd = ipc::detail::connectLocal(path, deadline);
  } catch (const ipc::UnixSocketClient::ClientError& e) {
    if (e.timedOut()) throw ConnectError("no connection within the time limit");
    throw ConnectError(e.code() ? e.code().message() : e.message(), e.code().value());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw ConnectError(std::strerror(errno), errno);
  return TimedConnection(std::move(fd));
}

void TimedConnection::queue(std::string_view bytes) {
  if (outStart_ == out_.size()) {
    out_.clear();
    outStart_ = 0;
  }
  out_.append(bytes);
}

void TimedConnection::queueFrame(std::string_view body) {
  // Beyond what the application may send back (1 MiB): requests must reach past that.
  const auto prefix = ipc::NativeMessagingCodec::prefixFor(body.size(), ipc::NativeMessagingCodec::maxLength);
  if (!prefix) throw std::length_error("a frame cannot announce " + std::to_string(body.size()) + " bytes");
  queue(std::string_view(prefix->data(), prefix->size()));
  queue(body);
}

bool TimedConnection::frameWaiting() const noexcept {
  const std::size_t available = in_.size() - inStart_;
  if (available < ipc::NativeMessagingCodec::prefixSize) return false;
  const auto length =
      static_cast<std::uint64_t>(ipc::NativeMessagingCodec::decodeLength(std::string_view(in_).substr(inStart_)));
  return length <= readLimit && available >= length + ipc::NativeMessagingCodec::prefixSize;
}

std::optional<Frame> TimedConnection::takeFrame() {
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

TimedConnection::End TimedConnection::end() const noexcept {
  const std::size_t available = in_.size() - inStart_;
  if (available >= ipc::NativeMessagingCodec::prefixSize &&
      static_cast<std::uint64_t>(ipc::NativeMessagingCodec::decodeLength(std::string_view(in_).substr(inStart_))) >
          readLimit)
    return End::tooLarge;
  if (!readEnded_ || frameWaiting()) return End::open;
  return available == 0 ? End::clean : End::midFrame;
}

void TimedConnection::shutdownWrite() noexcept {
  if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

void TimedConnection::readSome() {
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

void TimedConnection::writeSome() {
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

void TimedConnection::service(short revents) {
  if (wantsWrite() && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) writeSome();
  if (wantsRead() && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) readSome();
}

std::optional<Frame> TimedConnection::nextFrame(Deadline deadline) {
  TimedConnection* const self = this;
  (void)pumpUntil({&self, 1}, deadline, [this] { return frameWaiting() || end() != End::open; });
  return takeFrame();
}

void TimedConnection::flush(Deadline deadline) {
  TimedConnection* const self = this;
  (void)pumpUntil({&self, 1}, deadline, [this] { return unsent() == 0 || writeEnded_; });
}

void TimedConnection::waitForEnd(Deadline deadline) {
  TimedConnection* const self = this;
  (void)pumpUntil({&self, 1}, deadline, [this] { return (unsent() == 0 || writeEnded_) && !wantsRead(); });
}

bool TimedConnection::pumpUntil(std::span<TimedConnection* const> connections, Deadline deadline,
                                const std::function<bool()>& done) {
  std::vector<pollfd> entries;
  std::vector<TimedConnection*> owners;
  for (;;) {
    if (done()) return true;
    entries.clear();
    owners.clear();
    for (TimedConnection* c : connections) {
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
