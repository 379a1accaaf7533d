// The host's frame reading: any bytes on standard input, arriving in any pieces. The host reads
// frames until one cannot be read whole; the frames it returns must be exactly those of a
// reference decoder, and each read must stop exactly at the end of its frame, so that the
// next frame is never eaten and input after the last frame is left unread.
//
// The input is the stream itself, read from memory as from a pipe: it arrives in chunks of
// sizes drawn from a generator seeded by the input, and a read returns at most what is left of
// the chunk that has arrived, so every run of an input sees the same short reads.

#include "FuzzSupport.hpp"

#include "host/Body.hpp"

#include <sys/types.h>

#include <algorithm>

using namespace kesto::fuzz;

namespace {

/// The stream as the reader's input: short reads at the chunk boundaries, 0 at its end.
class ChunkedInput {
public:
  static constexpr std::size_t largestChunk = 4096;

  ChunkedInput(std::string_view stream, Chunker chunks) : stream_(stream), chunks_(chunks) {}

  ssize_t read(char* into, std::size_t count) {
    if (taken_ == stream_.size()) return 0;
    if (arrived_ == 0) {
      // Half the chunks are a few bytes, to cut prefixes and bodies anywhere; the others are
      // large, as a pipe delivers them.
      const std::size_t size = chunks_.next() % 2 == 0 ? 1 + chunks_.next() % 7 : chunks_.next();
      arrived_ = std::min(size, stream_.size() - taken_);
    }
    const std::size_t n = std::min(count, arrived_);
    std::memcpy(into, stream_.data() + taken_, n);
    taken_ += n;
    arrived_ -= n;
    return static_cast<ssize_t>(n);
  }

  /// Bytes the reader has taken so far.
  [[nodiscard]] std::size_t taken() const noexcept { return taken_; }

private:
  std::string_view stream_;
  Chunker chunks_;
  std::size_t taken_ = 0;
  std::size_t arrived_ = 0; // of the current chunk, not yet read
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  withoutHugePages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const auto expected = referenceFrames(stream, true);
  // Where reading stops for good: past a prefix of 0, else at the end of input.
  const std::size_t last = expected.empty() ? 0 : expected.back().end;
  std::uint32_t next = 0;
  if (size - last >= 4) std::memcpy(&next, data + last, 4);
  const std::size_t stop = size - last >= 4 && next == 0 ? last + 4 : size;

  ChunkedInput input(stream, Chunker(stream, ChunkedInput::largestChunk));
  for (std::size_t served = 0;; ++served) {
    const auto body = kesto::host::readFrame(input);
    if (!body) {
      if (served != expected.size()) fail("reading ended before the last whole frame");
      if (input.taken() != stop) fail("reading ended at the wrong place");
      break;
    }
    if (served == expected.size() || body->view() != expected[served].body) fail("a frame the reference does not find");
    if (input.taken() != expected[served].end) fail("a frame read stopped elsewhere than at its end");
  }
  return 0;
}
