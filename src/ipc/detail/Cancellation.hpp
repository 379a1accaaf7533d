#pragma once

// Threads ended from outside the library's control: a thread cancelled, or ended by its runtime
// (pthread_exit, an interpreter that finalizes), unwinds through the library's frames.

#include <pthread.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

/// For a function that catches ForcedUnwind: the unwind carries no C++ object, so the handler's
/// reference is bound to null, which the undefined-behaviour sanitizer would report.
#define KESTO_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace kesto::ipc::detail {

#if defined(__GLIBCXX__)
/// What glibc unwinds a cancelled or exiting thread with. A catch block that meets it must
/// rethrow it: one that ends without doing so aborts the process ("exception not rethrown").
using ForcedUnwind = abi::__forced_unwind;
#else
/// Other C++ runtimes end a thread without an exception of their own, so nothing catches one.
struct ForcedUnwind {};
#endif

/// Holds off cancellation of the calling thread while it lives: for steps that must not end half
/// done or that cannot let an unwind through (noexcept functions and destructors). A request
/// that comes meanwhile acts at the next cancellation point after it.
class CancellationHeldOff {
public:
  CancellationHeldOff() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancellationHeldOff() { ::pthread_setcancelstate(previous_, nullptr); }
  CancellationHeldOff(const CancellationHeldOff&) = delete;
  CancellationHeldOff& operator=(const CancellationHeldOff&) = delete;

private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

} // namespace kesto::ipc::detail
