#pragma once

// The C interface: each function calls the C++ API and turns what it throws into a status and a
// kesto_error, so that no exception ever reaches a C caller. What every part of it shares.

#include <kesto/ipc.h>

#include "ipc/detail/Cancellation.hpp"

#include <string_view>

namespace kesto::capi {

/// Stores a new error in `*error` (when `error` is not NULL) and returns `status`.
kesto_status fail(kesto_error** error, kesto_status status, std::string_view message, int number = 0) noexcept;

/// The status and error for the exception in flight; called only inside a catch block. An
/// unwind that ends the thread goes on through the caller.
KESTO_CATCHES_FORCED_UNWIND kesto_status caught(kesto_error** error);

kesto_status succeed(kesto_error** error) noexcept;

/// A copy of `bytes` in memory that kesto_free frees; never NULL, also for no bytes.
char* copyOut(std::string_view bytes);

} // namespace kesto::capi
