#include "detail/Connection.hpp"

#include <kesto/ipc/NativeMessagingCodec.hpp>

#include "detail/Cancellation.hpp"
#include "platform/Platform.hpp"

#include <asio/experimental/channel.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <unistd.h>
#include <utility>

// A handler call leaves the connection's strand for the pool and its outcome comes back to
// it. Both hand-overs are deferred where they can be: the thread that cut the frame goes on
// to run the handler, and the thread that ran a Handler resumes the connection and writes its
// reply, so a small exchange never leaves the thread that read it and wakes no other. A Reply
// of an AsyncHandler may be given from anywhere and followed by more work, so it is posted.

namespace kesto::ipc {
namespace detail {

/// How an outcome reaches its connection: `callEnds` when it is the last act of a handler call
/// on the pool, which lets this thread resume the connection next; `anyTime` otherwise.
enum class Handoff { callEnds, anyTime };

/// The handler call that a connection awaits, one record for all the calls of a connection:
/// each call has its own number. Owned by the connection; the pool task and the Reply reach it
/// only through weak references.
class PendingCall : public std::enable_shared_from_this<PendingCall> {
public:
  explicit PendingCall(const Strand& strand) : strand_(strand), wake_(strand, 1) {}

  /// On the strand: the connection's socket while the connection lives.
  Connection::Socket* socket = nullptr;
  /// The last call whose outcome was handed back, from any thread: a call answered before its
  /// AsyncHandler returns needs no watch on its peer.
  std::atomic<std::uint64_t> handedBack{0};

  [[nodiscard]] const Strand& strand() const noexcept { return strand_; }

  /// On the strand: begins the next call and returns its number.
  std::uint64_t begin() {
    outcome_.reset();
    return ++number_;
  }

  /// On the strand: the outcome of the call begun last, once it is in.
  Awaitable<Outcome> outcome() {
    while (!outcome_)
      co_await wake_.async_receive(asTuple);
    co_return std::move(*outcome_);
  }

  /// On the strand: the first outcome of the call awaited now counts; later ones, and those of
  /// earlier calls (a handler that replied and then threw), are ignored.
  void complete(std::uint64_t number, Outcome outcome) {
    if (number != number_ || outcome_) return;
    outcome_ = std::move(outcome);
    if (watching_ && socket) {
      asio::error_code ignored;
      socket->cancel(ignored);
    }
    // Room for one signal, so this never waits; outcome() checks for the outcome itself.
    (void)wake_.try_send(asio::error_code(), number);
  }

  /// On the strand: while call `number` is still awaited, closes the connection if its peer
  /// goes, so that a Reply that is never given does not keep the connection open for ever. The
  /// peer's next frame, or the end of what it sends while it may still read, ends the watch.
  void watchPeer(std::uint64_t number) {
    if (number != number_ || outcome_ || watching_ || !socket) return;
    watching_ = true;
    socket->async_wait(Connection::Socket::wait_read, [self = weak_from_this(), number](asio::error_code error) {
      const auto call = self.lock();
      if (!call) return;
      call->watching_ = false;
      if (error || !call->socket || number != call->number_ || call->outcome_) return;
      if (platform::peerHasGone(call->socket->native_handle())) call->complete(number, Outcome{true, std::nullopt});
    });
  }

private:
  const Strand strand_;
  /// Signalled when an outcome is in. A channel rather than a timer: the signal queues the
  /// connection's resumption on the strand it is sent from, where a timer's cancellation goes
  /// through the context's shared queue and wakes another thread.
  asio::experimental::channel<Strand, void(asio::error_code, std::uint64_t)> wake_;
  std::uint64_t number_ = 0; ///< the call awaited now
  std::optional<Outcome> outcome_;
  bool watching_ = false; ///< a wait started by watchPeer() is outstanding
};

} // namespace detail

using detail::Handoff;
using detail::Outcome;

/// Where the outcomes of a connection's calls go back to, shared by the pool's tasks and the
/// Replies of that connection.
struct UnixSocketServer::Reply::State {
  /// The server's context, held while an outcome is handed back from outside the pool: while it
  /// lives, so does the connection's strand.
  std::weak_ptr<asio::io_context> context;
  std::weak_ptr<detail::PendingCall> call;

