#pragma once

/// Marks what the shared library exports. The library is compiled with hidden visibility, so
/// that nothing but its public API (and the C interface) is seen from outside it.
#if defined(__GNUC__) || defined(__clang__)
#define KESTO_IPC_EXPORT __attribute__((visibility("default")))
#else
#define KESTO_IPC_EXPORT
#endif
