#pragma once

// One accepted connection of the server, read as its protocol: the next message, the handler's
// outcome for it, the reply written.

#include <kesto/ipc/UnixSocketServer.hpp>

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
#include <variant>

namespace kesto::ipc::detail {

using Strand = asio::strand<asio::io_context::executor_type>;

/// The server's coroutines run on strands and know it: with the strand's own type rather than
/// Asio's type-erased executor, resuming one costs no dynamic dispatch.
template <class T = void> using Awaitable = asio::awaitable<T, Strand>;

/// Completion token for an operation whose failure is an ordinary outcome (end of stream,
/// cancellation): the error comes back as a value, not as an exception.
#if ASIO_VERSION >= 102400
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable_t<Strand>());
#else
inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable_t<Strand>());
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

/// One accepted connection, served on a strand of its own that owns its socket.
class Connection {
public:
  using Socket = asio::basic_stream_socket<asio::local::stream_protocol, Strand>;

  /// Serves `socket` (non-blocking, on its own strand) until the peer closes it, it fails or a
  /// handler throws; a peer of another user is dropped before anything is read. `context` is
  /// the server's io_context, held only while an AsyncHandler's Reply hands its outcome over.
  static Awaitable<> serve(Socket socket, std::shared_ptr<const AnyHandler> handler,
                           std::weak_ptr<asio::io_context> context);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

private:
  /// A frame's body on its way to the handler: a string of its own, or for an InPlaceHandler
  /// a view of the frame where it lies in the buffer.
  using Message = std::variant<std::string, std::string_view>;

  Connection(Socket socket, std::shared_ptr<const AnyHandler> handler, std::weak_ptr<asio::io_context> context);

  Awaitable<std::optional<Message>> nextMessage();
  std::optional<Message> cutFrame();
  void recycle(std::string storage) noexcept;
  Awaitable<Outcome> call(Message message);
  Awaitable<> write(std::string reply);

  Outcome callHandler(Message message);
  static void callAsync(const UnixSocketServer::AsyncHandler& handler, std::string message,
                        const std::shared_ptr<const UnixSocketServer::Reply::State>& state, std::uint64_t number);

  Socket socket_;
  const std::shared_ptr<const AnyHandler> handler_;
  const bool inPlace_;
  FrameBuffer buffer_;
  bool ended_ = false; ///< the last read reported the end of the stream or a failure
  bool lent_ = false;  ///< cutFrame() lent the last frame in place; nextMessage() drops it
  /// Storage of the last reply, which becomes the next message's (see recycle()).
  std::string spare_;
  const std::shared_ptr<PendingCall> pending_;
  /// Where an outcome finds its way back to this connection, made once for all its calls.
  const std::shared_ptr<const UnixSocketServer::Reply::State> replyState_;
};

} // namespace kesto::ipc::detail
