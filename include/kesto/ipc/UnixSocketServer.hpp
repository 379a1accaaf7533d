#pragma once

#include <kesto/ipc/Export.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kesto::ipc {

namespace detail {
template <class Executor> class Connection;
} // namespace detail

/// The application's side of the socket: listens on a Unix-domain socket, cuts the bytes of
/// each connection into frames and answers each frame with what the handler returns.
///
/// Serving: any number of connections, each served strictly in order: one handler call at a
/// time, in frame order, and the next bytes are read only after the replies to the frames
/// already received have been written. Different connections are served in parallel.
/// The server never looks into a message and writes no log.
///
/// Threads: the server runs threads of its own. One thread does the socket work and calls the
/// handlers, each in its connection's turn, so an exchange answered at once wakes no other
/// thread. While every such thread has been inside one handler call for more than about 10 ms,
/// another thread takes over the other connections (up to the machine's core count, at least
/// 2, at once), and ends once it is no longer needed: a handler that blocks delays the other
/// connections by that much, then holds only its own. One that waits for long should still be
/// an AsyncHandler. An idle server wakes no thread. The server's threads have every signal
/// blocked, so process signals reach the application's own threads. A handler whose thread is
/// ended under it (cancelled, pthread_exit, an interpreter that finalizes) closes its
/// connection; the server goes on with another thread.
///
/// Peers: only processes of the same user are served; a connection from another user is
/// closed before anything is read from it.
///
/// Failure is an exception: start() throws std::system_error (and std::filesystem::filesystem_error
/// for the socket's directory) with the system's reason, and Reply throws
/// NativeMessagingCodec::CodecError for a reply over 1 MiB; a handler's own exception closes its
/// connection only.
class KESTO_IPC_EXPORT UnixSocketServer {
  struct Impl;

public:
  /// Answers one message: the body of one frame (possibly empty), without its length prefix.
  /// Returns the reply body (the server frames it; an empty string is sent as an empty frame)
  /// or nothing, in which case that frame gets no answer and the connection stays open.
  /// A reply larger than 1,048,576 bytes cannot be framed: the connection is closed, as when
  /// the handler throws, so that the client is not left waiting.
  ///
  /// Called on one of the server's threads; calls for different connections may run at the
  /// same time, so it must be safe to call concurrently. For one connection, calls never
  /// overlap and come in frame order. If it throws, the server closes that connection (a
  /// waiting client sees the end of the stream rather than waiting for ever); the server and
  /// other connections go on.
  ///
  /// The handler owns its message. A frame of 1 MiB or more is read straight into that
  /// string, so it is never copied; a smaller one is copied once out of the receive buffer.
  /// A handler that only reads its message can take it in place instead (InPlaceHandler).
  using Handler = std::function<std::optional<std::string>(std::string message)>;

  /// As Handler, but the message is read in place: `message` points into the connection's own
  /// storage and is valid only until the call returns. Nothing is copied for it and no memory
  /// is allocated for it, which matters for large messages that the handler only reads: a
  /// Handler that lets its message go makes the next one fresh memory. Chosen with the tag
  /// `inPlace`, so that no lambda that builds today becomes ambiguous:
  ///
  ///     UnixSocketServer server(path, UnixSocketServer::inPlace,
  ///                             [](std::string_view message) -> std::optional<std::string> { ... });
  using InPlaceHandler = std::function<std::optional<std::string>(std::string_view message)>;
  struct InPlace {
    explicit InPlace() = default;
  };
  static constexpr InPlace inPlace{};

  /// The completion of one message for an AsyncHandler. Move-only; call it once, from any
  /// thread, with the reply or with nothing (meaning as for Handler). Calls after the first
  /// are ignored, and so is a call after the server has been destroyed. A reply larger than
  /// 1,048,576 bytes throws NativeMessagingCodec::CodecError (messageTooLarge) and leaves the
  /// Reply as it was, to be called again. Destroying it without a call closes the
  /// connection, so a client is never left waiting for an answer that cannot come; so does
  /// the peer's going away while it is held (its connection is then closed and later calls
  /// are ignored).
  class Reply {
  public:
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void operator()(std::optional<std::string> reply);

  private:
    template <class Executor> friend class detail::Connection; // only the server's connections make one
    struct State;                                              // where the call's outcome goes
    explicit Reply(std::shared_ptr<const State> state) noexcept;

    std::shared_ptr<const State> state_;
  };

  /// A handler that may finish later without holding a thread: it is called on the server's
  /// threads like Handler and should return promptly; the next frame of the connection is
  /// served only once `reply` has been called (or dropped), which may happen before it returns. Throwing before handing
  /// `reply` on closes the connection, as for Handler.
  using AsyncHandler = std::function<void(std::string message, Reply reply)>;

  /// Stores the path and the handler and starts the server's threads. No file or network
  /// activity.
  UnixSocketServer(std::filesystem::path path, Handler handler);
  UnixSocketServer(std::filesystem::path path, AsyncHandler handler);
  UnixSocketServer(std::filesystem::path path, InPlace, InPlaceHandler handler);

  /// Ends the server's threads: no further accept, read or handler call starts, handler calls
  /// that are running are waited for, and open connections are closed (a waiting client sees
  /// the end of the stream). The socket file is left in place: call stop() first to remove it.
  /// Must not run in a handler of this server, which it would wait for.
  ~UnixSocketServer();

  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;
  UnixSocketServer(UnixSocketServer&&) = delete;
  UnixSocketServer& operator=(UnixSocketServer&&) = delete;

  /// Starts listening: creates the missing parent directories (private to the user, 0700),
  /// frees the path and listens on it. The socket's directory must be the user's own and
  /// writable by nobody else; every directory above it the user's or root's and writable by
  /// nobody else (a sticky one of root's aside), and every symbolic link on the way the user's
  /// or root's. The directory is resolved once and the socket bound where it really lies.
  /// Freeing the path removes a stale socket file that nobody listens on, and this server's
  /// own: called while listening, start() replaces the listener with a fresh one on the same
  /// path, and connections already accepted go on. It never removes anything else. Every
  /// socket the server opens or accepts is closed on exec.
  ///
  /// Throws std::filesystem::filesystem_error naming the directory or link ("cannot create
  /// directory" with the system's error code; or "socket directory is owned by another user",
  /// "socket directory is writable by group or others", "directory above the socket is owned
  /// by another user", "directory above the socket is writable by group or others", "symbolic
  /// link on the way to the socket is owned by another user", EACCES), and std::system_error
  /// for the path: "another server is listening on PATH" (EADDRINUSE), "PATH is a regular
  /// file, not a socket" (EEXIST; likewise a symbolic link, a named pipe, and "a directory"
  /// with EISDIR), "PATH.lock is a named pipe, not a regular file" (likewise), "PATH.lock is
  /// owned by another user" (EACCES), "cannot listen on an empty path" or "cannot listen on
  /// PATH: it names no file" (EINVAL), or "cannot listen on PATH" with the system's error code
  /// when the socket cannot be bound or listened on. The server then stays as it was. A
  /// listening server holds the lock file "PATH.lock", which stays beside the socket, until
  /// stop() or its destruction: another server that starts on the path meanwhile is refused.
  ///
  /// start() and stop() may be called from any thread, handlers of this server included, and
  /// never wait for the server's threads.
  void start();

  /// Stops listening: no further connection is accepted and the socket file is removed, when it
  /// is still the one this server listens on. Connections accepted earlier are still served.
  /// Never fails; when not listening, it does nothing.
  void stop() noexcept;

  [[nodiscard]] const std::filesystem::path& path() const noexcept;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace kesto::ipc
