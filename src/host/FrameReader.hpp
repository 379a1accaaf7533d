#pragma once

#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <sys/types.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

namespace kesto::host {

/// A frame body that takes memory as its bytes arrive, never ahead of them. A large body is
/// laid out whole at once as address space only (pages are backed as they are written), so it
/// never moves or grows and its memory is one copy of its bytes; a small one, or one whose
/// address space the system refuses, grows through realloc.
class Body {
public:
  [[nodiscard]] std::string_view view() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  /// Makes room for at least `more` bytes after the current ones, never beyond `limit` in all.
  /// Throws std::bad_alloc when the memory cannot be had.
  char* prepare(std::size_t more, std::size_t limit);
  void commit(std::size_t count) noexcept { size_ += count; }

private:
  /// Gives the storage back the way it was obtained: a mapping of `mappedSize` bytes, or
  /// malloc's when that is 0.
  struct Release {
    std::size_t mappedSize; // value-initialized to 0 with the pointer
    void operator()(char* data) const noexcept;
  };
  std::unique_ptr<char, Release> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Where frames are read from: read(into, count) as read(2) does it, returning the byte count,
/// 0 at the end of input or -1 on failure (an ipc::FileDescriptor; the fuzzer's bytes in memory).
template <class Input>
concept FrameInput = requires(Input& input, char* into, std::size_t count) {
  { input.read(into, count) } -> std::convertible_to<ssize_t>;
};

namespace detail {

/// Reads exactly `count` bytes; false when input ends or fails first.
template <FrameInput Input> bool readExactly(Input& input, char* into, std::size_t count) {
  while (count > 0) {
    const ssize_t n = input.read(into, count);
    if (n <= 0) return false;
    into += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace detail

/// The next frame's body from `input`, or nothing when no whole frame can be read (end of
/// input, a read failure, a short prefix, a body cut short, or a length of 0). Never reads
/// past the end of the frame it returns.
template <FrameInput Input> [[nodiscard]] std::optional<Body> readFrame(Input& input) {
  using ipc::NativeMessagingCodec::decodeLength;
  using ipc::NativeMessagingCodec::prefixSize;
  char prefix[prefixSize];
  if (!detail::readExactly(input, prefix, sizeof prefix)) return std::nullopt;
  const auto length = static_cast<std::size_t>(decodeLength({prefix, sizeof prefix}));
  if (length == 0) return std::nullopt;
  Body body;
  try {
    // Memory follows the bytes that arrive, never the announced length; each read asks for
    // no more than the bytes still missing, so the next frame stays unread.
    while (body.size() < length) {
      const std::size_t want = std::min<std::size_t>(length - body.size(), 1 << 20);
      char* into = body.prepare(want, length);
      const ssize_t n = input.read(into, want);
      if (n <= 0) return std::nullopt;
      body.commit(static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt; // a body that cannot be held cannot be relayed; end as at a cut-short body
  }
  return body;
}

} // namespace kesto::host
