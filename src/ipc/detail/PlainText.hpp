#pragma once

// Where the plain run of a JSON string ends: the bytes that need no more than copying, as
// opposed to a quote, a backslash, a control character or the start of a multi-byte
// sequence. The head reader passes over such runs and the text writer copies them; a large
// body is mostly one long run. And which multi-byte sequences are UTF-8, for both.

#include <cstddef>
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

/// The length of the well-formed UTF-8 sequence at `at` (shortest form, no surrogate, at most
/// U+10FFFF), or 0: the sequences that both the reader and the writer take.
inline std::size_t utf8SequenceLength(const unsigned char* at, const unsigned char* end) noexcept {
  const auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
    return end - at > static_cast<std::ptrdiff_t>(i) && at[i] >= low && at[i] <= high;
  };
  const auto tail = [&](std::size_t from, std::size_t length) {
    for (std::size_t i = from; i < length; ++i)
      if (!within(i, 0x80, 0xBF)) return std::size_t{0};
    return length;
  };
  const unsigned char c = at[0];
  if (c >= 0xC2 && c <= 0xDF) return tail(1, 2);
  if (c == 0xE0) return within(1, 0xA0, 0xBF) ? tail(2, 3) : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return tail(1, 3);
  if (c == 0xED) return within(1, 0x80, 0x9F) ? tail(2, 3) : 0;
  if (c == 0xF0) return within(1, 0x90, 0xBF) ? tail(2, 4) : 0;
  if (c >= 0xF1 && c <= 0xF3) return tail(1, 4);
  if (c == 0xF4) return within(1, 0x80, 0x8F) ? tail(2, 4) : 0;
  return 0;
}

} // namespace kesto::ipc::detail
