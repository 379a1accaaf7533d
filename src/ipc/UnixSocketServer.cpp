#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>

#include "detail/Cancellation.hpp"
#include "detail/Connection.hpp"
#include "detail/PendingCall.hpp"
#include "detail/Runners.hpp"
#include "detail/SocketFile.hpp"
#include "platform/Platform.hpp"

#include <asio.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

// Execution contexts: one io_context, run by one thread and, while handler calls hold every
// runner, by more (detail::Runners). The accept loop runs on a strand of its own; each
// connection is a coroutine that owns its socket and calls its handler (detail::Connection):
// an AsyncHandler's on a strand of its own, as its Replies come from any thread; the others'
// with no strand, as they have one operation outstanding at a time. start() and stop() work on
// the caller's thread, under a mutex: they may be called from a handler, on every runner at
// once, or while the runners are being ended, so they never wait for work that only the
// runners can run.
//
// Writes never raise SIGPIPE: Asio sends with MSG_NOSIGNAL on Linux, and on macOS every socket
// that the server opens or accepts gets SO_NOSIGPIPE (platform::openLocalSocket and
// acceptLocalConnection).

namespace kesto::ipc {
namespace {

using asio::local::stream_protocol;
using detail::asTuple;
using detail::Connection;
using detail::Listening;
using detail::StartFailure;
using detail::Strand;

// After an accept error other than cancellation (e.g. out of descriptors) the listener is
// ready again at once; the pause keeps the loop from spinning until the condition clears.
constexpr auto acceptRetryPause = std::chrono::milliseconds(100);

/// `error` in the system category, as errno values are everywhere else, rather than in Asio's
/// own category of the same values.
std::error_code inSystemCategory(const asio::error_code& error) {
  if (error && error.category() == asio::error::get_system_category()) return {error.value(), std::system_category()};
  return error;
}

} // namespace

struct UnixSocketServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::filesystem::path path, detail::AnyHandler handler)
      : path_(std::move(path)), handler_(std::make_shared<const detail::AnyHandler>(std::move(handler))),
        strand_(asio::make_strand(io_)), work_(io_.get_executor()),
        runners_(io_, std::max(2u, std::thread::hardware_concurrency())) {}

  ~Impl() { shutdown(); }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// Ends the server's threads once the handler calls that are running have returned. Work
  /// still queued is destroyed with its context, which closes the open connections.
  void shutdown() noexcept { runners_.stop(); }

  /// A listening socket and whether stop() or a later start() has closed it for accepting.
  /// The acceptor is used only on the server's strand; `open` only under the server's mutex.
  struct Listener {
    explicit Listener(const Strand& strand) : acceptor(strand) {}
    stream_protocol::acceptor acceptor;
    bool open = true;
  };

  std::optional<StartFailure> start() {
    const std::lock_guard lock(listening_);
    auto result = detail::listenAt(path_, listener_ && claim_ ? &*claim_ : nullptr);
    if (auto* failure = std::get_if<StartFailure>(&result)) return std::move(*failure);
    auto& [socket, claim] = std::get<Listening>(result);
    auto listener = std::make_shared<Listener>(strand_);
    asio::error_code error;
    listener->acceptor.assign(stream_protocol(), socket.get(), error);
    if (error) {
      // A failed start leaves the state as it was: a listener goes on holding the path.
      if (claim_ && !claim_->lock) claim_->lock = std::move(claim.lock);
      return StartFailure{inSystemCategory(error), "cannot listen on " + path_.string(), std::nullopt};
    }
    (void)socket.release(); // the acceptor owns the descriptor now
    // The earlier listener's file has just been replaced, so nothing could reach it any more;
    // closing it only ends its accept loop.
    closeListener();
    listener_ = listener;
    claim_ = std::move(claim);
    asio::co_spawn(strand_, acceptConnections(std::move(listener), weak_from_this()), asio::detached);
    return std::nullopt;
  }

  void stop() {
    const std::lock_guard lock(listening_);
    // The file goes while the listener and the lock still hold the path: a server that starts
    // meanwhile is refused, so it is still this server's file when it is removed. A file that
    // someone else has put in its place is left alone. The lock goes last.
    if (listener_ && claim_) detail::removeSocketFile(*claim_);
    closeListener();
    claim_.reset();
  }

  /// Under the mutex: no connection is accepted on the current listener from now on; its
  /// socket is closed on the strand, which ends its accept loop.
  void closeListener() {
    if (!listener_) return;
    listener_->open = false;
    asio::post(strand_, [listener = std::move(listener_)] {
      std::error_code ignored;
      listener->acceptor.close(ignored);
    });
    listener_.reset();
  }

  static detail::Awaitable<> acceptConnections(std::shared_ptr<Listener> listener, std::weak_ptr<Impl> server) {
    for (;;) {
      // Accepted by hand, since Asio's accept gives a descriptor that children inherit. Tried
      // first and waited for only when nothing is queued, as Asio's accept does. Under the
      // mutex, so that nothing is accepted once stop() has returned.
      FileDescriptor connection;
      int error = 0;
      {
        const auto self = server.lock();
        if (!self) co_return;
        const std::lock_guard lock(self->listening_);
        if (!listener->open || !listener->acceptor.is_open()) co_return;
        connection = platform::acceptLocalConnection(listener->acceptor.native_handle());
        error = connection ? 0 : errno;
      }
      if (connection) {
        if (!serve(std::move(connection), server)) co_return;
        // One connection per turn, as with Asio's accept: a burst of queued connections is
        // served as it is taken in, rather than all of them opened first.
        co_await asio::post(listener->acceptor.get_executor(), asio::use_awaitable_t<Strand>());
        continue;
      }
      if (error == EAGAIN || error == EWOULDBLOCK) {
        co_await listener->acceptor.async_wait(stream_protocol::acceptor::wait_read, asTuple<>);
      } else if (error != EINTR && error != ECONNABORTED) {
        asio::steady_timer pause(co_await asio::this_coro::executor, acceptRetryPause);
        co_await pause.async_wait(asTuple<>);
      }
    }
  }

  /// Starts serving an accepted connection: an AsyncHandler's on a strand of its own, the
  /// others' one operation at a time (detail::OneAtATime). False when the server is gone.
  static bool serve(FileDescriptor connection, const std::weak_ptr<Impl>& server) {
    const auto self = server.lock();
    if (!self) return false;
    if (std::holds_alternative<AsyncHandler>(*self->handler_))
      serveOn(asio::make_strand(self->io_), std::move(connection), self);
    else
      serveOn(self->io_.get_executor(), std::move(connection), self);
    return true;
  }

  template <class Executor>
  static void serveOn(const Executor& executor, FileDescriptor connection, const std::shared_ptr<Impl>& self) {
    typename Connection<Executor>::Socket socket(executor);
    asio::error_code error;
    socket.assign(stream_protocol(), connection.get(), error);
    if (error) return; // the connection is closed with its descriptor
    // Writes are first tried without waiting (Connection::write).
    socket.non_blocking(true, error);
    if (error) return;
    (void)connection.release(); // the socket owns the descriptor now
    // A connection that fails later ends on its own; nothing is reported by design.
    // The context by an alias of the server's own reference: while the server lives, so does it.
    const std::shared_ptr<asio::io_context> context(self, &self->io_);
    asio::co_spawn(executor, Connection<Executor>::serve(std::move(socket), self->handler_, context), asio::detached);
  }

  const std::filesystem::path path_;
  const std::shared_ptr<const detail::AnyHandler> handler_;
  std::mutex listening_; ///< guards claim_ and listener_
  // listener_'s socket file and lock. Before io_, so that on destruction the lock goes only
  // once the context has closed the listener.
  std::optional<detail::Claim> claim_;
  asio::io_context io_;
  Strand strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<Listener> listener_;
  detail::Runners runners_; ///< last: its threads end before anything they use goes
};

