// The C interface's errors, the library's version and kesto_free.

#include "Errors.hpp"

#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

using kesto::ipc::UnixSocketClient;
namespace NativeMessagingCodec = kesto::ipc::NativeMessagingCodec;

// Carries failures over the C boundary: caught() sorts the exception in flight into a status,
// fail() stores it with its text and number, and the accessors read it back, taking NULL as no
// error. Errors come from new and copyOut's blocks from malloc, so kesto_error_free and kesto_free
// are not interchangeable.
struct kesto_error {
  kesto_status status;
  int number;
  std::string message;
};

namespace kesto::capi {
namespace {

// Handed out when not even an error can be allocated; never freed.
kesto_error outOfMemory{KESTO_OUT_OF_MEMORY, 0, "out of memory"};

// Only these two categories hold errno values here; a number from another one would mislead, so it
// becomes 0. A ClientError without a reason also gives 0.
int errnoOf(const std::error_code& code) noexcept {
  return code.category() == std::system_category() || code.category() == std::generic_category() ? code.value() : 0;
}

} // namespace

kesto_status fail(kesto_error** error, kesto_status status, std::string_view message, int number) noexcept {
  if (error) {
    // Allocating the error or copying its text can itself throw, and this function is noexcept, so
    // the static error steps in. The returned status is still the one passed in.
    try {
      // The caller's from here on, until kesto_error_free.
      *error = std::make_unique<kesto_error>(kesto_error{status, number, std::string(message)}).release();
    } catch (...) {
      *error = &outOfMemory;
    }
  }
  return status;
}

KESTO_CATCHES_FORCED_UNWIND kesto_status caught(kesto_error** error) {
  // Rethrowing recovers the exception's type. The order of the handlers matters: filesystem_error
  // derives from system_error, and std::exception would swallow the specific types if it came
  // earlier.
  try {
    throw;
  } catch (const kesto::ipc::detail::ForcedUnwind&) {
    throw;
  } catch (const NativeMessagingCodec::CodecError& e) {
    return fail(error,
                e.kind() == NativeMessagingCodec::CodecError::Case::messageTooLarge ? KESTO_MESSAGE_TOO_LARGE
                                                                                    : KESTO_TRUNCATED_PREFIX,
                e.what());
  } catch (const UnixSocketClient::ClientError& e) {
    return fail(error, KESTO_CLIENT_ERROR, e.what(), errnoOf(e.code()));
  } catch (const std::filesystem::filesystem_error& e) {
    return fail(error, KESTO_SYSTEM_ERROR, e.what(), errnoOf(e.code()));
  } catch (const std::system_error& e) {
    return fail(error, KESTO_SYSTEM_ERROR, e.what(), errnoOf(e.code()));
  } catch (const std::bad_alloc&) {
    return fail(error, KESTO_OUT_OF_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return fail(error, KESTO_INTERNAL_ERROR, e.what());
  } catch (...) {
    return fail(error, KESTO_INTERNAL_ERROR, "unknown failure");
  }
}

kesto_status succeed(kesto_error** error) noexcept {
  if (error) *error = nullptr;
  return KESTO_OK;
}

char* copyOut(std::string_view bytes) {
  // The extra byte keeps the request above zero and holds the NUL: 5 bytes take 6, with the NUL at
  // index 5.
  auto* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (!copy) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return copy;
}

} // namespace kesto::capi

using kesto::capi::outOfMemory;

extern "C" {

int kesto_ipc_version(void) { return KESTO_IPC_VERSION; }

kesto_status kesto_error_status(const kesto_error* error) { return error ? error->status : KESTO_OK; }
const char* kesto_error_message(const kesto_error* error) { return error ? error->message.c_str() : ""; }
int kesto_error_errno(const kesto_error* error) { return error ? error->number : 0; }
void kesto_error_free(kesto_error* error) {
  // The static error was never allocated, so it is told apart by address and left alone.
  if (error != &outOfMemory) std::unique_ptr<kesto_error> owned(error);
}

void kesto_free(void* memory) { std::free(memory); }

} // extern "C"
