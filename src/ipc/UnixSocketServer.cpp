#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>

#include "detail/FrameBuffer.hpp"
#include "detail/SocketFile.hpp"
#include "platform/Platform.hpp"

#include <asio.hpp>
// Asio 1.24 moved as_tuple out of experimental; current releases have only the new header.
#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif
#include <asio/experimental/channel.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <pthread.h>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

// Execution contexts: one io_context, run by the server's pool of threads. The server's state
// (the listener) lives on one strand, where start(), stop() and the accept loop run; each
// connection is a coroutine on a strand of its own that owns its socket. Handler calls are
// posted to the context itself, outside every strand, so they run on the pool in parallel with
// the socket work of other connections, and their outcome is posted back to the connection's
// strand. A handler call is deferred rather than posted: the thread that cut the frame goes on
// to run it, and no other thread has to be woken for the hand-over. The reply of a Handler is
// deferred back in the same way, as the last act of its call: the same thread then resumes the
// connection and writes it, so a small exchange never leaves the thread that read it. A Reply
// of an AsyncHandler may be given from anywhere and followed by more work, so it is posted.
//
// Writes never raise SIGPIPE: Asio sends with MSG_NOSIGNAL on Linux, and on macOS every socket
// that the server opens or accepts gets SO_NOSIGPIPE (platform::openLocalSocket and
// acceptLocalConnection).

namespace kesto::ipc {
namespace {

using asio::local::stream_protocol;
using detail::Listening;
using detail::StartFailure;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<stream_protocol, Strand>;
/// The server's coroutines run on strands and know it: with the strand's own type rather than
/// Asio's type-erased executor, resuming one costs no dynamic dispatch.
using Coroutine = asio::awaitable<void, Strand>;

#if ASIO_VERSION >= 102400
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable_t<Strand>());
#else
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable_t<Strand>());
#endif

// After an accept error other than cancellation (e.g. out of descriptors) the listener is
// ready again at once; the pause keeps the loop from spinning until the condition clears.
constexpr auto acceptRetryPause = std::chrono::milliseconds(100);

/// Blocks every signal on the calling thread while it lives, so that threads started
/// meanwhile inherit a full mask and process signals go to the application's own threads.
class SignalsBlocked {
public:
  SignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
  sigset_t previous_{};
};

/// `error` in the system category, as errno values are everywhere else, rather than in Asio's
/// own category of the same values.
std::error_code inSystemCategory(const asio::error_code& error) {
  if (error && error.category() == asio::error::get_system_category()) return {error.value(), std::system_category()};
  return error;
}

/// The server's answer for one frame: reply bytes, no reply, or the connection to be closed.
struct Outcome {
  bool closeConnection;
  std::optional<std::string> reply;
};

/// Signalled on a connection's strand when the outcome of its call is in. A channel rather than
/// a timer: the signal queues the connection's resumption on the strand it is sent from, where
/// a timer's cancellation goes through the context's shared queue and wakes another thread.
/// It carries the number of the call whose outcome is in.
using Wake = asio::experimental::channel<Strand, void(asio::error_code, std::uint64_t)>;

/// The handler call that its connection awaits, one record for all the calls of a connection:
/// each call has its own number. Owned by the connection; the Reply and the pool task reach it
/// only through weak references.
struct PendingCall {
  PendingCall(Strand strand, Wake& wake) : strand(std::move(strand)), wake(wake) {}
  const Strand strand;
  Wake& wake;
  std::uint64_t number = 0; ///< the call awaited now
  std::optional<Outcome> outcome;

  /// On `strand`: begins the next call and returns its number.
  std::uint64_t next() {
    outcome.reset();
    return ++number;
  }

  /// On `strand`: the first outcome of the call awaited now counts; later ones, and those of
  /// earlier calls (a handler that replied and then threw), are ignored.
  void complete(std::uint64_t call, Outcome result) {
    if (call != number || outcome) return;
    outcome = std::move(result);
    // Room for one signal, so this never waits; the connection checks the outcome itself.
    (void)wake.try_send(asio::error_code(), call);
  }
};

} // namespace

struct UnixSocketServer::Reply::State {
  std::weak_ptr<Impl> server;
  std::weak_ptr<PendingCall> call;
};

