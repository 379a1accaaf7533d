#pragma once

// The handler call a connection awaits, and how an AsyncHandler's Reply reaches it from any
// thread, before or after the connection has moved on.

#include "detail/Connection.hpp"

#include <asio/experimental/channel.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace kesto::ipc::detail {

/// The handler call that a connection awaits, one record for all the calls of a connection:
/// each call has its own number, so that a late Reply (its connection has moved on since) is
/// ignored. Owned by the connection; a Reply reaches it only through a weak reference.
class PendingCall : public std::enable_shared_from_this<PendingCall> {
public:
  explicit PendingCall(const Strand& strand) : strand_(strand), wake_(strand, 1) {}

  /// On the strand: the connection's socket while the connection lives.
  Connection<Strand>::Socket* socket = nullptr;
  /// The last call whose Reply was given, from any thread: a call answered before its
  /// AsyncHandler returns needs no watch on its peer.
  std::atomic<std::uint64_t> replied{0};

  [[nodiscard]] const Strand& strand() const noexcept { return strand_; }

  /// On the strand: begins the next call and returns its number.
  std::uint64_t begin() {
    outcome_.reset();
    return ++number_;
  }

  /// On the strand: the outcome of the call begun last, once it is in.
  Awaitable<Outcome> outcome() {
    while (!outcome_)
      co_await wake_.async_receive(asTuple<>);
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
  void watchPeer(std::uint64_t number);

private:
  const Strand strand_;
  /// Signalled when an outcome is in; the resumption it queues stays on the strand.
  asio::experimental::channel<Strand, void(asio::error_code, std::uint64_t)> wake_;
  std::uint64_t number_ = 0; ///< the call awaited now
  std::optional<Outcome> outcome_;
  bool watching_ = false; ///< a wait started by watchPeer() is outstanding
};

} // namespace kesto::ipc::detail

namespace kesto::ipc {

/// Where the outcomes of a connection's AsyncHandler calls go, shared by its Replies.
struct UnixSocketServer::Reply::State {
  /// The server's context, held while an outcome is handed over: while it lives, so does the
  /// connection's strand.
  std::weak_ptr<asio::io_context> context;
  std::weak_ptr<detail::PendingCall> call;

  /// Hands the outcome of call `number` to its connection, from any thread. Does nothing when
  /// the server or the connection is gone.
  void give(std::uint64_t number, detail::Outcome outcome) const;

  /// Once an AsyncHandler has returned without answering call `number`: the connection watches
  /// for its peer to go meanwhile.
  void awaitsReply(std::uint64_t number) const;
};

} // namespace kesto::ipc
