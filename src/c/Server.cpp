// The C interface to the asynchronous server and its replies.

#include "Errors.hpp"

#include <kesto/ipc/UnixSocketServer.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

using kesto::ipc::UnixSocketServer;
using namespace kesto::capi;

struct kesto_server {
  template <class... Arguments>
  explicit kesto_server(Arguments&&... arguments) : server(std::forward<Arguments>(arguments)...) {}
  UnixSocketServer server;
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

} // namespace

extern "C" {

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

} // extern "C"
