#pragma once

#include <kesto/ipc/Export.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

/// The frame: a 4-byte native-order unsigned length followed by that many body bytes.
///
/// Failure: encode(), encodePrefix() and decodeLength() throw CodecError; prefixFor() returns
/// nothing instead, for writers to whom a body too large to frame is an expected outcome.
///
/// Two limits: maxOutgoingSize, what a host may send the browser, is the default of every
/// prefix made here (and of the C interface's kesto_frame_prefix); maxLength, what a prefix can
/// announce at all, is the default of FrameIO::writeFrame(), which carries frames both ways.
namespace kesto::ipc::NativeMessagingCodec {

/// The envelope's protocol version under the name it first had: the frame itself carries no
/// version.
[[deprecated("use kesto::ipc::protocolVersion (Envelope.hpp)")]] inline constexpr std::int64_t protocolVersion = 5;

/// Largest body that encode() frames (the browser's limit for a host's reply).
inline constexpr std::int64_t maxOutgoingSize = 1048576;

/// Size of the length prefix in bytes.
inline constexpr std::size_t prefixSize = 4;

/// Largest body that a prefix can announce.
inline constexpr std::int64_t maxLength = 4294967295;

/// The codec's error: messageTooLarge(byteCount) or truncatedPrefix.
class KESTO_IPC_EXPORT CodecError : public std::exception {
public:
  enum class Case { messageTooLarge, truncatedPrefix };

  [[nodiscard]] static CodecError messageTooLarge(std::int64_t byteCount);
  [[nodiscard]] static CodecError truncatedPrefix();

  [[nodiscard]] Case kind() const noexcept { return case_; }
  /// The body's byte count for messageTooLarge, 0 otherwise.
  [[nodiscard]] std::int64_t byteCount() const noexcept { return byteCount_; }
  /// The case name, with the count in parentheses for messageTooLarge: "messageTooLarge(1048577)".
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const CodecError& a, const CodecError& b) noexcept {
    return a.case_ == b.case_ && a.byteCount_ == b.byteCount_;
  }

private:
  CodecError(Case kind, std::int64_t byteCount);
  Case case_;
  std::int64_t byteCount_;
  std::string text_;
};

/// Frames a body. Throws CodecError::messageTooLarge when the body exceeds maxOutgoingSize.
[[nodiscard]] KESTO_IPC_EXPORT std::string encode(std::string_view body);

/// The length prefix alone, for writers that send prefix and body from separate buffers
/// without copying the body. Throws as encode() for a body of `bodySize` bytes.
[[nodiscard]] KESTO_IPC_EXPORT std::array<char, prefixSize> encodePrefix(std::size_t bodySize);

/// The length prefix for a body of `bodySize` bytes, or nothing when that is more than `limit`
/// (by default maxOutgoingSize, as for encode()) or than a prefix can announce. For writers
/// to whom a body too large to frame is an expected outcome rather than an error.
[[nodiscard]] KESTO_IPC_EXPORT std::optional<std::array<char, prefixSize>>
prefixFor(std::size_t bodySize, std::int64_t limit = maxOutgoingSize) noexcept;

/// Reads the body length from the first 4 bytes (0 to 4294967295); later bytes are ignored.
/// Throws CodecError::truncatedPrefix when fewer than 4 bytes are given.
[[nodiscard]] KESTO_IPC_EXPORT std::int64_t decodeLength(std::string_view header);

} // namespace kesto::ipc::NativeMessagingCodec