struct UnixSocketServer::Impl : std::enable_shared_from_this<Impl> {
  /// The application's handler, in the form it was given.
  using Handlers = std::variant<Handler, AsyncHandler, InPlaceHandler>;

  Impl(std::filesystem::path path, Handlers handler)
      : path_(std::move(path)), handler_(std::make_shared<const Handlers>(std::move(handler))),
        strand_(asio::make_strand(io_)), work_(io_.get_executor()) {
    const SignalsBlocked blocked;
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  ~Impl() { shutdown(); }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// Ends the pool's threads once the handler calls that are running have returned. Work still
  /// queued is destroyed with its context, which closes the open connections.
  void shutdown() noexcept {
    io_.stop();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

  /// Runs `work` on the server's strand and waits for its result.
  template <class Work> auto onStrand(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto done = task.get_future();
    // Wrapped: Asio would take a bare packaged_task for a completion token and take its future.
    asio::post(strand_, [task = std::move(task)]() mutable { task(); });
    return done.get();
  }

  std::optional<StartFailure> start() {
    auto result = detail::listenAt(path_, listener_ && claim_ ? &*claim_ : nullptr);
    if (auto* failure = std::get_if<StartFailure>(&result)) return std::move(*failure);
    auto& [socket, claim] = std::get<Listening>(result);
    auto listener = std::make_shared<stream_protocol::acceptor>(strand_);
    asio::error_code error;
    listener->assign(stream_protocol(), socket.get(), error);
    if (error) {
      // A failed start leaves the state as it was: a listener goes on holding the path.
      if (claim_ && !claim_->lock) claim_->lock = std::move(claim.lock);
      return StartFailure{inSystemCategory(error), "cannot listen on " + path_.string(), std::nullopt};
    }
    (void)socket.release();
    // The earlier listener's file has just been replaced, so nothing could reach it any more;
    // closing it only ends its accept loop.
    std::error_code ignored;
    if (listener_) listener_->close(ignored);
    listener_ = listener;
    claim_ = std::move(claim);
    asio::co_spawn(strand_, acceptConnections(std::move(listener), weak_from_this()), asio::detached);
    return std::nullopt;
  }

  void stop() {
    // The file goes while the listener and the lock still hold the path: a server that starts
    // meanwhile is refused, so it is still this server's file when it is removed. A file that
    // someone else has put in its place is left alone. The lock goes last.
    if (listener_ && claim_) detail::removeSocketFile(*claim_);
    std::error_code ignored;
    if (listener_) listener_->close(ignored);
    listener_.reset();
    claim_.reset();
  }

  static Coroutine acceptConnections(std::shared_ptr<stream_protocol::acceptor> listener, std::weak_ptr<Impl> server) {
    // A closed listener was stopped, or replaced by a newer start().
    while (listener->is_open()) {
      // Accepted by hand, since Asio's accept gives a descriptor that children inherit. Tried
      // first and waited for only when nothing is queued, as Asio's accept does.
      auto connection = platform::acceptLocalConnection(listener->native_handle());
      const int error = connection ? 0 : errno;
      if (connection) {
        if (!serve(std::move(connection), server)) co_return;
        // One connection per turn, as with Asio's accept: a burst of queued connections is
        // served as it is taken in, rather than all of them opened first.
        co_await asio::post(listener->get_executor(), asio::use_awaitable_t<Strand>());
        continue;
      }
      if (error == EAGAIN || error == EWOULDBLOCK) {
        co_await listener->async_wait(stream_protocol::acceptor::wait_read, asTuple);
      } else if (error != EINTR && error != ECONNABORTED) {
        asio::steady_timer pause(co_await asio::this_coro::executor, acceptRetryPause);
        co_await pause.async_wait(asTuple);
      }
    }
  }

  /// Starts serving an accepted connection on a strand of its own. False when the server is gone.
  static bool serve(FileDescriptor connection, const std::weak_ptr<Impl>& server) {
    const auto self = server.lock();
    if (!self) return false;
    const auto strand = asio::make_strand(self->io_);
    Socket socket(strand);
    asio::error_code error;
    socket.assign(stream_protocol(), connection.get(), error);
    if (error) return true; // the connection is closed with its descriptor
    // Writes are first tried without waiting (serveConnection).
    socket.non_blocking(true, error);
    if (error) return true;
    (void)connection.release();
    // A connection that fails later ends on its own; nothing is reported by design.
    asio::co_spawn(strand, serveConnection(std::move(socket), strand, server, self->handler_, self->io_.get_executor()),
                   asio::detached);
    return true;
  }

  static Coroutine serveConnection(Socket socket, Strand strand, std::weak_ptr<Impl> server,
                                   std::shared_ptr<const Handlers> handler, asio::io_context::executor_type pool) {
    // Only processes of the same user may talk to the application.
    const auto peer = platform::peerUserID(socket.native_handle());
    if (!peer || *peer != ::geteuid()) co_return;

    Wake wake(strand, 1);
    detail::FrameBuffer buffer;
    // The storage of the last reply becomes the next message's: an echoing handler then
    // serves frame after frame without a fresh allocation, and large frames do not make the
    // allocator hand memory back to the system and fault it in again on every exchange.
    std::string message;
    const bool inPlace = std::holds_alternative<InPlaceHandler>(*handler);
    const auto call = std::make_shared<PendingCall>(strand, wake);
    // Where an outcome finds its way back to this connection, made once for all its calls.
    const auto replyState = std::make_shared<const Reply::State>(Reply::State{server, call});
    for (;;) {
      const auto [room, roomSize] = buffer.prepare();
      const auto [error, received] = co_await socket.async_read_some(asio::buffer(room, roomSize), asTuple);
      buffer.commit(received);

      // Frames already complete are served even when the read also reported an error or the
      // end of the stream.
      for (;;) {
        // An in-place handler reads the frame where it lies in the buffer, which nothing
        // touches until the call has returned; the others get the frame as a string of their own.
        std::string_view inPlaceMessage;
        if (inPlace) {
          const auto frame = buffer.viewFrame();
          if (!frame) break;
          inPlaceMessage = *frame;
        } else if (!buffer.nextFrame(message)) {
          break;
        }
        const std::uint64_t number = call->next();
        // The handler by address: a call runs only on a pool thread, and the handler outlives
        // the context. Copying the shared pointer instead would make every exchange of every
        // connection write to one counter from all the pool's threads.
        asio::defer(pool, [handler = handler.get(), message = std::move(message), inPlaceMessage, replyState,
                           number]() mutable {
          callHandler(*handler, std::move(message), inPlaceMessage, replyState, number);
        });
        message = std::string();
        while (!call->outcome)
          co_await wake.async_receive(asTuple);
        if (inPlace) buffer.releaseFrame();

        if (call->outcome->closeConnection) co_return;
        if (!call->outcome->reply) continue;
        std::string& reply = *call->outcome->reply;
        // A reply too large to frame is dropped. Prefix and body go out as two buffers of one
        // write, so the body is never copied.
        if (const auto prefix = NativeMessagingCodec::prefixFor(reply.size())) {
          // A failed send is not reported; the next read sees the broken connection. The write
          // is tried at once, as a reply nearly always fits the socket's buffer: a completion
          // left to the context would come back through its shared queue and wake another
          // thread. Only what does not fit is waited for.
          const std::array<asio::const_buffer, 2> frame{asio::buffer(*prefix), asio::buffer(reply)};
          asio::error_code sendError;
          const std::size_t sent = asio::write(socket, frame, sendError);
          if (sendError == asio::error::would_block || sendError == asio::error::try_again) {
            const std::size_t ofPrefix = std::min(sent, prefix->size());
            const std::array<asio::const_buffer, 2> rest{asio::buffer(*prefix) + ofPrefix,
                                                         asio::buffer(reply) + (sent - ofPrefix)};
            co_await asio::async_write(socket, rest, asTuple);
          }
        }
        if (!inPlace && reply.capacity() <= detail::FrameBuffer::retainedCapacity) message = std::move(reply);
      }
      if (error) co_return; // end of stream or failure: a partial frame is dropped with the connection
    }
  }

  /// How an outcome reaches its connection: `callEnds` when it is the last act of a handler
  /// call on the pool, which lets this thread resume the connection next; `anyTime` otherwise.
  enum class Handoff { callEnds, anyTime };

  /// Runs handler call `number` of a connection, on the pool.
  static void callHandler(const Handlers& handler, std::string message, std::string_view inPlaceMessage,
                          const std::shared_ptr<const Reply::State>& state, std::uint64_t number) {
    Outcome outcome{true, std::nullopt}; // what a handler that throws gets
    try {
      if (const auto* direct = std::get_if<Handler>(&handler)) {
        outcome = Outcome{false, (*direct)(std::move(message))};
      } else if (const auto* inPlace = std::get_if<InPlaceHandler>(&handler)) {
        outcome = Outcome{false, (*inPlace)(inPlaceMessage)};
      } else {
        std::get<AsyncHandler>(handler)(std::move(message), Reply(state, number));
        return;
      }
    } catch (...) {
      // A handler cannot fail towards the server; its connection is closed instead, so that
      // the client sees the end of the stream rather than waiting for ever.
    }
    // On a pool thread the context lives, so the server need not be held.
    resume(state->call, number, std::move(outcome), Handoff::callEnds);
  }

  /// Hands an outcome to the connection that awaits it, from any thread. Does nothing when the
  /// server or the connection is gone.
  static void deliver(const std::weak_ptr<Impl>& server, const std::weak_ptr<PendingCall>& call, std::uint64_t number,
                      Outcome outcome) {
    // The server is held first: while it lives, the context that the strand belongs to does.
    const auto self = server.lock();
    if (!self) return;
    resume(call, number, std::move(outcome), Handoff::anyTime);
  }

  /// Hands an outcome to the connection, while the context is known to live. Does nothing when
  /// the connection is gone.
  static void resume(const std::weak_ptr<PendingCall>& call, std::uint64_t number, Outcome outcome, Handoff handoff) {
    const auto target = call.lock();
    if (!target) return;
    auto complete = [call, number, outcome = std::move(outcome)]() mutable {
      if (const auto pending = call.lock()) pending->complete(number, std::move(outcome));
    };
    if (handoff == Handoff::callEnds)
      asio::defer(target->strand, std::move(complete));
    else
      asio::post(target->strand, std::move(complete));
  }

  const std::filesystem::path path_;
  const std::shared_ptr<const Handlers> handler_;
  // listener_'s socket file and lock; only on strand_. Before io_, so that on destruction the
  // lock goes only once the context has closed the listener.
  std::optional<detail::Claim> claim_;
  asio::io_context io_;
  Strand strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<stream_protocol::acceptor> listener_; // only on strand_
  std::vector<std::thread> threads_;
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
  try {
    Impl::deliver(state_->server, state_->call, call_, Outcome{true, std::nullopt});
  } catch (...) {
    // Only allocation can fail here, and a destructor must not throw; the connection then
    // waits for its peer to close it.
  }
}

void UnixSocketServer::Reply::operator()(std::optional<std::string> reply) {
  if (!state_) return;
  const auto state = std::move(state_);
  Impl::deliver(state->server, state->call, call_, Outcome{false, std::move(reply)});
}

UnixSocketServer::UnixSocketServer(std::filesystem::path path, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(path), std::move(handler))) {}

UnixSocketServer::UnixSocketServer(std::filesystem::path path, AsyncHandler handler)
    : impl_(std::make_shared<Impl>(std::move(path), std::move(handler))) {}

UnixSocketServer::UnixSocketServer(std::filesystem::path path, InPlace, InPlaceHandler handler)
    : impl_(std::make_shared<Impl>(std::move(path), std::move(handler))) {}

UnixSocketServer::~UnixSocketServer() {
  // Threads end here, on the owner's thread: afterwards the last reference to the state may
  // be dropped on any thread (by a late Reply) without a thread joining itself.
  impl_->shutdown();
}

void UnixSocketServer::start() {
  const auto failure = impl_->onStrand([impl = impl_.get()] { return impl->start(); });
  if (failure) failure->raise();
}

void UnixSocketServer::stop() noexcept {
  try {
    impl_->onStrand([impl = impl_.get()] { impl->stop(); });
  } catch (...) {
    // stop() cannot fail: removing the file is best effort, and only allocation could throw here.
  }
}

const std::filesystem::path& UnixSocketServer::path() const noexcept { return impl_->path_; }

} // namespace kesto::ipc