  /// Hands the outcome of call `number` to its connection, from any thread. Does nothing when
  /// the server or the connection is gone.
  void handBack(std::uint64_t number, Outcome outcome, Handoff handoff) const {
    // On a pool thread the context lives; not holding it there keeps every exchange of every
    // connection from writing to one counter.
    std::shared_ptr<asio::io_context> held;
    if (handoff == Handoff::anyTime && !(held = context.lock())) return;
    const auto target = call.lock();
    if (!target) return;
    target->handedBack.store(number, std::memory_order_release);
    auto complete = [call = call, number, outcome = std::move(outcome)]() mutable {
      if (const auto pending = call.lock()) pending->complete(number, std::move(outcome));
    };
    if (handoff == Handoff::callEnds)
      asio::defer(target->strand(), std::move(complete));
    else
      asio::post(target->strand(), std::move(complete));
  }

  /// Once an AsyncHandler has returned without answering call `number`: the connection watches
  /// for its peer to go meanwhile.
  void awaitsReply(std::uint64_t number) const {
    const auto target = call.lock();
    if (!target || target->handedBack.load(std::memory_order_acquire) == number) return;
    asio::post(target->strand(), [call = call, number] {
      if (const auto pending = call.lock()) pending->watchPeer(number);
    });
  }
};

UnixSocketServer::Reply::Reply(std::shared_ptr<const State> state, std::uint64_t call) noexcept
    : state_(std::move(state)), call_(call) {}
UnixSocketServer::Reply::Reply(Reply&& other) noexcept : state_(std::move(other.state_)), call_(other.call_) {}

UnixSocketServer::Reply& UnixSocketServer::Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    Reply dropped(std::move(*this));
    state_ = std::move(other.state_);
    call_ = other.call_;
  }
  return *this;
}

UnixSocketServer::Reply::~Reply() {
  if (!state_) return;
  const detail::CancellationHeldOff uninterrupted;
  try {
    state_->handBack(call_, Outcome{true, std::nullopt}, Handoff::anyTime);
  } catch (...) {
    // Only allocation can fail here, and a destructor must not throw; the connection then
    // waits for its peer to close it.
  }
}

void UnixSocketServer::Reply::operator()(std::optional<std::string> reply) {
  if (!state_) return;
  if (reply && !NativeMessagingCodec::prefixFor(reply->size()))
    throw NativeMessagingCodec::CodecError::messageTooLarge(static_cast<std::int64_t>(reply->size()));
  // Given up only once handed back: a Reply that an unwind leaves behind still closes the
  // connection when it goes, and an outcome already handed back makes that close count for nothing.
  state_->handBack(call_, Outcome{false, std::move(reply)}, Handoff::anyTime);
  state_.reset();
}

