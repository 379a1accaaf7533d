#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kesto::ipc::NativeMessagingCodec {

CodecError::CodecError(Case kind, std::int64_t byteCount)
    : case_(kind), byteCount_(byteCount),
      text_(kind == Case::messageTooLarge ? "messageTooLarge(" + std::to_string(byteCount) + ")" : "truncatedPrefix") {}

CodecError CodecError::messageTooLarge(std::int64_t byteCount) { return {Case::messageTooLarge, byteCount}; }

CodecError CodecError::truncatedPrefix() { return {Case::truncatedPrefix, 0}; }

std::optional<std::array<char, prefixSize>> prefixFor(std::size_t bodySize, std::int64_t limit) noexcept {
  if (limit < 0 || bodySize > static_cast<std::uint64_t>(std::min(limit, maxLength))) return std::nullopt;
  // Native byte order, as the browser writes and reads it.
  const auto length = static_cast<std::uint32_t>(bodySize);
  std::array<char, prefixSize> prefix;
  std::memcpy(prefix.data(), &length, prefixSize);
  return prefix;
}

std::array<char, prefixSize> encodePrefix(std::size_t bodySize) {
  const auto prefix = prefixFor(bodySize);
  // A size beyond the count's range (only a size made up, never one of real bytes) is
  // reported as the largest count rather than wrapping round to a negative one.
  if (!prefix)
    throw CodecError::messageTooLarge(static_cast<std::int64_t>(
        std::min<std::uint64_t>(bodySize, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  return *prefix;
}

std::string encode(std::string_view body) {
  const auto prefix = encodePrefix(body.size());
  std::string frame;
  frame.reserve(prefixSize + body.size());
  frame.append(prefix.data(), prefixSize);
  frame.append(body);
  return frame;
}

std::int64_t decodeLength(std::string_view header) {
  if (header.size() < prefixSize) throw CodecError::truncatedPrefix();
  std::uint32_t length;
  std::memcpy(&length, header.data(), prefixSize);
  return static_cast<std::int64_t>(length);
}

} // namespace kesto::ipc::NativeMessagingCodec
