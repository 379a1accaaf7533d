#pragma once

// An AsyncHandler's call that its connection awaits, and how the call's Reply reaches it from
// any thread, before or after the connection has moved on.

#include "detail/Connection.hpp"

#include <asio/experimental/channel.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace kesto::ipc::detail {

/// One AsyncHandler call, made for it and owned by the connection while it awaits the outcome;
/// its Reply reaches it only through a weak reference, so a Reply given once the connection has
/// moved on finds nothing. The outcome comes through a channel rather than a completion of our
/// own: the channel's waiter belongs to the server's context, which destroys it, connection
/// and all, should the server go while a Reply is still held.
class PendingCall : public std::enable_shared_from_this<PendingCall> {
public:
  using Socket = Connection<Strand>::Socket;

  PendingCall(const Strand& strand, Socket& socket) : strand_(strand), socket_(&socket), wake_(strand, 1) {}

  /// Whether the Reply has been given, from any thread: a call answered before its
  /// AsyncHandler returns needs no watch on its peer.
  std::atomic<bool> replied{false};

  [[nodiscard]] const Strand& strand() const noexcept { return strand_; }

  /// On the strand: the outcome, once it is in.
  Awaitable<Outcome> outcome() {
    while (!outcome_)
      co_await wake_.async_receive(asTuple<>);
    co_return std::move(*outcome_);
  }

  /// On the strand: the first outcome counts; later ones (a handler that replied and then
  /// threw, a peer gone after the reply) are ignored.
  void complete(Outcome outcome) {
    if (outcome_) return;
    outcome_ = std::move(outcome);
    if (watching_ && socket_) {
      asio::error_code ignored;
      socket_->cancel(ignored);
    }
    // Room for one signal, so this never waits; outcome() checks for the outcome itself.
    (void)wake_.try_send(asio::error_code(), 0);
  }

  /// On the strand: while the outcome is still awaited, closes the connection if its peer goes,
  /// so that a Reply that is never given does not keep the connection open for ever. The peer's
  /// next frame, or the end of what it sends while it may still read, ends the watch.
  void watchPeer();

  /// On the strand: the connection has taken the outcome (or is gone); the socket is its own again.
  void release() noexcept { socket_ = nullptr; }

private:
  const Strand strand_;
  Socket* socket_; ///< the connection's, until release()
  /// Signalled when the outcome is in; the resumption it queues stays on the strand.
  asio::experimental::channel<Strand, void(asio::error_code, int)> wake_;
  std::optional<Outcome> outcome_;
  bool watching_ = false; ///< a wait started by watchPeer() is outstanding
};

} // namespace kesto::ipc::detail

namespace kesto::ipc {

/// Where the outcome of one AsyncHandler call goes, held by its Reply.
struct UnixSocketServer::Reply::State {
  /// The server's context, held while an outcome is handed over: while it lives, so does the
  /// connection's strand.
  std::weak_ptr<asio::io_context> context;
  std::weak_ptr<detail::PendingCall> call;

  /// Hands the outcome to the connection, from any thread. Does nothing when the server is
  /// gone or the connection has moved on.
  void give(detail::Outcome outcome) const;

  /// Once the AsyncHandler has returned without answering: the connection watches for its peer
  /// to go meanwhile.
  void awaitsReply() const;
};

} // namespace kesto::ipc