UnixSocketServer::UnixSocketServer(std::filesystem::path path, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(path), std::move(handler))) {}

UnixSocketServer::UnixSocketServer(std::filesystem::path path, AsyncHandler handler)
    : impl_(std::make_shared<Impl>(std::move(path), std::move(handler))) {}

UnixSocketServer::UnixSocketServer(std::filesystem::path path, InPlace, InPlaceHandler handler)
    : impl_(std::make_shared<Impl>(std::move(path), std::move(handler))) {}

UnixSocketServer::~UnixSocketServer() {
  const detail::CancellationHeldOff uninterrupted;
  // Threads end here, on the owner's thread: afterwards the last reference to the state may
  // be dropped on any thread (by a late Reply) without a thread joining itself.
  impl_->shutdown();
}

void UnixSocketServer::start() {
  // A start cut short by cancellation would leave the lock or the listener half made.
  std::optional<StartFailure> failure;
  {
    const detail::CancellationHeldOff uninterrupted;
    failure = impl_->start();
  }
  if (failure) failure->raise();
}

void UnixSocketServer::stop() noexcept {
  const detail::CancellationHeldOff uninterrupted;
  try {
    impl_->stop();
  } catch (...) {
    // stop() cannot fail: removing the file is best effort, and only allocation could throw here.
  }
}

const std::filesystem::path& UnixSocketServer::path() const noexcept { return impl_->path_; }

void UnixSocketServer::Reply::State::give(detail::Outcome outcome) const {
  const auto held = context.lock(); // while it lives, so does the connection's strand
  if (!held) return;
  const auto target = call.lock();
  if (!target) return;
  target->replied.store(true, std::memory_order_release);
  asio::post(target->strand(), [call = call, outcome = std::move(outcome)]() mutable {
    if (const auto pending = call.lock()) pending->complete(std::move(outcome));
  });
}

void UnixSocketServer::Reply::State::awaitsReply() const {
  const auto target = call.lock();
  if (!target || target->replied.load(std::memory_order_acquire)) return;
  asio::post(target->strand(), [call = call] {
    if (const auto pending = call.lock()) pending->watchPeer();
  });
}

UnixSocketServer::Reply::Reply(std::shared_ptr<const State> state) noexcept : state_(std::move(state)) {}
UnixSocketServer::Reply::Reply(Reply&& other) noexcept = default;

UnixSocketServer::Reply& UnixSocketServer::Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    Reply dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

UnixSocketServer::Reply::~Reply() {
  if (!state_) return;
  const detail::CancellationHeldOff uninterrupted;
  try {
    state_->give(detail::Outcome{true, std::nullopt});
  } catch (...) {
    // Only allocation can fail here, and a destructor must not throw; the connection then
    // waits for its peer to close it.
  }
}

void UnixSocketServer::Reply::operator()(std::optional<std::string> reply) {
  if (!state_) return;
  if (reply && !NativeMessagingCodec::prefixFor(reply->size()))
    throw NativeMessagingCodec::CodecError::messageTooLarge(static_cast<std::int64_t>(reply->size()));
  // Given up only once handed over: a Reply that an unwind leaves behind still closes the
  // connection when it goes, and an outcome already handed over makes that close count for nothing.
  state_->give(detail::Outcome{false, std::move(reply)});
  state_.reset();
}

} // namespace kesto::ipc
