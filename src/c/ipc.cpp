// The C interface: each function calls the C++ API and turns what it throws into a status and a
// kesto_error, so that no exception ever reaches a C caller.

#include <kesto/ipc.h>

#include <kesto/ipc/IPCEndpoint.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>

#include "ipc/detail/Cancellation.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

using kesto::ipc::UnixSocketClient;
using kesto::ipc::UnixSocketServer;
namespace NativeMessagingCodec = kesto::ipc::NativeMessagingCodec;

struct kesto_error {
  kesto_status status;
  int number;
  std::string message;
};

struct kesto_server {
  template <class... Arguments>
  explicit kesto_server(Arguments&&... arguments) : server(std::forward<Arguments>(arguments)...) {}
  UnixSocketServer server;
};

struct kesto_client {
  UnixSocketClient client;
};

/// Where a completion goes: the C++ Reply of an asynchronous call, or the answer of an in-place
/// call, which the call returns. Shared by the handler's caller and the C handler (two holders),
/// so that a handler that completes during the call and then fails does not free it twice.
struct kesto_reply {
  struct InPlaceAnswer {
    std::optional<std::string> reply;
    bool close = false;
  };

  std::string message; // an asynchronous call's message, which lives until the completion
  std::optional<UnixSocketServer::Reply> later;
  InPlaceAnswer* now = nullptr;
  std::atomic<bool> completed{false};
  std::atomic<int> holders{2};
};

