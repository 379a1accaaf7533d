#pragma once

#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// Blocking transfers of whole byte counts and whole frames, on anything that reads and writes
/// as read(2) and write(2) do: a FileDescriptor, a socket written without SIGPIPE, bytes in
/// memory. Limits on the size of a frame are the caller's.
///
/// Failure is a returned value, as in the system calls underneath, never an exception of this
/// header's own (a buffer may still throw std::bad_alloc): a transfer that cannot complete
/// returns false (or nothing), with errno 0 when the stream ended first, else with errno as the
/// failing call left it.
namespace kesto::ipc::FrameIO {

/// The most a body read asks for at a time unless told otherwise: a peer that announces a
/// large body and sends little costs no more than this.
inline constexpr std::size_t defaultChunk = 65536;

/// The read size for readers that hold large bodies anyway (the host, the client, the server):
/// a large body comes in few calls.
inline constexpr std::size_t largeChunk = 1048576;

/// read(into, count): the byte count, 0 at the end of the stream, or -1 with errno set.
template <class Input>
concept ByteInput = requires(Input& input, char* into, std::size_t count) {
  { input.read(into, count) } -> std::convertible_to<ssize_t>;
};

/// write(from, count): the byte count, or -1 with errno set.
template <class Output>
concept ByteOutput = requires(Output& output, const char* from, std::size_t count) {
  { output.write(from, count) } -> std::convertible_to<ssize_t>;
};

/// write(first, second): the bytes of `first` followed by those of `second` in one call, as
/// writev(2) writes them; the byte count, or -1 with errno set.
template <class Output>
concept GatherOutput = requires(Output& output, std::string_view first, std::string_view second) {
  { output.write(first, second) } -> std::convertible_to<ssize_t>;
};

/// Where a body is gathered as its bytes arrive: prepare(more, limit) gives room for at least
/// `more` bytes after the size() held, never beyond `limit` in all; commit(count) takes in
/// `count` of them.
template <class Buffer>
concept BodyBuffer = requires(Buffer& buffer, std::size_t count) {
  { buffer.prepare(count, count) } -> std::same_as<char*>;
  buffer.commit(count);
  { buffer.size() } -> std::convertible_to<std::size_t>;
};

/// A string as a BodyBuffer: it grows with the bytes that arrive, never ahead of them.
class StringBody {
public:
  char* prepare(std::size_t more, std::size_t) {
    text_.resize(size_ + more);
    return text_.data() + size_;
  }
  void commit(std::size_t count) noexcept { size_ += count; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::string take() && {
    text_.resize(size_);
    return std::move(text_);
  }

private:
  std::string text_;
  std::size_t size_ = 0;
};

namespace detail {
/// A transfer's result once a call moved nothing (`n` 0 or -1): always false, with errno set to 0
/// when the stream ended, so that the caller tells the end from a failure.
inline bool stoppedShort(ssize_t n) noexcept {
  if (n == 0) errno = 0;
  return false;
}
} // namespace detail

/// Reads exactly `count` bytes into `into`.
template <ByteInput Input> [[nodiscard]] bool readExactly(Input& input, char* into, std::size_t count) {
  while (count > 0) {
    const ssize_t n = input.read(into, count);
    if (n <= 0) return detail::stoppedShort(n);
    into += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

/// Writes all of `data`.
template <ByteOutput Output> [[nodiscard]] bool writeAll(Output& output, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = output.write(data.data(), data.size());
    if (n <= 0) return detail::stoppedShort(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Writes all of `first` and then all of `second`, each call offering all that is left of
/// both: a frame's prefix and body go out together without the body being copied behind it.
template <GatherOutput Output>
[[nodiscard]] bool writeAll(Output& output, std::string_view first, std::string_view second) {
  while (!first.empty() || !second.empty()) {
    const ssize_t n = output.write(first, second);
    if (n <= 0) return detail::stoppedShort(n);
    const std::size_t ofFirst = std::min(static_cast<std::size_t>(n), first.size());
    first.remove_prefix(ofFirst);
    second.remove_prefix(static_cast<std::size_t>(n) - ofFirst);
  }
  return true;
}

/// The body length that the next frame's prefix announces (0 to 4294967295).
template <ByteInput Input> [[nodiscard]] std::optional<std::int64_t> readLength(Input& input) {
  char prefix[NativeMessagingCodec::prefixSize];
  if (!readExactly(input, prefix, sizeof prefix)) return std::nullopt;
  return NativeMessagingCodec::decodeLength({prefix, sizeof prefix});
}

/// Reads a body of `length` bytes into `body`. Each read asks for at most `chunk` bytes and
/// never for more than are missing, so memory follows the bytes that arrive rather than the
/// length announced (a peer announcing 4 GiB and sending 10 bytes costs one chunk), and
/// nothing after the body is read.
template <ByteInput Input, BodyBuffer Buffer>
[[nodiscard]] bool readBody(Input& input, Buffer& body, std::size_t length, std::size_t chunk = defaultChunk) {
  while (body.size() < length) {
    const std::size_t want = std::min(length - body.size(), chunk);
    char* into = body.prepare(want, length);
    const ssize_t n = input.read(into, want);
    if (n <= 0) return detail::stoppedShort(n);
    body.commit(static_cast<std::size_t>(n));
  }
  return true;
}

/// A body of `length` bytes as a string, read as readBody() reads it.
template <ByteInput Input>
[[nodiscard]] std::optional<std::string> readBody(Input& input, std::size_t length, std::size_t chunk = defaultChunk) {
  StringBody body;
  if (!readBody(input, body, length, chunk)) return std::nullopt;
  return std::move(body).take();
}

/// The next frame's body, whatever the length its prefix announces, read as readBody() reads
/// it in reads of at most `chunk` bytes.
template <ByteInput Input>
[[nodiscard]] std::optional<std::string> readFrame(Input& input, std::size_t chunk = defaultChunk) {
  const auto length = readLength(input);
  if (!length) return std::nullopt;
  return readBody(input, static_cast<std::size_t>(*length), chunk);
}

/// Writes `body` as one frame, the prefix and the body as two writes so that the body is never
/// copied. A body longer than `limit` (or than a prefix can announce) is not written at all:
/// false with errno EMSGSIZE. The limit defaults to maxLength, not to the codec's
/// maxOutgoingSize: frame I/O carries frames both ways, and only a host's reply to the browser
/// is held to 1 MiB.
template <ByteOutput Output>
[[nodiscard]] bool writeFrame(Output& output, std::string_view body,
                              std::int64_t limit = NativeMessagingCodec::maxLength) {
  const auto prefix = NativeMessagingCodec::prefixFor(body.size(), limit);
  if (!prefix) {
    errno = EMSGSIZE;
    return false;
  }
  return writeAll(output, {prefix->data(), prefix->size()}) && writeAll(output, body);
}

} // namespace kesto::ipc::FrameIO
