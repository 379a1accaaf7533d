#include "detail/Connection.hpp"

#include <kesto/ipc/NativeMessagingCodec.hpp>

#include "detail/Cancellation.hpp"
#include "detail/PendingCall.hpp"
#include "detail/Runners.hpp"
#include "platform/Platform.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <unistd.h>
#include <utility>

// Handler and InPlaceHandler are called in their connection's turn, on the thread that cut the
// frame: an exchange that is answered at once never leaves it. The call is made from a plain
// function deferred onto the connection's executor, as neither the coroutine (its promise
// catches everything) nor an initiation (noexcept in Asio 1.22) could let a thread's forced
// unwind through.

namespace kesto::ipc::detail {

void PendingCall::watchPeer() {
  if (outcome_ || watching_ || !socket_) return;
  watching_ = true;
  socket_->async_wait(Socket::wait_read, [self = weak_from_this()](asio::error_code error) {
    const auto call = self.lock();
    if (!call) return;
    call->watching_ = false;
    if (error || !call->socket_ || call->outcome_) return;
    if (platform::peerHasGone(call->socket_->native_handle())) call->complete(Outcome{true, std::nullopt});
  });
}

template <class Executor>
Connection<Executor>::Connection(Socket socket, std::shared_ptr<const AnyHandler> handler,
                                 std::weak_ptr<asio::io_context> context)
    : socket_(std::move(socket)), handler_(std::move(handler)),
      inPlace_(std::holds_alternative<UnixSocketServer::InPlaceHandler>(*handler_)), context_(std::move(context)) {}

template <class Executor>
Awaitable<void, Executor> Connection<Executor>::serve(Socket socket, std::shared_ptr<const AnyHandler> handler,
                                                      std::weak_ptr<asio::io_context> context) {
  // Only processes of the same user may talk to the application.
  const auto peer = platform::peerUserID(socket.native_handle());
  if (!peer || *peer != ::geteuid()) co_return;
  Connection connection(std::move(socket), std::move(handler), std::move(context));
  while (auto message = co_await connection.nextMessage()) {
    auto [closeConnection, reply] = co_await connection.call(std::move(*message));
    if (closeConnection) co_return;
    if (reply) co_await connection.write(std::move(*reply));
  }
}

/// The body of the next frame, read as far as it takes; nothing once the stream has ended or
/// failed and no complete frame is left (a partial one goes with the connection).
template <class Executor>
Awaitable<std::optional<typename Connection<Executor>::Message>, Executor> Connection<Executor>::nextMessage() {
  // A frame lent in place is dropped only now: nothing has touched the buffer since it was
  // cut, as the connection reads nothing while it waits for an outcome or writes a reply.
  if (std::exchange(lent_, false)) buffer_.releaseFrame();
  for (;;) {
    // Frames already complete are served even when the read that brought them also reported
    // an error or the end of the stream.
    if (auto message = cutFrame()) co_return message;
    if (ended_) co_return std::nullopt;
    // Once part of a frame is in, the rest is read at once and waited for only when nothing has
    // come, so that its completions do not go through the context (docs/performance.md).
    const auto [room, roomSize] = buffer_.prepare();
    if (buffer_.size() == 0) {
      const auto [error, received] = co_await socket_.async_read_some(asio::buffer(room, roomSize), asTuple<Executor>);
      buffer_.commit(received);
      ended_ = static_cast<bool>(error);
      continue;
    }
    asio::error_code error;
    std::size_t received = socket_.read_some(asio::buffer(room, roomSize), error);
    // Waited for with a read, not a wait: Asio's reactor keeps readiness that another thread
    // has seen meanwhile for its reads only, so a wait begun now could miss what just came.
    if (error == asio::error::would_block || error == asio::error::try_again)
      std::tie(error, received) = co_await socket_.async_read_some(asio::buffer(room, roomSize), asTuple<Executor>);
    buffer_.commit(received);
    ended_ = static_cast<bool>(error);
  }
}

/// The next complete frame in the buffer, or nothing while it is incomplete.
template <class Executor> std::optional<typename Connection<Executor>::Message> Connection<Executor>::cutFrame() {
  if (inPlace_) {
    const auto frame = buffer_.viewFrame();
    if (!frame) return std::nullopt;
    lent_ = true;
    return Message(std::in_place_type<std::string_view>, *frame);
  }
  if (!buffer_.nextFrame(spare_)) return std::nullopt;
  return Message(std::exchange(spare_, std::string()));
}

/// Keeps the storage of a spent reply for the next message, so that an echoing handler
/// allocates nothing per exchange (docs/performance.md). An in-place handler's messages need none.
template <class Executor> void Connection<Executor>::recycle(std::string storage) noexcept {
  if (!inPlace_ && storage.capacity() <= FrameBuffer::retainedCapacity) spare_ = std::move(storage);
}

/// Has the handler answer `message`, and awaits the outcome.
template <class Executor> Awaitable<Outcome, Executor> Connection<Executor>::call(Message message) {
  if constexpr (repliesLater) {
    // An AsyncHandler's connection. The call runs beside the strand, which stays free to write
    // a Reply given while the handler works on; deferred, so it runs on this thread as soon as
    // the coroutine waits.
    const auto& async = std::get<UnixSocketServer::AsyncHandler>(*handler_);
    const auto pending = std::make_shared<PendingCall>(socket_.get_executor(), socket_);
    // However the wait ends (the outcome, or the server's context destroying it), the call no
    // longer uses the socket.
    const struct Released {
      PendingCall& call;
      ~Released() { call.release(); }
    } released{*pending};
    auto state =
        std::make_shared<const UnixSocketServer::Reply::State>(UnixSocketServer::Reply::State{context_, pending});
    asio::defer(socket_.get_executor().get_inner_executor(),
                [&async, message = std::move(std::get<std::string>(message)), state = std::move(state)]() mutable {
                  callAsync(async, std::move(message), state);
                });
    co_return co_await pending->outcome();
  } else {
    // Deferred, so it runs on this thread as soon as the coroutine waits, and resumes the
    // coroutine itself.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<Executor>, void(Outcome)>(
        [this](auto resume, Message message) {
          asio::defer(socket_.get_executor(),
                      [this, resume = std::move(resume), message = std::move(message)]() mutable {
                        std::move(resume)(callHandler(std::move(message)));
                      });
        },
        asio::use_awaitable_t<Executor>(), std::move(message));
  }
}

