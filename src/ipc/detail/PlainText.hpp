#pragma once

// Where the plain run of a JSON string ends: the bytes that need no more than copying, as
// opposed to a quote, a backslash, a control character or the start of a multi-byte
// sequence. The head reader passes over such runs and the text writer copies them; a large
// body is mostly one long run.

#include <cstdint>
#include <cstring>

namespace kesto::ipc::detail {

/// Whether the byte needs a look: a quote, a backslash, a control character or not ASCII.
constexpr bool needsLook(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

/// The same question for the eight bytes at `at`, any of them. Byte-wise "less than" by the
/// borrow trick: exact for the question "any byte?".
inline bool anyNeedsLook8(const unsigned char* at) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t high = 0x8080808080808080u;
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  const std::uint64_t quote = word ^ (ones * '"');
  const std::uint64_t backslash = word ^ (ones * '\\');
  const std::uint64_t flagged =
      ((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
  return ((flagged | word) & high) != 0;
}

/// The same for 64 bytes, with one branch, in the compiler's portable vectors (SSE2 on x86-64,
/// NEON on arm64). Taken as signed, a byte that is not ASCII is negative, so one "less than
/// 0x20" finds it and the control characters alike.
inline bool anyNeedsLook64(const unsigned char* at) noexcept {
  using Bytes = signed char __attribute__((vector_size(16)));
  Bytes any{};
  for (int i = 0; i < 64; i += 16) {
    Bytes v;
    std::memcpy(&v, at + i, sizeof v);
    any |= (v < 0x20) | (v == '"') | (v == '\\');
  }
  std::uint64_t halves[2];
  std::memcpy(halves, &any, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

/// The first byte from `p` on that needs a look, or `end`. Short strings, the common case in
/// small envelopes, end within the first eight bytes, so the blocks are tried only after a
/// clean word (docs/performance.md, finding 16).
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) noexcept {
  if (end - p >= 8 && !anyNeedsLook8(p)) {
    p += 8;
    while (end - p >= 64 && !anyNeedsLook64(p))
      p += 64;
    while (end - p >= 8 && !anyNeedsLook8(p))
      p += 8;
  }
  while (p != end && !needsLook(*p))
    ++p;
  return p;
}

} // namespace kesto::ipc::detail
