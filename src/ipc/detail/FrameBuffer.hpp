#pragma once

#include <kesto/ipc/FrameIO.hpp>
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
/// Small frames are cut out of one receive buffer. Once minimumRead bytes of a frame whose body
/// has largeBody bytes or more are in, the rest is read straight into the string that becomes
/// its body (and the handler's message): such a frame lives once, not in the receive buffer
/// and again in the message.
///
/// Memory follows the bytes that arrive, never the length a prefix announces: a peer that
/// announces 4 GiB and sends a byte costs a receive buffer. The room a large body offers a read
/// is zeroed before the read (std::string has no uninitialised growth before C++23), so it is
/// kept to what has arrived: the memory a connection touches is at most the bytes of its
/// unfinished frame plus one read of no more than half those bytes (and 1 MiB).
class FrameBuffer {
public:
  /// Smallest room offered to a read.
  static constexpr std::size_t minimumRead = FrameIO::defaultChunk;
  /// Largest read: the most one receive asks for.
  static constexpr std::size_t maximumRead = FrameIO::largeChunk;
  /// Bodies from this size on are read into their own string once minimumRead bytes of their
  /// frame are in.
  static constexpr std::size_t largeBody = maximumRead;
  /// How much a large body's capacity grows at a time (growLarge()), from firstLargeCapacity.
  static constexpr std::size_t growth = 8;
  static constexpr std::size_t firstLargeCapacity = largeBody / growth;

  FrameBuffer() = default;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() {
    // A large body left unfinished (a peer that stalled and went), and whatever large frames
    // the connection passed on and has freed by now, go back to the system rather than stay
    // with the allocator.
    if (heldLarge_) {
      large_.reset();
      storage_.reset();
      platform::releaseFreedMemory();
    }
  }

  /// Room for the next read: at least minimumRead bytes, at most maximumRead. Inside the body
  /// of a large frame while at least minimumRead of it are still to come, so that a read never
  /// runs past the body, and then no larger than half the part of the body already in (see
  /// largeRead()); the receive buffer otherwise.
  [[nodiscard]] std::pair<char*, std::size_t> prepare() {
    if (large_ && largeLength_ - largeFilled_ >= minimumRead) {
      const std::size_t room = largeRead();
      growLarge(largeFilled_ + room);
      // Zeroes only what the last room did not cover: each byte of the body once.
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
      if (length >= largeBody && held >= minimumRead)
        beginLarge(start, held - NativeMessagingCodec::prefixSize, length);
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

  /// Bytes of storage held: the receive buffer's and a large body's capacity.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_ + (large_ ? large_->capacity() : 0); }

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
    heldLarge_ = true;
    largeLength_ = static_cast<std::size_t>(length);
    largeFilled_ = held;
    growLarge(held + largeRead()); // counts the `held` bytes copied next as moved
    large_->assign(start, held);
    consume(NativeMessagingCodec::prefixSize + held);
    // The receive buffer held nothing else, and the body will not come back to it (but for
    // its last bytes): kept, it would hold those bytes twice while the peer takes its time.
    storage_.reset();
    capacity_ = 0;
  }

  /// The room a large body offers a read: half of what is in (at least minimumRead, at most
  /// maximumRead), so that the memory a stalled peer costs is about what it sent, and large
  /// enough to take all that a socket holds once the body is well under way.
  [[nodiscard]] std::size_t largeRead() const noexcept {
    return std::min({largeLength_ - largeFilled_, maximumRead, std::max(minimumRead, largeFilled_ / 2)});
  }

  /// Makes the large body's capacity at least `needed`, never beyond the announced length.
  /// It grows eightfold, through 128 KiB, 1, 8 and 64 MiB: a 64 MiB body is copied at most at
  /// 128 KiB, 1 and 8 MiB, about 9 MiB in all, where doubling would copy 64 MiB. Only the room
  /// prepare() offers is touched, so the capacity beyond it costs address space, not memory.
  void growLarge(std::size_t needed) {
    if (large_->capacity() >= needed) return;
    std::size_t capacity = firstLargeCapacity;
    while (capacity < needed && capacity < largeLength_)
      capacity *= growth;
    capacity = std::min(capacity, largeLength_);
    large_->reserve(capacity);
    bytesMoved_ += largeFilled_;
    if (capacity >= platform::hugePageSize) platform::adviseHugePages(large_->data(), capacity);
  }

  void reset() noexcept {
    begin_ = end_ = 0;
    if (capacity_ > retainedCapacity) {
      heldLarge_ = true;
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
  bool heldLarge_ = false;           ///< a large body or receive buffer was made (and freed)
  std::size_t viewed_ = 0;           ///< prefix and body of the small frame viewFrame() gave
};

} // namespace kesto::ipc::detail
