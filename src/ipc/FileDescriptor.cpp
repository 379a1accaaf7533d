/*
 * Closes a POSIX descriptor and reads or writes through it, repeating a call that a signal
 * interrupted.
 */
#include <kesto/ipc/FileDescriptor.hpp>

#include <cerrno>
#include <unistd.h>

namespace kesto::ipc {

void FileDescriptor::close() noexcept {
  // fd_ becomes -1 before the system call runs, so a second close() does nothing.
  if (fd_ >= 0) (void)::close(std::exchange(fd_, -1));
}

ssize_t FileDescriptor::read(void* buffer, std::size_t size) const noexcept {
  ssize_t n;
  do
    n = ::read(fd_, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t FileDescriptor::write(const void* buffer, std::size_t size) const noexcept {
  ssize_t n;
  do
    n = ::write(fd_, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

} // namespace kesto::ipc
