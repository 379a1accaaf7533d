/* KestoIPC's C interface: the socket's location, the frame codec's limits, the asynchronous
 * server and the blocking client, for programs that cannot use the C++ headers (C, Swift,
 * Python's ctypes, Go's cgo, ...). A thin layer on the C++ library: the behaviour is the C++
 * API's, documented in <kesto/ipc/UnixSocketServer.hpp> and <kesto/ipc/UnixSocketClient.hpp>.
 *
 * ABI rules. The library's ABI version is KESTO_IPC_ABI_VERSION; it is in the shared library's
 * name (libkesto-ipc.so.1, libkesto-ipc.1.dylib). Within one ABI version:
 *   - no function, type or constant of this header is removed or renamed, and no function's
 *     parameters, result or meaning change;
 *   - handles stay opaque: their layout is the library's and may change at any release;
 *   - kesto_status may gain new codes: treat an unknown code as a failure of its own kind;
 *   - new functions may be added (compare kesto_ipc_version() at run time before using one
 *     that a later release added);
 *   - the error messages' texts may change; the status codes and errno values do not.
 * Anything else is a new ABI version, with a new shared library name. The C++ API that the
 * shared library exports as well follows the C++ release (KestoIPC's version), not these rules.
 *
 * Memory. Whatever the library allocates for the caller (bytes of a reply, a path, an error) is
 * freed with the one function named beside it, exactly once. Handles are freed by their own
 * function (kesto_server_destroy, kesto_client_close, kesto_error_free) or, for a kesto_reply,
 * by completing it. No function keeps a pointer that the caller passed in after it returns.
 *
 * Errors. Every function that can fail returns a kesto_status and, when `error` is not NULL,
 * stores a new kesto_error there on failure (NULL on success); kesto_reply_send, which takes no
 * `error`, returns the status alone. Functions that return void have no failure to report. No
 * C++ exception ever leaves the library through this interface.
 *
 * Threads. Every function may be called from any thread (kesto_server_destroy not from the
 * server's own handler). A server calls its handler on its own worker threads, which block every
 * signal, so that signals sent to the process reach the application's threads. A handler whose
 * thread is ended under it (cancelled, pthread_exit, an interpreter that finalizes) fails: its
 * connection is closed and the server goes on with another thread. */
#ifndef KESTO_IPC_H
#define KESTO_IPC_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define KESTO_IPC_API __attribute__((visibility("default")))
#else
#define KESTO_IPC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The release this header belongs to, and the ABI version (see the rules above). */
#define KESTO_IPC_VERSION_MAJOR 0
#define KESTO_IPC_VERSION_MINOR 1
#define KESTO_IPC_VERSION_PATCH 0
#define KESTO_IPC_VERSION (KESTO_IPC_VERSION_MAJOR * 10000 + KESTO_IPC_VERSION_MINOR * 100 + KESTO_IPC_VERSION_PATCH)
#define KESTO_IPC_ABI_VERSION 1

/* The release of the library loaded at run time, in the form of KESTO_IPC_VERSION. */
KESTO_IPC_API int kesto_ipc_version(void);

/* ---- Errors ---- */

typedef enum kesto_status {
  KESTO_OK = 0,
  /* A NULL handle or pointer where one is required. */
  KESTO_INVALID_ARGUMENT = 1,
  /* A body over KESTO_MAX_OUTGOING_SIZE bytes: nothing was framed or sent. */
  KESTO_MESSAGE_TOO_LARGE = 2,
  /* Fewer than KESTO_PREFIX_SIZE bytes were given for a prefix. */
  KESTO_TRUNCATED_PREFIX = 3,
  /* The client failed: "ipc-client: connect failed: ...", "ipc-client: write failed", ... */
  KESTO_CLIENT_ERROR = 4,
  /* The system refused: creating the socket's directory, listening on the path, starting
   * threads, finding the per-user directory of the socket's default location. */
  KESTO_SYSTEM_ERROR = 5,
  /* The caller's buffer is too small; the size needed is reported beside it. */
  KESTO_BUFFER_TOO_SMALL = 6,
  /* Memory could not be allocated. */
  KESTO_OUT_OF_MEMORY = 7,
  /* Any other failure inside the library. */
  KESTO_INTERNAL_ERROR = 8
} kesto_status;

/* What failed: a status, a text to show, and the system's error number where there is one. */
typedef struct kesto_error kesto_error;

