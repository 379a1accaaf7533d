#pragma once

#include <kesto/ipc/FileDescriptor.hpp>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace kesto::host {

/// A frame body that grows with the bytes that arrive. Growing through realloc lets large
/// blocks be remapped rather than copied, so a 64 MiB body peaks near 64 MiB, not 96 or 128.
class Body {
public:
  [[nodiscard]] std::string_view view() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  /// Makes room for at least `more` bytes after the current ones, never beyond `limit` in all.
  char* prepare(std::size_t more, std::size_t limit);
  void commit(std::size_t count) noexcept { size_ += count; }

private:
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// The next frame's body from `input`, or nothing when no whole frame can be read (end of
/// input, a read failure, a short prefix, a body cut short, or a length of 0). Never reads
/// past the end of the frame it returns.
[[nodiscard]] std::optional<Body> readFrame(const ipc::FileDescriptor& input);

} // namespace kesto::host
