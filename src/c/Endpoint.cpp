// The C interface to the socket's location.

#include "Errors.hpp"

#include <kesto/ipc/IPCEndpoint.hpp>

#include <cstring>
#include <exception>
#include <new>
#include <string>

using namespace kesto::capi;

extern "C" {

// Hands the socket's path to C callers, either into their own buffer or as an allocated copy. For
// the buffer form, the length is stored before the capacity is checked, so a call with a NULL
// buffer and capacity 0 learns the size while returning KESTO_BUFFER_TOO_SMALL. That length leaves
// out the NUL: a path of 20 bytes reports 20 and needs a capacity of 21.
kesto_status kesto_endpoint_socket(char* buffer, size_t capacity, size_t* length, kesto_error** error) {
  if (!buffer && capacity > 0) return fail(error, KESTO_INVALID_ARGUMENT, "no buffer for a capacity above 0");
  try {
    const std::string path = kesto::ipc::IPCEndpoint::socket().string();
    if (length) *length = path.size();
    if (capacity < path.size() + 1)
      return fail(error, KESTO_BUFFER_TOO_SMALL,
                  "the socket's path takes " + std::to_string(path.size() + 1) + " bytes with its NUL");
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return succeed(error);
  } catch (const std::bad_alloc&) {
    return fail(error, KESTO_OUT_OF_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    // The platform reported no per-user directory for the socket.
    return fail(error, KESTO_SYSTEM_ERROR, e.what());
  }
}

// Spares the caller the sizing call; the copy is released with kesto_free. On failure `*path`
// stays NULL.
kesto_status kesto_endpoint_socket_copy(char** path, kesto_error** error) {
  if (!path) return fail(error, KESTO_INVALID_ARGUMENT, "path is required");
  *path = nullptr;
  try {
    *path = copyOut(kesto::ipc::IPCEndpoint::socket().string());
    return succeed(error);
  } catch (const std::bad_alloc&) {
    return fail(error, KESTO_OUT_OF_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return fail(error, KESTO_SYSTEM_ERROR, e.what());
  }
}

} // extern "C"
