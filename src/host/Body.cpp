#include "Body.hpp"

#include "platform/HostPlatform.hpp"
#include "platform/Platform.hpp"

#include <algorithm>
#include <new>

namespace kesto::host {
namespace {
// The least a body's buffer grows to: one read of the frame I/O's default chunk.
constexpr std::size_t smallestGrowth = ipc::FrameIO::defaultChunk;
} // namespace

void Body::Release::operator()(char* data) const noexcept {
  if (mappedSize > 0)
    platform::releaseAddressSpace(data, mappedSize);
  else
    std::free(data);
}

char* Body::prepare(std::size_t more, std::size_t limit) {
  if (size_ + more <= capacity_) return data_.get() + size_;
  if (!data_ && limit >= platform::hugePageSize) {
    if (void* reserved = platform::reserveAddressSpace(limit)) {
      // Written by the kernel and then read whole for its head: huge pages spare most of the
      // page faults of both (a 64 MiB body takes 16,384 of them otherwise).
      platform::adviseHugePages(reserved, limit);
      data_ = std::unique_ptr<char, Release>(static_cast<char*>(reserved), Release{limit});
      capacity_ = limit;
      return data_.get();
    }
  }
  const std::size_t grown = std::min(limit, std::max({size_ + more, capacity_ * 2, smallestGrowth}));
  void* moved = std::realloc(data_.get(), grown);
  if (moved == nullptr) throw std::bad_alloc();
  (void)data_.release(); // realloc has freed or kept the old block: it must not be freed again
  data_.reset(static_cast<char*>(moved));
  capacity_ = grown;
  if (grown >= platform::hugePageSize) platform::adviseHugePages(moved, grown);
  return data_.get() + size_;
}

} // namespace kesto::host
