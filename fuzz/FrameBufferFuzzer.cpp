// The server's frame cutting: whatever the bytes and however they are chunked, the frames cut
// are exactly those of a reference decoder, in order, what is left over is the unfinished
// frame, no byte is moved inside the buffer more than twice, and the storage follows the bytes
// held rather than the lengths announced.
//
// The input is the stream, fed in chunks of at most 1, 2, 3, 7, 64 or 4096 bytes, the bound
// and the sizes drawn from the input's hash. One input in 512 (by its hash, which mutations
// cannot aim at, so that these runs, each hundreds of times as slow as the others, stay rare)
// is read instead as a list of large frames, two bytes each for a length in units of 32 bytes
// (up to 2 MiB; the bodies are generated), fed in chunks of up to 1 MiB, so that growing,
// sliding and letting go of megabytes of storage are covered too.

#include "FuzzSupport.hpp"

#include "detail/FrameBuffer.hpp"

#include <algorithm>

using kesto::ipc::detail::FrameBuffer;
using namespace kesto::fuzz;

namespace {

// Past twice the largest read, so that storage grows beyond what an empty buffer keeps.
constexpr std::size_t largeStreamLimit = 5u << 19;

/// The stream a description of large frames stands for, written into storage kept from one
/// input to the next: built afresh each time, megabytes would cost more page faults than the
/// buffer under test.
std::string_view largeFrames(std::string_view description) {
  static std::string stream;
  stream.clear();
  for (std::size_t at = 0; at + 2 <= description.size() && stream.size() < largeStreamLimit; at += 2) {
    const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<std::uint8_t>(description[at + i])}; };
    const std::uint32_t length = (byte(0) | byte(1) << 8) << 5;
    stream.append(reinterpret_cast<const char*>(&length), 4);
    stream.append(length, static_cast<char>(at));
  }
  // Past the limit the last frame is cut short: an unfinished frame at the end.
  if (stream.size() > largeStreamLimit) stream.resize(largeStreamLimit);
  return stream;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  withoutHugePages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::uint64_t hash = inputHash(input);
  const bool large = hash % 512 == 0;
  const std::string_view stream = large ? largeFrames(input) : input;
  static constexpr std::size_t smallChunks[] = {1, 2, 3, 7, 64, 4096};
  Chunker chunks(input, large ? FrameBuffer::maximumRead : smallChunks[(hash >> 8) % 6]);

  const auto expected = referenceFrames(stream, false);
  std::size_t served = 0;
  FrameBuffer buffer;
  std::string body; // one for the whole stream, its storage reused from frame to frame
  for (std::size_t at = 0; at < stream.size();) {
    auto [room, roomSize] = buffer.prepare();
    if (roomSize < std::min(stream.size() - at, FrameBuffer::minimumRead)) fail("prepare() offers too little room");
    const std::size_t count = std::min({roomSize, chunks.next(), stream.size() - at});
    std::memcpy(room, stream.data() + at, count);
    buffer.commit(count);
    at += count;
    while (buffer.nextFrame(body)) {
      if (served == expected.size() || body != expected[served].body) fail("a frame the reference does not cut");
      if (expected[served].end > at) fail("a frame cut before its last byte arrived");
      ++served;
    }
    const std::size_t completeEnd = served == 0 ? 0 : expected[served - 1].end;
    if (buffer.size() != at - completeEnd) fail("bytes held are not the unfinished frame");
    // Storage follows the bytes held, whatever length a prefix announces: a receive buffer,
    // kept up to retainedCapacity once it has grown, or a multiple of a large body's bytes.
    if (buffer.capacity() > FrameBuffer::retainedCapacity + 2 * FrameBuffer::maximumRead + 12 * buffer.size())
      fail("storage beyond what the bytes held call for");
    // A complete frame must be cut at once.
    if (served < expected.size() && expected[served].end <= at) fail("a complete frame left uncut");
  }
  if (served != expected.size()) fail("frames missing at the end of the stream");
  if (buffer.bytesMoved() > 2 * stream.size()) fail("bytes moved more than twice");
  return 0;
}
