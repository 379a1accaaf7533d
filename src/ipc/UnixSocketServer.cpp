#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>

#include "detail/Cancellation.hpp"
#include "detail/Connection.hpp"
#include "detail/SocketFile.hpp"
#include "platform/Platform.hpp"

#include <asio.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Execution contexts: one io_context, run by the server's pool of threads. The accept loop runs
// on a strand of its own; each connection is a coroutine on a strand of its own that owns its
// socket (detail::Connection). start() and stop() work on the caller's thread, under a mutex:
// they may be called from a handler, on every pool thread at once, or while the pool is being
// ended, so they never wait for work that only the pool can run.
// Handler calls run on the context itself, outside every strand, so they run on the pool in
// parallel with the socket work of other connections, and their outcome goes back to the
// connection's strand.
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

} // namespace

struct UnixSocketServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::filesystem::path path, detail::Handlers handler)
      : path_(std::move(path)), handler_(std::make_shared<const detail::Handlers>(std::move(handler))),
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
    (void)socket.release();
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
        co_await listener->acceptor.async_wait(stream_protocol::acceptor::wait_read, asTuple);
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
    Connection::Socket socket(strand);
    asio::error_code error;
    socket.assign(stream_protocol(), connection.get(), error);
    if (error) return true; // the connection is closed with its descriptor
    // Writes are first tried without waiting (Connection::write).
    socket.non_blocking(true, error);
    if (error) return true;
    (void)connection.release();
    // A connection that fails later ends on its own; nothing is reported by design.
    // The context by an alias of the server's own reference: while the server lives, so does it.
    const std::shared_ptr<asio::io_context> context(self, &self->io_);
    asio::co_spawn(strand, Connection::serve(std::move(socket), self->handler_, context), asio::detached);
    return true;
  }

  const std::filesystem::path path_;
  const std::shared_ptr<const detail::Handlers> handler_;
  std::mutex listening_; ///< guards claim_ and listener_
  // listener_'s socket file and lock. Before io_, so that on destruction the lock goes only
  // once the context has closed the listener.
  std::optional<detail::Claim> claim_;
  asio::io_context io_;
  Strand strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<Listener> listener_;
  std::vector<std::thread> threads_;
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

} // namespace kesto::ipc