KESTO_IPC_API kesto_status kesto_error_status(const kesto_error* error);
/* The error's text, as the C++ library words it; valid until kesto_error_free. Never NULL. */
KESTO_IPC_API const char* kesto_error_message(const kesto_error* error);
/* The errno value behind the failure, or 0 when there is none (the end of a stream, a path
 * that is too long, a body that is too large). */
KESTO_IPC_API int kesto_error_errno(const kesto_error* error);
/* Frees an error; NULL is ignored. */
KESTO_IPC_API void kesto_error_free(kesto_error* error);

/* Frees bytes and strings that the library allocated for the caller; NULL is ignored. */
KESTO_IPC_API void kesto_free(void* memory);

/* ---- The socket's location ---- */

/* The socket's default path (KESTO_SOCKET when set, else below the per-user application support
 * directory), worked out anew on each call. Writes it with its terminating NUL into `buffer`
 * when `capacity` allows, and its length without the NUL into `*length` (when `length` is not
 * NULL) in any case where it could be worked out: KESTO_BUFFER_TOO_SMALL asks for a buffer of
 * *length + 1 bytes. `buffer` may be NULL when `capacity` is 0. */
KESTO_IPC_API kesto_status kesto_endpoint_socket(char* buffer, size_t capacity, size_t* length, kesto_error** error);

/* As kesto_endpoint_socket, as a NUL-terminated string for the caller to free with kesto_free. */
KESTO_IPC_API kesto_status kesto_endpoint_socket_copy(char** path, kesto_error** error);

/* ---- The frame ---- */

/* A frame is a 4-byte length in the machine's byte order, then that many bytes of body. */
#define KESTO_PROTOCOL_VERSION 5
#define KESTO_PREFIX_SIZE 4
/* The largest body that is framed and sent (the browser's limit for a host's reply). */
#define KESTO_MAX_OUTGOING_SIZE 1048576
/* The largest body that a prefix can announce. */
#define KESTO_MAX_LENGTH 4294967295u

/* Writes the prefix of a body of `body_size` bytes into `prefix`. KESTO_MESSAGE_TOO_LARGE when
 * the body is larger than KESTO_MAX_OUTGOING_SIZE. */
KESTO_IPC_API kesto_status kesto_frame_prefix(size_t body_size, uint8_t prefix[KESTO_PREFIX_SIZE], kesto_error** error);
/* The body length that the first KESTO_PREFIX_SIZE of `size` bytes announce (0 to
 * KESTO_MAX_LENGTH); later bytes are ignored. KESTO_TRUNCATED_PREFIX when `size` is less. */
KESTO_IPC_API kesto_status kesto_frame_length(const void* header, size_t size, uint32_t* length, kesto_error** error);

/* ---- The server ---- */

typedef struct kesto_server kesto_server;

/* How one message is answered: completed exactly once, with kesto_reply_send, kesto_reply_none
 * or kesto_reply_close, which also free it. */
typedef struct kesto_reply kesto_reply;

/* Called for each message (the body of one frame, possibly empty: then `message` may be NULL),
 * on the server's worker threads. Calls for one connection come one at a time in frame order;
 * calls for different connections may run at the same time (while one call lasts, another
 * thread serves the other connections), so it must be safe to call concurrently. `context` is the one given to
 * kesto_server_create.
 *
 * It answers through `reply`, before it returns or (kesto_server_create only) later from any
 * thread: the connection's next message is handled only once `reply` is completed. In
 * kesto_server_create's form `message` stays valid until then; in kesto_server_create_in_place's
 * form it is valid only during the call, and so is `reply`: a reply not given by the time the
 * call returns means no reply.
 *
 * Returns 0. Any other value is a failure, handled as a C++ handler that throws: unless the
 * reply was completed during the call, the connection is closed (a waiting client sees the end
 * of the stream), and `reply` belongs to the library again; the server goes on. A reply kept
 * for later whose peer closes its end meanwhile has its connection closed; completing it later
 * is ignored, and still frees it. */
typedef int (*kesto_handler)(void* context, const char* message, size_t length, kesto_reply* reply);

/* Answers with `length` bytes (copied; NULL with 0 is an empty reply), which the server frames.
 * Frees `reply`, except on KESTO_MESSAGE_TOO_LARGE for more than KESTO_MAX_OUTGOING_SIZE bytes and
 * KESTO_INVALID_ARGUMENT (`bytes` NULL with a `length`), where nothing is sent and `reply` is left as it
 * was, still to be completed by the caller. A KESTO_OUT_OF_MEMORY failure frees it too, and closes
 * the connection. */
