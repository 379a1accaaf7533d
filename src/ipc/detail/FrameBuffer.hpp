#pragma once

#include <kesto/ipc/NativeMessagingCodec.hpp>

#include "platform/Platform.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace kesto::ipc::detail {

/// The bytes of one connection not yet cut into frames. Appending grows the storage
/// geometrically and cutting a frame only moves a read offset, so every byte received is
/// copied O(1) times however the frames are chunked: a 64 MiB frame arriving in 64 KiB pieces
/// costs linear time, not quadratic.
class FrameBuffer {
public:
  /// Smallest room offered to a read; the storage grows only with the bytes that arrive,
  /// never with the length a prefix announces.
  static constexpr std::size_t minimumRead = 65536;
  /// Largest read: the most one receive asks for.
  static constexpr std::size_t maximumRead = 1048576;

  /// Room for the next read: at least minimumRead bytes, at most maximumRead.
  [[nodiscard]] std::pair<char*, std::size_t> prepare() {
    if (capacity_ - end_ < minimumRead) makeRoom();
    return {storage_.get() + end_, std::min(capacity_ - end_, maximumRead)};
  }

  /// Counts `count` bytes written into the room that prepare() gave.
  void commit(std::size_t count) noexcept { end_ += count; }

  /// Cuts the next complete frame into `body`, whose storage is reused when it is large
  /// enough; false (and `body` untouched) while the frame is incomplete.
  [[nodiscard]] bool nextFrame(std::string& body) {
    const std::size_t held = end_ - begin_;
    if (held < NativeMessagingCodec::prefixSize) return false;
    const auto length = static_cast<std::uint64_t>(
        NativeMessagingCodec::decodeLength({storage_.get() + begin_, NativeMessagingCodec::prefixSize}));
    // 64 bits: length + 4 cannot overflow for any 32-bit prefix.
    if (held - NativeMessagingCodec::prefixSize < length) return false;
    const char* start = storage_.get() + begin_ + NativeMessagingCodec::prefixSize;
    if (length >= platform::hugePageSize && body.capacity() < length) {
      // A large body is laid out whole before it is copied, so that it takes huge pages.
      std::string().swap(body);
      body.reserve(static_cast<std::size_t>(length));
      platform::adviseHugePages(body.data(), static_cast<std::size_t>(length));
    }
    body.assign(start, static_cast<std::size_t>(length));
    begin_ += NativeMessagingCodec::prefixSize + static_cast<std::size_t>(length);
    if (begin_ == end_) reset();
    return true;
  }

  /// Cuts the next complete frame and returns its body, or nothing while the frame is incomplete.
  [[nodiscard]] std::optional<std::string> nextFrame() {
    std::string body;
    if (!nextFrame(body)) return std::nullopt;
    return body;
  }

  [[nodiscard]] std::size_t size() const noexcept { return end_ - begin_; }

  /// Bytes moved inside the buffer so far (compaction and growth); what the linear-cost
  /// promise above is about.
  [[nodiscard]] std::uint64_t bytesMoved() const noexcept { return bytesMoved_; }

  /// Storage beyond this is let go once the buffer is empty, so that one large frame does not
  /// pin its memory for the rest of a long connection.
  static constexpr std::size_t retainedCapacity = 2 * maximumRead;

private:
  void reset() noexcept {
    begin_ = end_ = 0;
    if (capacity_ > retainedCapacity) {
      storage_.reset();
      capacity_ = 0;
    }
  }

  void makeRoom() {
    const std::size_t held = end_ - begin_;
    // Sliding the held bytes to the front is paid for by the at least as many bytes already
    // consumed before them; otherwise double, which is paid for by the bytes that filled it.
    if (begin_ >= held && held + minimumRead <= capacity_) {
      std::memmove(storage_.get(), storage_.get() + begin_, held);
    } else {
      const std::size_t capacity = std::max(2 * capacity_, held + minimumRead);
      // Uninitialised, as std::make_unique_for_overwrite would give it; that one needs a newer
      // libc++ than Xcode 14's.
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (capacity >= platform::hugePageSize) platform::adviseHugePages(grown.get(), capacity);
      if (held > 0) std::memcpy(grown.get(), storage_.get() + begin_, held);
      storage_ = std::move(grown);
      capacity_ = capacity;
    }
    bytesMoved_ += held;
    begin_ = 0;
    end_ = held;
  }

  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t bytesMoved_ = 0;
};

} // namespace kesto::ipc::detail
