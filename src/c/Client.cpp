// The C interface to the blocking client.

#include "Errors.hpp"

#include <kesto/ipc/UnixSocketClient.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using kesto::ipc::UnixSocketClient;
using namespace kesto::capi;

// Puts C functions over the blocking client: a connect call hands out an owning handle, round
// trips borrow it, and kesto_client_close deletes it. The plain and the timed variants meet in
// connectClient and roundTrip, where an empty optional means no deadline. Both clear their outputs
// first, then check arguments, then turn whatever the C++ client throws into a status and an
// error.
struct kesto_client {
  UnixSocketClient client;
};

namespace {

// Fixes the end as one moment on the monotonic clock, so the write and the read share a single
// budget: with 500 ms, a write that takes 200 leaves 300 for the reply. A timeout of 0 gives a
// deadline that is already due.
UnixSocketClient::Deadline deadlineIn(uint32_t timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

kesto_status connectClient(const char* path, const std::optional<UnixSocketClient::Deadline>& deadline,
                           kesto_client** client, kesto_error** error) {
  if (client) *client = nullptr;
  if (!path || !client) return fail(error, KESTO_INVALID_ARGUMENT, "path and client are required");
  try {
    // The caller's from here on, until kesto_client_close.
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
  // A NULL message is accepted with length 0 and goes out as an empty frame.
  if (!client || (!message && length > 0) || !reply || !reply_length)
    return fail(error, KESTO_INVALID_ARGUMENT, "client, message, reply and reply_length are required");
  try {
    const std::string_view bytes(static_cast<const char*>(message), length);
    // The reply may hold NUL bytes, so its size is reported beside the copy. If the exchange or
    // the copy throws, the outputs keep the NULL and 0 set above.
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

// Takes ownership back just to delete the handle; NULL does nothing.
void kesto_client_close(kesto_client* client) { std::unique_ptr<kesto_client> owned(client); }

} // extern "C"