KESTO_IPC_API kesto_status kesto_reply_send(kesto_reply* reply, const void* bytes, size_t length);
/* No answer to this message: nothing is sent and the connection stays open. Frees `reply`. */
KESTO_IPC_API void kesto_reply_none(kesto_reply* reply);
/* Closes the connection instead of answering, as a failed handler does. Frees `reply`. */
KESTO_IPC_API void kesto_reply_close(kesto_reply* reply);

/* A server for the socket at `path`, calling `handler` with `context` for each message; its
 * threads start, nothing else happens yet. `context` must stay valid until kesto_server_destroy
 * has returned. */
KESTO_IPC_API kesto_status kesto_server_create(const char* path, kesto_handler handler, void* context,
                                               kesto_server** server, kesto_error** error);
/* As kesto_server_create, but `message` is read in place, where it lies in the connection's
 * buffer, and is valid only during the call; so is `reply`, which can be completed only
 * during the call. Nothing is copied or allocated for a message. */
KESTO_IPC_API kesto_status kesto_server_create_in_place(const char* path, kesto_handler handler, void* context,
                                                        kesto_server** server, kesto_error** error);
/* Listens: creates the missing directories of the path (0700), replaces a stale socket file and
 * listens. KESTO_SYSTEM_ERROR, with the reason, when it cannot (EINVAL for a path without a
 * file name); the server is then as it was. Like kesto_server_stop, it may be called from the
 * server's handlers and never waits for the server's threads. */
KESTO_IPC_API kesto_status kesto_server_start(kesto_server* server, kesto_error** error);
/* Stops listening and removes the socket file. Connections accepted earlier are still served.
 * Does nothing when not listening; NULL is ignored. */
KESTO_IPC_API void kesto_server_stop(kesto_server* server);
/* Ends the server: waits for handler calls that are running, closes every connection, and frees
 * the server; no handler call starts afterwards. Replies completed later are ignored (they
 * still free their kesto_reply). Call kesto_server_stop first to remove the socket file. Must
 * not be called from the server's own handler. NULL is ignored. */
KESTO_IPC_API void kesto_server_destroy(kesto_server* server);

/* ---- The client ---- */

/* A blocking connection to the application's socket, for one thread at a time. */
typedef struct kesto_client kesto_client;

/* Connects once to the socket at `path`. KESTO_CLIENT_ERROR: "ipc-client: socket path too long",
 * "ipc-client: connect failed: ..." (with errno), ... */
KESTO_IPC_API kesto_status kesto_client_connect(const char* path, kesto_client** client, kesto_error** error);
/* Sends `length` bytes of `message` as one frame and waits for the one reply frame, with no time
 * limit: for as long as the peer keeps the connection open. Stores the reply's body in `*reply`
 * (to be freed with kesto_free; never NULL on success, also for an empty reply) and its size in
 * `*reply_length`. KESTO_MESSAGE_TOO_LARGE (nothing sent), or KESTO_CLIENT_ERROR:
 * "ipc-client: write failed", "ipc-client: connection closed before a reply" (the peer closed
 * without sending a byte of a reply, as a failed handler does), "ipc-client: connection closed
 * mid-frame" (a reply cut short), "ipc-client: listener belongs to another user ...".
 * After a failure the only next step is kesto_client_close. */
KESTO_IPC_API kesto_status kesto_client_round_trip(kesto_client* client, const void* message, size_t length,
                                                   char** reply, size_t* reply_length, kesto_error** error);
/* As kesto_client_connect and kesto_client_round_trip, each done within `timeout_ms`
 * milliseconds. A call that runs out of time fails with KESTO_CLIENT_ERROR and errno ETIMEDOUT:
 * "ipc-client: connect failed: ...", "ipc-client: write failed: ..." or "ipc-client: no reply
 * before the deadline: ...". A timeout applies to its one call only. A `timeout_ms` of 0 has
 * passed already: the call fails at once with ETIMEDOUT, having sent nothing. It never means
 * "no limit"; the functions without _within have none. */
KESTO_IPC_API kesto_status kesto_client_connect_within(const char* path, uint32_t timeout_ms, kesto_client** client,
                                                       kesto_error** error);
KESTO_IPC_API kesto_status kesto_client_round_trip_within(kesto_client* client, const void* message, size_t length,
                                                          uint32_t timeout_ms, char** reply, size_t* reply_length,
                                                          kesto_error** error);
/* Closes the connection and frees the client; NULL is ignored. */
KESTO_IPC_API void kesto_client_close(kesto_client* client);

#ifdef __cplusplus
}
#endif

#endif
