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
#include <string_view>
#include <utility>

namespace kesto::ipc::detail {

/// The bytes of one connection not yet cut into frames. Appending grows the storage
/// geometrically and cutting a frame only moves a read offset, so every byte received is
/// copied O(1) times however the frames are chunked: a 64 MiB frame arriving in 64 KiB pieces
/// costs linear time, not quadratic.
///
/// Small frames are cut out of one receive buffer. A frame of largeBody bytes or more is read
/// straight into the string that becomes its body (and the handler's message), grown with the
/// bytes that arrive, never up front by the length its prefix announces: such a frame lives
/// once, not in the receive buffer and again in the message.
class FrameBuffer {
public:
  /// Smallest room offered to a read; the storage grows only with the bytes that arrive,
  /// never with the length a prefix announces.
  static constexpr std::size_t minimumRead = 65536;
  /// Largest read: the most one receive asks for.
  static constexpr std::size_t maximumRead = 1048576;
  /// Bodies from this size on are read into their own string.
  static constexpr std::size_t largeBody = maximumRead;
  /// How much a large body's storage grows at a time (growLarge()).
  static constexpr std::size_t growth = 8;

  /// Room for the next read: at least minimumRead bytes, at most maximumRead. Inside the body
  /// of a large frame while at least minimumRead of it are still to come, so that a read never
  /// runs past the body; the receive buffer otherwise.
  [[nodiscard]] std::pair<char*, std::size_t> prepare() {
    if (large_ && largeLength_ - largeFilled_ >= minimumRead) {
      const std::size_t room = std::min(largeLength_ - largeFilled_, maximumRead);
      growLarge(largeFilled_ + room);
      // std::string offers no uninitialised growth before C++23; the room is zeroed first.
      large_->resize(largeFilled_ + room);
      intoLarge_ = true;
      return {large_->data() + largeFilled_, room};
    }
    intoLarge_ = false;
    if (capacity_ - end_ < minimumRead) makeRoom();
    return {storage_.get() + end_, std::min(capacity_ - end_, maximumRead)};
  }

  /// Counts `count` bytes written into the room that prepare() gave.
  void commit(std::size_t count) noexcept {
    if (intoLarge_)
      largeFilled_ += count;
    else
      end_ += count;
  }

  /// Cuts the next complete frame into `body`, whose storage is reused when it is large
  /// enough; false (and `body` untouched) while the frame is incomplete.
  [[nodiscard]] bool nextFrame(std::string& body) {
    const auto frame = viewFrame();
    if (!frame) return false;
    if (large_) {
      body = std::move(*large_);
      large_.reset();
      return true;
    }
    const std::size_t length = frame->size();
    if (length >= platform::hugePageSize && body.capacity() < length) {
      // A large body is laid out whole before it is copied, so that it takes huge pages.
      std::string().swap(body);
      body.reserve(length);
      platform::adviseHugePages(body.data(), length);
    }
    body.assign(*frame);
    releaseFrame();
    return true;
  }

  /// The body of the next complete frame where it lies, or nothing while the frame is
  /// incomplete. The frame stays in the buffer, and the view valid, until releaseFrame(); the
  /// buffer must not be used otherwise meanwhile.
  [[nodiscard]] std::optional<std::string_view> viewFrame() {
    if (large_) {
      // The last bytes of a large body may have come into the receive buffer.
      const std::size_t tail = std::min(end_ - begin_, largeLength_ - largeFilled_);
      if (tail > 0) {
        large_->resize(largeFilled_);
        large_->append(storage_.get() + begin_, tail);
        largeFilled_ += tail;
        bytesMoved_ += tail;
        consume(tail);
      }
      if (largeFilled_ < largeLength_) return std::nullopt;
      large_->resize(largeLength_);
      return std::string_view(*large_);
    }
    const std::size_t held = end_ - begin_;
    if (held < NativeMessagingCodec::prefixSize) return std::nullopt;
    const auto length = static_cast<std::uint64_t>(
        NativeMessagingCodec::decodeLength({storage_.get() + begin_, NativeMessagingCodec::prefixSize}));
    const char* start = storage_.get() + begin_ + NativeMessagingCodec::prefixSize;
    // 64 bits: length + 4 cannot overflow for any 32-bit prefix.
    if (held - NativeMessagingCodec::prefixSize < length) {
      if (length >= largeBody) beginLarge(start, held - NativeMessagingCodec::prefixSize, length);
      return std::nullopt;
    }
    viewed_ = NativeMessagingCodec::prefixSize + static_cast<std::size_t>(length);
    return std::string_view(start, static_cast<std::size_t>(length));
  }

  /// Drops the frame that viewFrame() gave.
  void releaseFrame() noexcept {
    if (large_) {
      large_.reset();
      return;
    }
    consume(std::exchange(viewed_, 0));
  }

  /// Cuts the next complete frame and returns its body, or nothing while the frame is incomplete.
  [[nodiscard]] std::optional<std::string> nextFrame() {
    std::string body;
    if (!nextFrame(body)) return std::nullopt;
    return body;
  }

  /// Bytes received and not yet cut into a frame.
  [[nodiscard]] std::size_t size() const noexcept {
    return end_ - begin_ + (large_ ? NativeMessagingCodec::prefixSize + largeFilled_ : 0);
  }

  /// Bytes moved inside the buffer so far (compaction and growth); what the linear-cost
  /// promise above is about.
  [[nodiscard]] std::uint64_t bytesMoved() const noexcept { return bytesMoved_; }

  /// Storage beyond this is let go once the buffer is empty, so that one large frame does not
  /// pin its memory for the rest of a long connection.
  static constexpr std::size_t retainedCapacity = 2 * maximumRead;

private:
  void consume(std::size_t count) noexcept {
    begin_ += count;
    if (begin_ == end_) reset();
  }

  /// Starts reading a large frame's body into a string of its own, with the `held` bytes of
  /// it that the receive buffer has.
  void beginLarge(const char* start, std::size_t held, std::uint64_t length) {
    large_.emplace();
    largeLength_ = static_cast<std::size_t>(length);
    largeFilled_ = 0;
    growLarge(std::max(held, std::min(largeLength_, maximumRead)));
    large_->assign(start, held);
    largeFilled_ = held;
    bytesMoved_ += held;
    consume(NativeMessagingCodec::prefixSize + held);
  }

  /// Makes the large body's capacity at least `needed`, never beyond the announced length.
  /// It grows eightfold: a 64 MiB body is copied at 1 and 8 MiB, 9 MiB in all, where doubling
  /// would copy 63 MiB. Only the bytes that arrive are touched, so the untouched capacity
  /// costs address space, not memory.
  void growLarge(std::size_t needed) {
    if (large_->capacity() >= needed) return;
    const std::size_t capacity = std::min(largeLength_, std::max(needed, growth * large_->capacity()));
    large_->reserve(capacity);
    bytesMoved_ += largeFilled_;
    if (capacity >= platform::hugePageSize) platform::adviseHugePages(large_->data(), capacity);
  }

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
  std::optional<std::string> large_; ///< the body of a large frame, while it arrives
  std::size_t largeLength_ = 0;      ///< its length, as its prefix announced it
  std::size_t largeFilled_ = 0;      ///< its bytes received so far
  bool intoLarge_ = false;           ///< the room prepare() last gave is in large_
  std::size_t viewed_ = 0;           ///< prefix and body of the small frame viewFrame() gave
};

} // namespace kesto::ipc::detail
