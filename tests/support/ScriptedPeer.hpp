#pragma once

// Test fixtures for the socket side: a temporary directory, raw frame helpers that know no
// limits, and a scripted peer that listens on a real Unix-domain socket.

#include "support/Portable.hpp"

#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace kesto::test {

/// A fresh directory below temporaryFolder(), removed with everything in it; its path is the
/// resolved one that the system names. Short, so socket paths fit.
class TempDir {
public:
  TempDir() {
    std::string pattern = (temporaryFolder() / "kesto-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Writes `content` to `path`, making the folders above it first.
inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

/// True once something accepts connections at `path`; gives up after 20 s.
inline bool waitForSocket(const std::filesystem::path& path) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      ipc::UnixSocketClient probe(path);
      probe.closeConnection();
      return true;
    } catch (const ipc::UnixSocketClient::ClientError&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return false;
}

/// The frame of `body`, whatever its size (the codec refuses bodies over 1 MiB).
inline std::string frame(std::string_view body) {
  const auto prefix = ipc::NativeMessagingCodec::prefixFor(body.size(), ipc::NativeMessagingCodec::maxLength);
  std::string out(prefix.value().data(), prefix->size());
  out.append(body);
  return out;
}

/// A descriptor that the test does not own, for frame I/O: writes to a socket never raise
/// SIGPIPE (EPIPE instead), and plain write(2) serves the rest.
struct Unowned {
  int fd;
  ssize_t read(char* into, std::size_t count) const {
    ssize_t n;
    do
      n = ::read(fd, into, count);
    while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t write(const char* from, std::size_t count) const {
    ssize_t n;
    do {
      n = ::send(fd, from, count, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) n = ::write(fd, from, count);
    } while (n < 0 && errno == EINTR);
    return n;
  }
};

/// Writes everything; false when the other end has gone (EPIPE, no signal on sockets).
inline bool writeAll(int fd, std::string_view data) {
  Unowned out{fd};
  return ipc::FrameIO::writeAll(out, data);
}

/// Exactly `count` bytes, or nothing when the stream ends first.
inline std::optional<std::string> readExactly(int fd, std::size_t count) {
  Unowned in{fd};
  std::string out(count, '\0');
  if (!ipc::FrameIO::readExactly(in, out.data(), count)) return std::nullopt;
  return out;
}

/// One frame's body, or nothing at the end of the stream.
inline std::optional<std::string> readFrame(int fd) {
  Unowned in{fd};
  return ipc::FrameIO::readFrame(in);
}

/// Everything until the end of the stream.
inline std::string readToEnd(int fd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

/// Splits a stream of frames into bodies; fails the test on a trailing partial frame.
inline std::vector<std::string> splitFrames(std::string_view stream) {
  std::vector<std::string> bodies;
  while (!stream.empty()) {
    std::uint32_t length = 0;
    if (stream.size() < 4) {
      ADD_FAILURE() << "partial prefix on the stream";
      break;
    }
    std::memcpy(&length, stream.data(), sizeof length);
    if (stream.size() - 4 < length) {
      ADD_FAILURE() << "partial body on the stream";
      break;
    }
    bodies.emplace_back(stream.substr(4, length));
    stream.remove_prefix(4 + length);
  }
  return bodies;
}

/// A Unix-domain socket at `path`, bound (the file exists) and, unless told otherwise, listening.
inline ipc::FileDescriptor bindSocket(const std::filesystem::path& path, bool listening = true) {
  ipc::FileDescriptor fd = unixStreamSocket();
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& bytes = path.native();
  if (bytes.size() >= sizeof address.sun_path) throw std::length_error("socket path too long for the test");
  std::memcpy(address.sun_path, bytes.c_str(), bytes.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::system_error(errno, std::generic_category(), "bind");
  if (listening && ::listen(fd.get(), 16) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  return fd;
}

/// A connected client socket, or a closed descriptor when nobody listens at `path`. Reads
/// give up after 30 s, so that a missing reply fails the test instead of hanging it.
inline ipc::FileDescriptor connectTo(const std::filesystem::path& path) {
  ipc::FileDescriptor fd = unixStreamSocket();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& bytes = path.native();
  if (bytes.size() >= sizeof address.sun_path) throw std::length_error("socket path too long for the test");
  std::memcpy(address.sun_path, bytes.c_str(), bytes.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  const timeval limit{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

/// A stand-in application: listens at a path and runs a script on each connection it accepts,
/// one connection after the other on its own thread.
class ScriptedPeer {
public:
  /// `connection` is the connection's number, from 0; the script owns the connection for its run.
  using Script = std::function<void(int connection, ipc::FileDescriptor& socket)>;

  ScriptedPeer(std::filesystem::path path, Script script)
      : path_(std::move(path)), listener_(bindSocket(path_)), script_(std::move(script)) {
    std::tie(stopRead_, stopWrite_) = makePipe();
    thread_ = std::thread([this] { serve(); });
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer() {
    (void)::write(stopWrite_.get(), "x", 1);
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  /// Connections accepted so far.
  [[nodiscard]] int accepted() const noexcept { return accepted_.load(); }

  /// Blocks until the scripts of `count` connections have run to their end.
  void waitFinished(int count) const {
    for (int seen = finished_.load(); seen < count; seen = finished_.load())
      finished_.wait(seen);
  }

  /// Returns once every connection made before the call has been accepted and its script has
  /// run, so that a count taken afterwards misses none still waiting in the listen queue.
  void settle() const {
    // A marker connection from a socket bound to a path of its own, which the clients under
    // test never have (they do not bind), so the peer tells it apart and closes it.
    // Connections are accepted in order.
    TempDir markerDir;
    const ipc::FileDescriptor marker = bindSocket(markerDir / "m", false);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.native().size() + 1);
    if (::connect(marker.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::system_error(errno, std::generic_category(), "marker connect");
    (void)readToEnd(marker.get());
    (void)finished_.load(); // pairs with the scripts' updates
  }

private:
  void serve() {
    for (;;) {
      pollfd watched[] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[1].revents != 0) return;
      sockaddr_un from{};
      socklen_t fromLength = sizeof from;
      ipc::FileDescriptor connection =
          acceptConnection(listener_.get(), reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (!connection) continue;
      // settle()'s marker, the one peer with a name: closed at once. An unnamed peer comes
      // with no path (Linux) or an empty one (macOS).
      if (fromLength > offsetof(sockaddr_un, sun_path) && from.sun_path[0] != '\0') continue;
      const int number = accepted_.fetch_add(1);
      script_(number, connection);
      connection.close();
      finished_.fetch_add(1);
      finished_.notify_all();
    }
  }

  std::filesystem::path path_;
  ipc::FileDescriptor listener_;
  Script script_;
  ipc::FileDescriptor stopRead_;
  ipc::FileDescriptor stopWrite_;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::thread thread_;
};

} // namespace kesto::test
