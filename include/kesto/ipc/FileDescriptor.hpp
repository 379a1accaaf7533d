#pragma once

#include <kesto/ipc/Export.hpp>

#include <cstddef>
#include <sys/types.h>
#include <utility>

namespace kesto::ipc {

/// Owns one POSIX file descriptor: move-only, -1 means closed, closed on destruction.
/// Failure is reported as by the system calls it wraps, -1 with errno; nothing here throws.
class KESTO_IPC_EXPORT FileDescriptor {
public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool isOpen() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return isOpen(); }

  /// Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  /// Closes the descriptor once; the result of close() is ignored and never retried,
  /// since after EINTR the descriptor state is unspecified and a retry may close a reused one.
  void close() noexcept;

  /// read(2), retried on EINTR. Returns the byte count, 0 at end of stream, -1 on error.
  [[nodiscard]] ssize_t read(void* buffer, std::size_t size) const noexcept;

  /// write(2), retried on EINTR. Returns the byte count or -1 on error.
  [[nodiscard]] ssize_t write(const void* buffer, std::size_t size) const noexcept;

private:
  int fd_ = -1;
};

} // namespace kesto::ipc