namespace {

// Handed out when not even an error can be allocated; never freed.
kesto_error outOfMemory{KESTO_OUT_OF_MEMORY, 0, "out of memory"};

kesto_status fail(kesto_error** error, kesto_status status, std::string_view message, int number = 0) noexcept {
  if (error) {
    try {
      *error = std::make_unique<kesto_error>(kesto_error{status, number, std::string(message)}).release();
    } catch (...) {
      *error = &outOfMemory;
    }
  }
  return status;
}

int errnoOf(const std::error_code& code) noexcept {
  return code.category() == std::system_category() || code.category() == std::generic_category() ? code.value() : 0;
}

/// The status and error for the exception in flight; called only inside a catch block. An
/// unwind that ends the thread goes on through the caller.
KESTO_CATCHES_FORCED_UNWIND kesto_status caught(kesto_error** error) {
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

/// A copy of `bytes` in memory that kesto_free frees; never NULL, also for no bytes.
char* copyOut(std::string_view bytes) {
  auto* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (!copy) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return copy;
}

void release(kesto_reply* reply) noexcept {
  if (reply->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) std::unique_ptr<kesto_reply> last(reply);
}

/// A share of a kesto_reply, freed when it goes, also when an unwind that ends the thread
/// passes.
struct Share {
  kesto_reply* reply;
  ~Share() { release(reply); }
};

/// Completes `reply` once, with `answer` or by closing the connection, and frees the handler's share.
KESTO_CATCHES_FORCED_UNWIND void complete(kesto_reply* reply, std::optional<std::string> answer, bool close) {
  const Share handlers{reply};
  if (!reply->completed.exchange(true, std::memory_order_acq_rel)) {
    if (reply->now) {
      reply->now->reply = std::move(answer);
      reply->now->close = close;
    } else if (close) {
      reply->later.reset(); // a Reply dropped without an answer closes the connection
    } else {
      try {
        (*reply->later)(std::move(answer));
      } catch (const kesto::ipc::detail::ForcedUnwind&) {
        reply->later.reset();
        throw;
      } catch (...) {
        reply->later.reset(); // only allocation fails here: the connection cannot be answered
      }
    }
  }
}

/// After the handler returned `status`: a failure that left the reply open closes the
/// connection, and the reply is the library's again. True when the failure counts.
bool handlerReturned(kesto_reply* reply, int status) noexcept {
  const bool failed = status != 0 && !reply->completed.exchange(true, std::memory_order_acq_rel);
  if (failed) {
    reply->later.reset();
    release(reply); // the handler's share
  }
  release(reply);
  return failed;
}

/// What an in-place handler throws so that the server closes its connection.
struct HandlerFailed : std::runtime_error {
  HandlerFailed() : std::runtime_error("the handler failed") {}
};

UnixSocketServer::AsyncHandler asyncHandler(kesto_handler handler, void* context) {
  return [handler, context](std::string message, UnixSocketServer::Reply reply) {
    auto owned = std::make_unique<kesto_reply>();
    owned->message = std::move(message);
    owned->later.emplace(std::move(reply));
    // The call's outcome, also when an unwind that ends the thread leaves the handler: then
    // it failed.
    struct Call {
      kesto_reply* reply;
      int status = -1;
      ~Call() { handlerReturned(reply, status); }
    } call{owned.release()};
    call.status = handler(context, call.reply->message.data(), call.reply->message.size(), call.reply);
  };
}

UnixSocketServer::InPlaceHandler inPlaceHandler(kesto_handler handler, void* context) {
  return [handler, context](std::string_view message) -> std::optional<std::string> {
    kesto_reply::InPlaceAnswer answer;
    auto owned = std::make_unique<kesto_reply>();
    owned->now = &answer;
    // A reply not completed when the call ends can no longer be: the handle goes with the
    // call, also when an unwind that ends the thread leaves the handler.
    struct Call {
      kesto_reply* reply;
      kesto_reply::InPlaceAnswer& answer;
      int status = -1;
      ~Call() {
        if (!reply->completed.exchange(true, std::memory_order_acq_rel)) {
          release(reply);
          if (status != 0) answer.close = true;
        }
        release(reply);
      }
    };
    {
      Call call{owned.release(), answer};
      call.status = handler(context, message.data(), message.size(), call.reply);
    }
    if (answer.close) throw HandlerFailed();
    return std::move(answer.reply);
  };
}

template <class Handler>
kesto_status createServer(const char* path, Handler (*adapt)(kesto_handler, void*), kesto_handler handler,
                          void* context, kesto_server** server, kesto_error** error) noexcept {
  if (server) *server = nullptr;
  if (!path || !handler || !server) return fail(error, KESTO_INVALID_ARGUMENT, "path, handler and server are required");
  try {
    if constexpr (std::is_same_v<Handler, UnixSocketServer::InPlaceHandler>)
      *server = std::make_unique<kesto_server>(path, UnixSocketServer::inPlace, adapt(handler, context)).release();
    else
      *server = std::make_unique<kesto_server>(path, adapt(handler, context)).release();
    return succeed(error);
  } catch (...) {
    return caught(error);
  }
}

UnixSocketClient::Deadline deadlineIn(uint32_t timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

kesto_status connectClient(const char* path, const std::optional<UnixSocketClient::Deadline>& deadline,
                           kesto_client** client, kesto_error** error) {
  if (client) *client = nullptr;
  if (!path || !client) return fail(error, KESTO_INVALID_ARGUMENT, "path and client are required");
  try {
    *client = std::make_unique<kesto_client>(
                  kesto_client{deadline ? UnixSocketClient(path, *deadline) : UnixSocketClient(path)})
                  .release();
    return succeed(error);
  } catch (...) {
    return caught(error);
  }
}

kesto_status roundTrip(kesto_client* client, const void* message, size_t length,
                       const std::optional<UnixSocketClient::Deadline>& deadline, char** reply, size_t* reply_length,
                       kesto_error** error) {
  if (reply) *reply = nullptr;
  if (reply_length) *reply_length = 0;
  if (!client || (!message && length > 0) || !reply || !reply_length)
    return fail(error, KESTO_INVALID_ARGUMENT, "client, message, reply and reply_length are required");
  try {
    const std::string_view bytes(static_cast<const char*>(message), length);
    const std::string answer = deadline ? client->client.roundTrip(bytes, *deadline) : client->client.roundTrip(bytes);
    *reply = copyOut(answer);
    *reply_length = answer.size();
    return succeed(error);
  } catch (...) {
    return caught(error);
  }
}

} // namespace

extern "C" {

int kesto_ipc_version(void) { return KESTO_IPC_VERSION; }

kesto_status kesto_error_status(const kesto_error* error) { return error ? error->status : KESTO_OK; }
const char* kesto_error_message(const kesto_error* error) { return error ? error->message.c_str() : ""; }
int kesto_error_errno(const kesto_error* error) { return error ? error->number : 0; }
void kesto_error_free(kesto_error* error) {
  if (error != &outOfMemory) std::unique_ptr<kesto_error> owned(error);
}

void kesto_free(void* memory) { std::free(memory); }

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

kesto_status kesto_reply_send(kesto_reply* reply, const void* bytes, size_t length) {
  if (!reply || (!bytes && length > 0)) return KESTO_INVALID_ARGUMENT;
  if (length > KESTO_MAX_OUTGOING_SIZE) return KESTO_MESSAGE_TOO_LARGE; // the reply stays the caller's
  std::optional<std::string> answer;
  try {
    answer.emplace(static_cast<const char*>(bytes), length);
  } catch (...) {
    complete(reply, std::nullopt, true);
    return KESTO_OUT_OF_MEMORY;
  }
  complete(reply, std::move(answer), false);
  return KESTO_OK;
}

void kesto_reply_none(kesto_reply* reply) {
  if (reply) complete(reply, std::nullopt, false);
}

void kesto_reply_close(kesto_reply* reply) {
  if (reply) complete(reply, std::nullopt, true);
}

kesto_status kesto_server_create(const char* path, kesto_handler handler, void* context, kesto_server** server,
                                 kesto_error** error) {
  return createServer(path, &asyncHandler, handler, context, server, error);
}

kesto_status kesto_server_create_in_place(const char* path, kesto_handler handler, void* context, kesto_server** server,
                                          kesto_error** error) {
  return createServer(path, &inPlaceHandler, handler, context, server, error);
}

kesto_status kesto_server_start(kesto_server* server, kesto_error** error) {
  if (!server) return fail(error, KESTO_INVALID_ARGUMENT, "server is required");
  try {
    server->server.start();
    return succeed(error);
  } catch (...) {
    return caught(error);
  }
}

void kesto_server_stop(kesto_server* server) {
  if (server) server->server.stop();
}

void kesto_server_destroy(kesto_server* server) { std::unique_ptr<kesto_server> owned(server); }

kesto_status kesto_client_connect(const char* path, kesto_client** client, kesto_error** error) {
  return connectClient(path, std::nullopt, client, error);
}

kesto_status kesto_client_connect_within(const char* path, uint32_t timeout_ms, kesto_client** client,
                                         kesto_error** error) {
  return connectClient(path, deadlineIn(timeout_ms), client, error);
}

kesto_status kesto_client_round_trip(kesto_client* client, const void* message, size_t length, char** reply,
                                     size_t* reply_length, kesto_error** error) {
  return roundTrip(client, message, length, std::nullopt, reply, reply_length, error);
}

kesto_status kesto_client_round_trip_within(kesto_client* client, const void* message, size_t length,
                                            uint32_t timeout_ms, char** reply, size_t* reply_length,
                                            kesto_error** error) {
  return roundTrip(client, message, length, deadlineIn(timeout_ms), reply, reply_length, error);
}

void kesto_client_close(kesto_client* client) { std::unique_ptr<kesto_client> owned(client); }

} // extern "C"
