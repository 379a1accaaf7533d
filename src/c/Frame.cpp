// The C interface to the frame codec.

#include "Errors.hpp"

#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <cstring>
#include <string>
#include <string_view>

namespace NativeMessagingCodec = kesto::ipc::NativeMessagingCodec;
using namespace kesto::capi;

extern "C" {

kesto_status kesto_frame_prefix(size_t body_size, uint8_t prefix[KESTO_PREFIX_SIZE], kesto_error** error) {
  if (!prefix) return fail(error, KESTO_INVALID_ARGUMENT, "prefix is required");
  // Named here, in the codec's words, with the size as given: the codec's count is signed.
  if (body_size > KESTO_MAX_OUTGOING_SIZE)
    return fail(error, KESTO_MESSAGE_TOO_LARGE, "messageTooLarge(" + std::to_string(body_size) + ")");
  try {
    const auto bytes = NativeMessagingCodec::encodePrefix(body_size);
    std::memcpy(prefix, bytes.data(), bytes.size());
    return succeed(error);
  } catch (...) {
    return caught(error);
  }
}

kesto_status kesto_frame_length(const void* header, size_t size, uint32_t* length, kesto_error** error) {
  if ((!header && size > 0) || !length) return fail(error, KESTO_INVALID_ARGUMENT, "header and length are required");
  try {
    *length = static_cast<uint32_t>(
        NativeMessagingCodec::decodeLength(std::string_view(static_cast<const char*>(header), header ? size : 0)));
    return succeed(error);
  } catch (...) {
    return caught(error);
  }
}

} // extern "C"
