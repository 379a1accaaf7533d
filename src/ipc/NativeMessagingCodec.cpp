#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <cstring>

namespace kesto::ipc::NativeMessagingCodec {

CodecError::CodecError(Case kind, std::int64_t byteCount)
    : case_(kind), byteCount_(byteCount),
      text_(kind == Case::messageTooLarge ? "messageTooLarge(" + std::to_string(byteCount) + ")" : "truncatedPrefix") {}

CodecError CodecError::messageTooLarge(std::int64_t byteCount) { return {Case::messageTooLarge, byteCount}; }

CodecError CodecError::truncatedPrefix() { return {Case::truncatedPrefix, 0}; }

std::array<char, prefixSize> encodePrefix(std::size_t bodySize) {
  const auto size = static_cast<std::int64_t>(bodySize);
  if (size > maxOutgoingSize) throw CodecError::messageTooLarge(size);
  // Native byte order, as the browser writes and reads it.
  const auto length = static_cast<std::uint32_t>(size);
  std::array<char, prefixSize> prefix;
  std::memcpy(prefix.data(), &length, prefixSize);
  return prefix;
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
