#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>

#include "detail/FrameBuffer.hpp"
#include "detail/Platform.hpp"

#include <asio.hpp>
// Asio 1.24 moved as_tuple out of experimental; current releases have only the new header.
#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// Execution contexts: one io_context, run by the server's pool of threads. The server's state
// (the listener) lives on one strand, where start(), stop() and the accept loop run; each
// connection is a coroutine on a strand of its own that owns its socket. Handler calls are
// posted to the context itself, outside every strand, so they run on the pool in parallel with
// the socket work of other connections, and their outcome is posted back to the connection's
// strand. A handler call is deferred rather than posted: the thread that cut the frame goes on
// to run it, and no other thread has to be woken for the hand-over.
//
// Writes never raise SIGPIPE: Asio sends with MSG_NOSIGNAL on Linux and sets SO_NOSIGPIPE on
// every socket it opens or accepts on macOS.

namespace kesto::ipc {
namespace {

using asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<stream_protocol, Strand>;

#if ASIO_VERSION >= 102400
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
#else
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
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

/// Why start() failed. Carried back from the strand as a value and thrown on the caller's
/// thread, so that no exception object is shared between threads.
struct StartFailure {
  std::error_code error;
  std::optional<std::filesystem::path> directory; // the directory that could not be created
};

/// Creates `directory` and its missing parents, each private to the user. Existing
/// directories are left as they are.
std::optional<StartFailure> createPrivateDirectories(const std::filesystem::path& directory) {
  if (directory.empty()) return std::nullopt;
  std::error_code ignored;
  if (std::filesystem::is_directory(directory, ignored)) return std::nullopt;
  if (directory.has_relative_path() && directory.parent_path() != directory)
    if (auto failure = createPrivateDirectories(directory.parent_path())) return failure;
  if (::mkdir(directory.c_str(), 0700) == 0) return std::nullopt;
  int error = errno;
  if (error == EEXIST) {
    if (std::filesystem::is_directory(directory, ignored)) return std::nullopt; // made meanwhile by someone else
    error = ENOTDIR;
  }
  return StartFailure{std::error_code(error, std::generic_category()), directory};
}

/// The server's answer for one frame: reply bytes, no reply, or the connection to be closed.
struct Outcome {
  bool closeConnection;
  std::optional<std::string> reply;
};

/// The reply's length prefix, or nothing when it is too large to frame (the reply is dropped).
/// Prefix and body go out as two buffers of one write, so the body is never copied.
std::optional<std::array<char, NativeMessagingCodec::prefixSize>> replyPrefix(const std::string& body) {
  try {
    return NativeMessagingCodec::encodePrefix(body.size());
  } catch (const NativeMessagingCodec::CodecError&) {
    return std::nullopt;
  }
}

/// One handler call that its connection awaits. Owned by the connection; the Reply and the
/// pool task reach it only through weak references.
struct PendingCall {
  PendingCall(Strand strand, asio::steady_timer& wake) : strand(std::move(strand)), wake(wake) {}
  const Strand strand;
  asio::steady_timer& wake;
  std::optional<Outcome> outcome;