namespace detail {

Connection::Connection(Socket socket, std::shared_ptr<const Handlers> handler, std::weak_ptr<asio::io_context> context)
    : socket_(std::move(socket)), handler_(std::move(handler)),
      inPlace_(std::holds_alternative<UnixSocketServer::InPlaceHandler>(*handler_)),
      pending_(std::make_shared<PendingCall>(socket_.get_executor())),
      replyState_(std::make_shared<const UnixSocketServer::Reply::State>(
          UnixSocketServer::Reply::State{std::move(context), pending_})) {
  pending_->socket = &socket_;
}

Connection::~Connection() { pending_->socket = nullptr; }

Awaitable<> Connection::serve(Socket socket, std::shared_ptr<const Handlers> handler,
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
Awaitable<std::optional<Connection::Message>> Connection::nextMessage() {
  // A frame lent in place is dropped only now: nothing has touched the buffer since it was
  // cut, as the connection reads nothing while it waits for an outcome or writes a reply.
  if (std::exchange(lent_, false)) buffer_.releaseFrame();
  for (;;) {
    // Frames already complete are served even when the read that brought them also reported
    // an error or the end of the stream.
    if (auto message = cutFrame()) co_return message;
    if (ended_) co_return std::nullopt;
    // At a frame boundary the read is left to Asio, which tries it at once too; there the
    // socket is nearly always empty. Once part of a frame is in, the rest is read here and
    // waited for only when nothing has come: a large frame arrives in several reads, and each
    // completion left to the context would come back through its shared queue, often on
    // another thread, with the bytes in another core's cache.
    const auto [room, roomSize] = buffer_.prepare();
    if (buffer_.size() == 0) {
      const auto [error, received] = co_await socket_.async_read_some(asio::buffer(room, roomSize), asTuple);
      buffer_.commit(received);
      ended_ = static_cast<bool>(error);
      continue;
    }
    asio::error_code error;
    const std::size_t received = socket_.read_some(asio::buffer(room, roomSize), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      const auto [waitError] = co_await socket_.async_wait(Socket::wait_read, asTuple);
      ended_ = static_cast<bool>(waitError);
      continue;
    }
    buffer_.commit(received);
    ended_ = static_cast<bool>(error);
  }
}

/// The next complete frame in the buffer, or nothing while it is incomplete.
std::optional<Connection::Message> Connection::cutFrame() {
  if (inPlace_) {
    const auto frame = buffer_.viewFrame();
    if (!frame) return std::nullopt;
    lent_ = true;
    return Message(std::in_place_type<std::string_view>, *frame);
  }
  if (!buffer_.nextFrame(spare_)) return std::nullopt;
  return Message(std::exchange(spare_, std::string()));
}

/// Keeps the storage of a spent reply for the next message: an echoing handler then serves
/// frame after frame without a fresh allocation, and large frames do not make the allocator
/// hand memory back to the system and fault it in again on every exchange. An in-place
/// handler's messages need no storage.
void Connection::recycle(std::string storage) noexcept {
  if (!inPlace_ && storage.capacity() <= FrameBuffer::retainedCapacity) spare_ = std::move(storage);
}

/// Has the handler answer `message` on the pool, and awaits the outcome.
Awaitable<Outcome> Connection::call(Message message) {
  const std::uint64_t number = pending_->begin();
  // Deferred rather than posted: this thread runs the call as soon as the connection waits.
  // The handler by address: a call runs only on a pool thread, and the handler outlives the
  // context. Copying the shared pointer instead would make every exchange of every connection
  // write to one counter from all the pool's threads.
  asio::defer(socket_.get_executor().get_inner_executor(),
              [handler = handler_.get(), message = std::move(message), state = replyState_, number]() mutable {
                callHandler(*handler, std::move(message), state, number);
              });
  co_return co_await pending_->outcome();
}

/// Sends `reply` as one frame; a reply too large to frame is dropped. A failed send is not
/// reported: the next read sees the broken connection.
Awaitable<> Connection::write(std::string reply) {
  if (const auto prefix = NativeMessagingCodec::prefixFor(reply.size())) {
    // Prefix and body go out as two buffers of one send, so the body is never copied, and each
    // send offers all that is left (asio::write would cut it into 64 KiB calls). The send is
    // tried at once, as a reply nearly always fits the socket's buffer: a completion left to
    // the context would come back through its shared queue and wake another thread. Only what
    // does not fit is waited for.
    std::array<asio::const_buffer, 2> rest{asio::buffer(*prefix), asio::buffer(reply)};
    while (rest[0].size() + rest[1].size() > 0) {
      asio::error_code error;
      const std::size_t sent = socket_.write_some(rest, error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        const auto [waitError] = co_await socket_.async_wait(Socket::wait_write, asTuple);
        if (waitError) break;
        continue;
      }
      if (error) break;
      const std::size_t ofPrefix = std::min(sent, rest[0].size());
      rest = {rest[0] + ofPrefix, rest[1] + (sent - ofPrefix)};
    }
  }
  recycle(std::move(reply));
}

/// Runs handler call `number` of a connection, on the pool.
KESTO_CATCHES_FORCED_UNWIND void
Connection::callHandler(const Handlers& handler, Message message,
                        const std::shared_ptr<const UnixSocketServer::Reply::State>& state, std::uint64_t number) {
  Outcome outcome{true, std::nullopt}; // what a handler that throws gets
  try {
    // The message's form follows the handler's (cutFrame()).
    if (const auto* inPlace = std::get_if<UnixSocketServer::InPlaceHandler>(&handler)) {
      outcome = Outcome{false, (*inPlace)(std::get<std::string_view>(message))};
    } else if (const auto* direct = std::get_if<UnixSocketServer::Handler>(&handler)) {
      outcome = Outcome{false, (*direct)(std::get<std::string>(std::move(message)))};
    } else {
      std::get<UnixSocketServer::AsyncHandler>(handler)(std::get<std::string>(std::move(message)),
                                                        UnixSocketServer::Reply(state, number));
      state->awaitsReply(number);
      return;
    }
    // A reply that cannot be framed is a failed call: dropping it would leave the client
    // waiting for ever.
    if (outcome.reply && !NativeMessagingCodec::prefixFor(outcome.reply->size())) outcome = Outcome{true, std::nullopt};
  } catch (const ForcedUnwind&) {
    // The thread is being ended (cancelled, or by its runtime): it goes, and so does this
    // call's connection. An AsyncHandler's Reply closes its connection as the unwind drops it.
    if (!std::holds_alternative<UnixSocketServer::AsyncHandler>(handler))
      state->handBack(number, Outcome{true, std::nullopt}, Handoff::anyTime);
    throw;
  } catch (...) {
    // A handler cannot fail towards the server; its connection is closed instead, so that the
    // client sees the end of the stream rather than waiting for ever.
  }
  state->handBack(number, std::move(outcome), Handoff::callEnds);
}

} // namespace detail
} // namespace kesto::ipc
