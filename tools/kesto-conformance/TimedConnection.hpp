#pragma once

#include <kesto/ipc/FileDescriptor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kesto::conformance {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

/// The moment `duration` from now.
[[nodiscard]] inline Deadline after(Clock::duration duration) { return Clock::now() + duration; }

/// One frame as it came off the socket: the announced length and the body.
struct Frame {
  std::uint32_t length = 0;
  std::string body;
};

/// A connection to the application whose every wait ends at a deadline. Non-blocking inside:
/// it reads while it writes, so that a peer answering pipelined requests never blocks us.
class TimedConnection {
public:
  /// Connecting failed; what() is the system's reason, code() its errno value (0 for a time
  /// limit or a path too long).
  class ConnectError : public std::runtime_error {
  public:
    explicit ConnectError(const std::string& reason, int code = 0) : std::runtime_error(reason), code_(code) {}
    [[nodiscard]] int code() const noexcept { return code_; }

  private:
    int code_;
  };

  /// How the stream ended, as far as it has.
  enum class End {
    open,     ///< nothing ended yet
    clean,    ///< the peer closed (end of stream or reset) at a frame boundary
    midFrame, ///< the peer closed with part of a frame sent
    tooLarge, ///< a frame announced more than `readLimit` bytes; reading stopped there
  };

  /// Connects to the socket at `path`. Throws ConnectError, also when the deadline passes.
  [[nodiscard]] static TimedConnection open(const std::filesystem::path& path, Deadline deadline);

  TimedConnection(TimedConnection&&) noexcept = default;
  TimedConnection& operator=(TimedConnection&&) noexcept = default;

  /// Bytes to write; they go out while this connection is pumped.
  void queue(std::string_view bytes);
  /// Queues `body` as one frame, whatever its size.
  void queueFrame(std::string_view body);

  /// The next whole frame received, if one is in.
  [[nodiscard]] std::optional<Frame> takeFrame();

  /// Pumps until a frame is in, the stream has ended, or the deadline passes.
  [[nodiscard]] std::optional<Frame> nextFrame(Deadline deadline);

  /// Pumps until everything queued has been written, the peer stopped reading, or the deadline
  /// passes. Frames that arrive meanwhile are kept.
  void flush(Deadline deadline);

  /// Pumps until everything queued has been written (or the peer stopped reading), and the
  /// peer has ended the stream or the deadline passes. Frames that arrive meanwhile are kept.
  void waitForEnd(Deadline deadline);

  /// Tells the peer that nothing more will be sent.
  void shutdownWrite() noexcept;
  void close() noexcept { fd_.close(); }

  /// How the stream ended so far. A frame still unread counts as received, not as an end.
  [[nodiscard]] End end() const noexcept;
  /// Bytes queued but not yet written.
  [[nodiscard]] std::size_t unsent() const noexcept { return out_.size() - outStart_; }
  /// The length that a too large frame announced.
  [[nodiscard]] std::uint32_t announced() const noexcept { return announced_; }

  /// The largest frame that is read whole; a larger one ends reading (End::tooLarge).
  static constexpr std::uint32_t readLimit = 64u * 1024 * 1024;

  /// Pumps every connection until `done()` holds, nothing can change any more, or the deadline
  /// passes. Returns `done()` at the end.
  static bool pumpUntil(std::span<TimedConnection* const> connections, Deadline deadline,
                        const std::function<bool()>& done);

private:
  explicit TimedConnection(ipc::FileDescriptor fd) noexcept : fd_(std::move(fd)) {}

  [[nodiscard]] bool wantsRead() const noexcept { return fd_.isOpen() && !readEnded_; }
  [[nodiscard]] bool wantsWrite() const noexcept { return fd_.isOpen() && !writeEnded_ && unsent() > 0; }
  void service(short revents);
  void readSome();
  void writeSome();
  [[nodiscard]] bool frameWaiting() const noexcept;

  ipc::FileDescriptor fd_;
  std::string in_;
  std::size_t inStart_ = 0;
  std::string out_;
  std::size_t outStart_ = 0;
  bool readEnded_ = false;
  bool writeEnded_ = false;
  std::uint32_t announced_ = 0;
};

} // namespace kesto::conformance
