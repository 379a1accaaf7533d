// The host's frame reading: any bytes on standard input, arriving in any pieces. The host reads
// frames until one cannot be read whole; the frames it returns must be exactly those of a
// reference decoder, and each read must stop exactly at the end of its frame, so that the
// next frame is never eaten and input after the last frame is left unread.
//
// The input is the stream itself. A writer thread feeds it through a pipe in chunks of sizes
// drawn from a generator seeded by the input, and hands over the next chunk only once the
// reader is inside readFrame() and has taken every byte so far, so that every read sees the
// same chunk boundaries.

#include "FuzzSupport.hpp"

#include "host/FrameReader.hpp"

#include <kesto/ipc/FileDescriptor.hpp>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

using kesto::ipc::FileDescriptor;
using namespace kesto::fuzz;

namespace {

/// Bytes in the pipe not yet read.
std::size_t pending(const FileDescriptor& pipe) {
  int count = 0;
  if (::ioctl(pipe.get(), FIONREAD, &count) != 0) fail("FIONREAD");
  return static_cast<std::size_t>(count);
}

/// Feeds the stream to the reader chunk by chunk; see above.
class Feeder {
public:
  static constexpr std::size_t largestChunk = 4096;

  Feeder(std::string_view stream, Chunker chunks) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
    readEnd_ = FileDescriptor(ends[0]);
    writeEnd_ = FileDescriptor(ends[1]);
    // One page: the pipe then reports room for writing only once the reader has taken every
    // byte, so the writer sleeps in poll() rather than spinning until the pipe is empty.
    if (::fcntl(writeEnd_.get(), F_SETPIPE_SZ, static_cast<int>(largestChunk)) < 0) fail("F_SETPIPE_SZ");
    writer_ = std::thread([this, stream, chunks]() mutable { feed(stream, chunks); });
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    flow_.notify_one();
    readEnd_.close(); // wakes a writer waiting in poll() for a reader that has stopped
    writer_.join();
  }

  [[nodiscard]] const FileDescriptor& input() const noexcept { return readEnd_; }

  /// Lets chunks flow while the reader is inside readFrame().
  void enter() {
    {
      const std::lock_guard lock(mutex_);
      inside_ = true;
    }
    flow_.notify_one();
  }

  /// Stops the flow and returns how many bytes the reader has taken so far.
  std::size_t leave() {
    const std::lock_guard lock(mutex_);
    inside_ = false;
    return written_ - pending(readEnd_);
  }

private:
  void feed(std::string_view stream, Chunker chunks) {
    while (!stream.empty()) {
      pollfd room{writeEnd_.get(), POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) fail("poll");
      std::unique_lock lock(mutex_);
      flow_.wait(lock, [this] { return inside_ || done_; });
      if (done_) return;
      if (pending(readEnd_) != 0) continue; // woken by something else than an empty pipe
      // Half the chunks are a few bytes, to cut prefixes and bodies anywhere; the others are
      // large, so that a handover per byte does not make every input slow.
      const std::size_t size = chunks.next() % 2 == 0 ? 1 + chunks.next() % 7 : chunks.next();
      const std::size_t count = std::min({size, stream.size(), largestChunk});
      if (writeEnd_.write(stream.data(), count) != static_cast<ssize_t>(count)) fail("write to the pipe");
      written_ += count;
      stream.remove_prefix(count);
    }
    writeEnd_.close(); // the end of input
  }

  FileDescriptor readEnd_, writeEnd_;
  std::mutex mutex_;
  std::condition_variable flow_;
  bool inside_ = false;
  bool done_ = false;
  std::size_t written_ = 0;
  std::thread writer_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const Chunker chunks(stream, Feeder::largestChunk);

  const auto expected = referenceFrames(stream, true);
  // Where reading stops for good: past a prefix of 0, else at the end of input.
  const std::size_t last = expected.empty() ? 0 : expected.back().end;
  std::uint32_t next = 0;
  if (size - last >= 4) std::memcpy(&next, data + last, 4);
  const std::size_t stop = size - last >= 4 && next == 0 ? last + 4 : size;

  Feeder feeder(stream, chunks);
  for (std::size_t served = 0;; ++served) {
    feeder.enter();
    const auto body = kesto::host::readFrame(feeder.input());
    const std::size_t taken = feeder.leave();
    if (!body) {
      if (served != expected.size()) fail("reading ended before the last whole frame");
      if (taken != stop) fail("reading ended at the wrong place");
      break;
    }
    if (served == expected.size() || body->view() != expected[served].body) fail("a frame the reference does not find");
    if (taken != expected[served].end) fail("a frame read stopped elsewhere than at its end");
  }
  return 0;
}