namespace {

/// What is left of prefix and body once `sent` bytes of them have gone.
void consume(std::array<asio::const_buffer, 2>& rest, std::size_t sent) noexcept {
  const std::size_t ofPrefix = std::min(sent, rest[0].size());
  rest = {rest[0] + ofPrefix, rest[1] + (sent - ofPrefix)};
}

} // namespace

/// Sends `reply` as one frame; a reply too large to frame is dropped. A failed send is not
/// reported: the next read sees the broken connection.
template <class Executor> Awaitable<void, Executor> Connection<Executor>::write(std::string reply) {
  if (const auto prefix = NativeMessagingCodec::prefixFor(reply.size())) {
    // Prefix and body in one gathered send of all that is left, tried at once and waited for
    // only when the socket is full (docs/performance.md).
    std::array<asio::const_buffer, 2> rest{asio::buffer(*prefix), asio::buffer(reply)};
    if (reply.size() <= copiedReply) {
      // First as one buffer, copied behind its prefix: the kernel takes one buffer for less
      // than a gathered send. What it leaves, or a failure, goes on below.
      framed_.assign(reinterpret_cast<const char*>(prefix->data()), prefix->size());
      framed_.append(reply);
      asio::error_code error;
      const std::size_t sent = socket_.write_some(asio::buffer(framed_), error);
      consume(rest, error ? 0 : sent);
    }
    while (rest[0].size() + rest[1].size() > 0) {
      asio::error_code error;
      std::size_t sent = socket_.write_some(rest, error);
      // As for reads (nextMessage()): an asynchronous send, not a wait, once the socket is full.
      if (error == asio::error::would_block || error == asio::error::try_again)
        std::tie(error, sent) = co_await socket_.async_write_some(rest, asTuple<Executor>);
      if (error) break;
      consume(rest, sent);
    }
  }
  recycle(std::move(reply));
}

/// Runs a Handler or InPlaceHandler call, in the connection's turn while the coroutine awaits
/// it. A forced unwind goes on through here and drops the coroutine's resumption,
/// which ends the connection.
template <class Executor> Outcome Connection<Executor>::callHandler(Message message) {
  const Runners::Call during; // another thread takes over the sockets if this one stays too long
  try {
    // The message's form follows the handler's (cutFrame()).
    Outcome outcome{false, std::nullopt};
    if (const auto* inPlace = std::get_if<UnixSocketServer::InPlaceHandler>(handler_.get()))
      outcome.reply = (*inPlace)(std::get<std::string_view>(message));
    else
      outcome.reply = std::get<UnixSocketServer::Handler>(*handler_)(std::get<std::string>(std::move(message)));
    // A reply that cannot be framed is a failed call: dropping it would leave the client
    // waiting for ever.
    if (outcome.reply && !NativeMessagingCodec::prefixFor(outcome.reply->size())) return Outcome{true, std::nullopt};
    return outcome;
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    // A handler cannot fail towards the server; its connection is closed instead, so that the
    // client sees the end of the stream rather than waiting for ever.
    return Outcome{true, std::nullopt};
  }
}

/// Runs an AsyncHandler call, beside its connection's strand: the connection may have moved on
/// or gone by the time it returns, so it is reached only through `state`.
template <class Executor>
void Connection<Executor>::callAsync(const UnixSocketServer::AsyncHandler& handler, std::string message,
                                     const std::shared_ptr<const UnixSocketServer::Reply::State>& state) {
  const Runners::Call during;
  try {
    handler(std::move(message), UnixSocketServer::Reply(state));
  } catch (const ForcedUnwind&) {
    throw; // the thread is being ended; the Reply the unwind drops closes the connection
  } catch (...) {
    // As for Handler, unless its Reply has been given already.
    state->give(Outcome{true, std::nullopt});
    return;
  }
  state->awaitsReply();
}

template class Connection<Strand>;
template class Connection<OneAtATime>;

} // namespace kesto::ipc::detail
