#pragma once

// One accepted connection of the server, read as its protocol: the next message, the handler's
// outcome for it, the reply written.

#include <kesto/ipc/UnixSocketServer.hpp>

#include "detail/Cancellation.hpp"
#include "detail/FrameBuffer.hpp"

#include <asio.hpp>
// Asio 1.24 moved as_tuple out of experimental; current releases have only the new header.
#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kesto::ipc::detail {

/// Where the accept loop and an AsyncHandler's connection run: a Reply may hand an outcome in
/// from any thread while the connection waits, so their work is serialised by a strand.
using Strand = asio::strand<asio::io_context::executor_type>;
/// Where a Handler's or InPlaceHandler's connection runs. Its coroutine has one operation
/// outstanding at a time and nothing else touches it, so it is serialised without a strand,
/// and resuming it takes no lock.
using OneAtATime = asio::io_context::executor_type;

/// The server's coroutines know their executor's own type rather than Asio's type-erased one:
/// resuming one costs no dynamic dispatch.
template <class T = void, class Executor = Strand> using Awaitable = asio::awaitable<T, Executor>;

/// Completion token for an operation whose failure is an ordinary outcome (end of stream,
/// cancellation): the error comes back as a value, not as an exception.
#if ASIO_VERSION >= 102400
template <class Executor = Strand> inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable_t<Executor>());
#else
template <class Executor = Strand>
inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable_t<Executor>());
#endif

/// The application's handler, in whichever of its three forms it was given.
using AnyHandler =
    std::variant<UnixSocketServer::Handler, UnixSocketServer::AsyncHandler, UnixSocketServer::InPlaceHandler>;

/// The server's answer for one frame: reply bytes, no reply, or the connection to be closed.
struct Outcome {
  bool closeConnection;
  std::optional<std::string> reply;
};

class PendingCall;

/// One accepted connection, served by a coroutine that owns its socket: on a Strand for an
/// AsyncHandler, OneAtATime for the other two forms.
template <class Executor> class Connection {
public:
  using Socket = asio::basic_stream_socket<asio::local::stream_protocol, Executor>;

  /// Serves `socket` (non-blocking) until the peer closes it, it fails or a handler throws; a
  /// peer of another user is dropped before anything is read. `context` is the server's
  /// io_context, held only while an AsyncHandler's Reply hands its outcome over.
  static Awaitable<void, Executor> serve(Socket socket, std::shared_ptr<const AnyHandler> handler,
                                         std::weak_ptr<asio::io_context> context);

  ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

private:
  static constexpr bool repliesLater = std::is_same_v<Executor, Strand>;
  /// Replies up to this size are copied behind their prefix and sent as one buffer.
  static constexpr std::size_t copiedReply = 1024;

  /// A frame's body on its way to the handler: a string of its own, or for an InPlaceHandler
  /// a view of the frame where it lies in the buffer.
  using Message = std::variant<std::string, std::string_view>;

  Connection(Socket socket, std::shared_ptr<const AnyHandler> handler, std::weak_ptr<asio::io_context> context);

  Awaitable<std::optional<Message>, Executor> nextMessage();
  std::optional<Message> cutFrame();
  void recycle(std::string storage) noexcept;
  Awaitable<Outcome, Executor> call(Message message);
  Awaitable<void, Executor> write(std::string reply);

  KESTO_CATCHES_FORCED_UNWIND Outcome callHandler(Message message);
  KESTO_CATCHES_FORCED_UNWIND static void callAsync(const UnixSocketServer::AsyncHandler& handler, std::string message,
                                                    const std::shared_ptr<const UnixSocketServer::Reply::State>& state);

  Socket socket_;
  const std::shared_ptr<const AnyHandler> handler_;
  const bool inPlace_;
  FrameBuffer buffer_;
  bool ended_ = false; ///< the last read reported the end of the stream or a failure
  bool lent_ = false;  ///< cutFrame() lent the last frame in place; nextMessage() drops it
  /// Storage of the last reply, which becomes the next message's (see recycle()).
  std::string spare_;
  /// A small reply behind its prefix, as one buffer to send (write()).
  std::string framed_;
  /// The server's context, for an AsyncHandler's Replies to hold while they hand an outcome in.
  const std::weak_ptr<asio::io_context> context_;
};

extern template class Connection<Strand>;
extern template class Connection<OneAtATime>;

} // namespace kesto::ipc::detail