  /// On `strand`: the first outcome counts, later ones are ignored.
  void complete(Outcome result) {
    if (outcome) return;
    outcome = std::move(result);
    wake.cancel();
  }
};

} // namespace

struct UnixSocketServer::Reply::State {
  std::weak_ptr<Impl> server;
  std::weak_ptr<PendingCall> call;
};

struct UnixSocketServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::filesystem::path path, AsyncHandler handler)
      : path_(std::move(path)), handler_(std::make_shared<const AsyncHandler>(std::move(handler))),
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
    std::error_code ignored;
    std::filesystem::remove(path_, ignored); // a stale socket file, or nothing at all
    if (auto failure = createPrivateDirectories(path_.parent_path())) return failure;
    auto listener = std::make_shared<stream_protocol::acceptor>(strand_);
    if (const auto error = listen(*listener)) return StartFailure{error, std::nullopt};
    // Closing the earlier listener only ends its accept loop: its path is gone already, so
    // nothing could reach it any more.
    if (listener_) listener_->close(ignored);
    listener_ = listener;
    asio::co_spawn(strand_, acceptConnections(std::move(listener), weak_from_this()), asio::detached);
    return std::nullopt;
  }

  /// Binds `listener` to the path and listens. The error is given in the system category, as
  /// errno values are everywhere else, rather than in Asio's own category of the same values.
  std::error_code listen(stream_protocol::acceptor& listener) const {
    asio::error_code error;
    try {
      const stream_protocol::endpoint endpoint(path_.native());
      listener.open(endpoint.protocol(), error);
      if (!error) listener.bind(endpoint, error);
      // Only the user may connect, whatever the umask and the directory's mode. Before listen(),
      // so that no connection can come in while the file is still open to others.
      if (!error && ::chmod(path_.c_str(), S_IRUSR | S_IWUSR) != 0)
        error.assign(errno, asio::error::get_system_category());
      if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    } catch (const std::system_error& e) { // the path does not fit in a socket address
      error = e.code();
    }
    if (error && error.category() == asio::error::get_system_category()) return {error.value(), std::system_category()};
    return error;
  }

  void stop() {
    std::error_code ignored;
    if (listener_) listener_->close(ignored);
    listener_.reset();
    std::filesystem::remove(path_, ignored); // nothing there is fine
  }

  static asio::awaitable<void> acceptConnections(std::shared_ptr<stream_protocol::acceptor> listener,
                                                 std::weak_ptr<Impl> server) {
    for (;;) {
      const auto connectionStrand = [&server]() -> std::optional<Strand> {
        const auto self = server.lock();
        if (!self) return std::nullopt;
        return asio::make_strand(self->io_);
      }();
      if (!connectionStrand) co_return;
      auto [error, socket] = co_await listener->async_accept(*connectionStrand, asTuple);
      if (!listener->is_open()) co_return; // stopped, or replaced by a newer start()
      if (error) {
        asio::steady_timer pause(co_await asio::this_coro::executor, acceptRetryPause);
        co_await pause.async_wait(asTuple);
        continue;
      }
      const auto self = server.lock();
      if (!self) co_return;
      // A connection that fails later ends on its own; nothing is reported by design.
      asio::co_spawn(
          *connectionStrand,
          serveConnection(std::move(socket), *connectionStrand, server, self->handler_, self->io_.get_executor()),
          asio::detached);
    }
  }

  static asio::awaitable<void> serveConnection(Socket socket, Strand strand, std::weak_ptr<Impl> server,
                                               std::shared_ptr<const AsyncHandler> handler,
                                               asio::io_context::executor_type pool) {
    // Only processes of the same user may talk to the application.
    const auto peer = platform::peerUserID(socket.native_handle());
    if (!peer || *peer != ::geteuid()) co_return;

    asio::steady_timer wake(strand, asio::steady_timer::time_point::max());
    detail::FrameBuffer buffer;
    // The storage of the last reply becomes the next message's: an echoing handler then
    // serves frame after frame without a fresh allocation, and large frames do not make the
    // allocator hand memory back to the system and fault it in again on every exchange.
    std::string message;
    for (;;) {
      const auto [room, roomSize] = buffer.prepare();
      const auto [error, received] = co_await socket.async_read_some(asio::buffer(room, roomSize), asTuple);
      buffer.commit(received);

      // Frames already complete are served even when the read also reported an error or the
      // end of the stream.
      while (buffer.nextFrame(message)) {
        const auto call = std::make_shared<PendingCall>(strand, wake);
        auto state = std::make_unique<Reply::State>(Reply::State{server, call});
        asio::defer(pool, [handler, message = std::move(message), reply = Reply(std::move(state)), server,
                           weakCall = std::weak_ptr<PendingCall>(call)]() mutable {
          try {
            (*handler)(std::move(message), std::move(reply));
          } catch (...) {
            // A handler cannot fail towards the server; its connection is closed instead, so
            // that the client sees the end of the stream rather than waiting for ever.
            deliver(server, weakCall, Outcome{true, std::nullopt});
          }
        });
        message = std::string();
        while (!call->outcome)
          co_await wake.async_wait(asTuple);

        if (call->outcome->closeConnection) co_return;
        if (!call->outcome->reply) continue;
        std::string& reply = *call->outcome->reply;
        if (const auto prefix = replyPrefix(reply)) {
          // A failed send is not reported; the next read sees the broken connection.
          const std::array<asio::const_buffer, 2> frame{asio::buffer(*prefix), asio::buffer(reply)};
          co_await asio::async_write(socket, frame, asTuple);
        }
        if (reply.capacity() <= detail::FrameBuffer::retainedCapacity) message = std::move(reply);
      }
      if (error) co_return; // end of stream or failure: a partial frame is dropped with the connection
    }
  }

  /// Hands an outcome to the connection that awaits it, from any thread. Does nothing when the
  /// server or the connection is gone.
  static void deliver(const std::weak_ptr<Impl>& server, const std::weak_ptr<PendingCall>& call, Outcome outcome) {
    // The server is held first: while it lives, the context that the strand belongs to does.
    const auto self = server.lock();
    if (!self) return;
    const auto target = call.lock();
    if (!target) return;
    asio::post(target->strand, [call, outcome = std::move(outcome)]() mutable {
      if (const auto pending = call.lock()) pending->complete(std::move(outcome));
    });
  }

  const std::filesystem::path path_;
  const std::shared_ptr<const AsyncHandler> handler_;
  asio::io_context io_;
  Strand strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<stream_protocol::acceptor> listener_; // only on strand_
  std::vector<std::thread> threads_;
};

UnixSocketServer::Reply::Reply(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
UnixSocketServer::Reply::Reply(Reply&&) noexcept = default;

UnixSocketServer::Reply& UnixSocketServer::Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    Reply dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

UnixSocketServer::Reply::~Reply() {
  if (!state_) return;
  try {
    Impl::deliver(state_->server, state_->call, Outcome{true, std::nullopt});
  } catch (...) {
    // Only allocation can fail here, and a destructor must not throw; the connection then
    // waits for its peer to close it.
  }
}

void UnixSocketServer::Reply::operator()(std::optional<std::string> reply) {
  if (!state_) return;
  const auto state = std::move(state_);
  Impl::deliver(state->server, state->call, Outcome{false, std::move(reply)});
}

UnixSocketServer::UnixSocketServer(std::filesystem::path path, Handler handler)
    : UnixSocketServer(std::move(path), AsyncHandler([handler = std::move(handler)](std::string message, Reply reply) {
                         reply(handler(std::move(message)));
                       })) {}

UnixSocketServer::UnixSocketServer(std::filesystem::path path, AsyncHandler handler)
    : impl_(std::make_shared<Impl>(std::move(path), std::move(handler))) {}

UnixSocketServer::~UnixSocketServer() {
  // Threads end here, on the owner's thread: afterwards the last reference to the state may
  // be dropped on any thread (by a late Reply) without a thread joining itself.
  impl_->shutdown();
}

void UnixSocketServer::start() {
  const auto failure = impl_->onStrand([impl = impl_.get()] { return impl->start(); });
  if (!failure) return;
  if (failure->directory)
    throw std::filesystem::filesystem_error("cannot create directory", *failure->directory, failure->error);
  throw std::system_error(failure->error, "cannot listen on " + impl_->path_.string());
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
