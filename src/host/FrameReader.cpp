#include "FrameReader.hpp"

#include "detail/Platform.hpp"

#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <algorithm>
#include <new>

namespace kesto::host {
namespace {

/// Reads exactly `count` bytes; false when input ends or fails first.
bool readExactly(const ipc::FileDescriptor& input, char* into, std::size_t count) {
  while (count > 0) {
    const ssize_t n = input.read(into, count);
    if (n <= 0) return false;
    into += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

void Body::Release::operator()(char* data) const noexcept {
  if (mappedSize > 0)
    ipc::platform::releaseAddressSpace(data, mappedSize);
  else
    std::free(data);
}

char* Body::prepare(std::size_t more, std::size_t limit) {
  if (size_ + more <= capacity_) return data_.get() + size_;
  if (!data_ && limit >= ipc::platform::hugePageSize) {
    if (void* reserved = ipc::platform::reserveAddressSpace(limit)) {
      // Written by the kernel and then read whole for its head: huge pages spare most of the
      // page faults of both (a 64 MiB body takes 16,384 of them otherwise).
      ipc::platform::adviseHugePages(reserved, limit);
      data_ = std::unique_ptr<char, Release>(static_cast<char*>(reserved), Release{limit});
      capacity_ = limit;
      return data_.get();
    }
  }
  const std::size_t grown = std::min(limit, std::max({size_ + more, capacity_ * 2, std::size_t{65536}}));
  void* moved = std::realloc(data_.get(), grown);
  if (moved == nullptr) throw std::bad_alloc();
  (void)data_.release();
  data_.reset(static_cast<char*>(moved));
  capacity_ = grown;
  if (grown >= ipc::platform::hugePageSize) ipc::platform::adviseHugePages(moved, grown);
  return data_.get() + size_;
}

std::optional<Body> readFrame(const ipc::FileDescriptor& input) {
  using ipc::NativeMessagingCodec::decodeLength;
  using ipc::NativeMessagingCodec::prefixSize;
  char prefix[prefixSize];
  if (!readExactly(input, prefix, sizeof prefix)) return std::nullopt;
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
