#pragma once

// What the frame fuzzers share: a reference frame decoder written as plainly as possible, and
// a chunking of the stream that is random but fixed for each input, so a finding reproduces.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace kesto::fuzz {

/// A frame found by the reference decoder: its body (in the stream) and the offset just past it.
struct ReferenceFrame {
  std::string_view body;
  std::size_t end;
};

/// The complete frames at the start of `stream`, in order. With `zeroEnds`, a frame of length 0
/// ends the stream (the host's rule); otherwise it is an empty frame (the server's).
inline std::vector<ReferenceFrame> referenceFrames(std::string_view stream, bool zeroEnds) {
  std::vector<ReferenceFrame> frames;
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, stream.data() + at, 4);
    if (length == 0 && zeroEnds) break;
    if (stream.size() - at - 4 < length) break;
    frames.push_back({stream.substr(at + 4, length), at + 4 + length});
    at += 4 + std::size_t{length};
  }
  return frames;
}

/// FNV-1a of the input: a seed that a finding reproduces with.
inline std::uint64_t inputHash(std::string_view input) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : input)
    hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  return hash;
}

/// Chunk sizes drawn from a generator seeded by the input's own bytes.
class Chunker {
public:
  Chunker(std::string_view input, std::size_t largest)
      : state_(inputHash(input)), largest_(largest == 0 ? 1 : largest) {}

  /// The next chunk's size, 1 to `largest`.
  std::size_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return 1 + static_cast<std::size_t>((state_ >> 33) % largest_);
  }

private:
  std::uint64_t state_;
  std::size_t largest_;
};

/// Turns transparent huge pages off for the fuzzer's process. The code under test advises them
/// for large bodies, and each input that announces one would otherwise have the kernel clear a
/// whole 2 MiB page for its first bytes: most of the time of a run, for advice that changes
/// nothing the fuzzer checks.
inline void withoutHugePages() {
#ifdef __linux__
  (void)::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
#endif
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

} // namespace kesto::fuzz
