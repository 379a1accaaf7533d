#pragma once

#include <kesto/ipc/FrameIO.hpp>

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

/// The next frame's body from `input` (an ipc::FileDescriptor; the fuzzer's bytes in memory),
/// or nothing when no whole frame can be read (end of input, a read failure, a short prefix, a
/// body cut short, or a length of 0). Never reads past the end of the frame it returns.
template <ipc::FrameIO::ByteInput Input> [[nodiscard]] std::optional<Body> readFrame(Input& input) {
  const auto length = ipc::FrameIO::readLength(input);
  if (!length || *length == 0) return std::nullopt;
  Body body;
  try {
    // Reads of up to 1 MiB: a large body comes in few calls, into memory laid out once.
    if (!ipc::FrameIO::readBody(input, body, static_cast<std::size_t>(*length), ipc::FrameIO::largeChunk))
      return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt; // a body that cannot be held cannot be relayed; end as at a cut-short body
  }
  return body;
}

} // namespace kesto::host
