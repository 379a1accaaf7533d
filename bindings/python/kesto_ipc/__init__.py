"""KestoIPC for Python: the application's socket server and the blocking client, on the C
interface of the shared library libkesto-ipc (<kesto/ipc.h>) through ctypes. Standard library
only.

The library is loaded from KESTO_IPC_LIBRARY when set (a path), else found by the system's
usual search (libkesto-ipc.so.1, libkesto-ipc.1.dylib).

    import kesto_ipc

    def handle(message: bytes) -> bytes | None:
        return message  # the reply's bytes, or None for no reply

    with kesto_ipc.Server(kesto_ipc.socket_path(), handle) as server:
        server.start()
        ...

    with kesto_ipc.Client(path, timeout=5.0) as client:
        reply = client.round_trip(b'{"v":5,"id":"1","type":"ping"}')

Failures of the library are `Error`s, which are `OSError`s; a time limit that passed is a
`Timeout`, which is also a `TimeoutError`.
"""

from __future__ import annotations

import atexit
import ctypes
import errno as _errno
import math
import os
import signal
import sys
import threading
import traceback
from typing import TYPE_CHECKING, Any, Callable, List, Literal, Optional, Set, Union, cast, overload

__all__ = [
    "ABI_VERSION",
    "BUFFER_TOO_SMALL",
    "BytesLike",
    "CLIENT_ERROR",
    "Client",
    "DeferredHandler",
    "Error",
    "Handler",
    "INTERNAL_ERROR",
    "INVALID_ARGUMENT",
    "MAX_LENGTH",
    "MAX_OUTGOING_SIZE",
    "MESSAGE_TOO_LARGE",
    "OK",
    "OUT_OF_MEMORY",
    "PREFIX_SIZE",
    "PROTOCOL_VERSION",
    "Reply",
    "SYSTEM_ERROR",
    "Server",
    "SocketPath",
    "TRUNCATED_PREFIX",
    "Timeout",
    "frame_length",
    "frame_prefix",
    "socket_path",
    "version",
]

PROTOCOL_VERSION = 5
PREFIX_SIZE = 4
MAX_OUTGOING_SIZE = 1048576
MAX_LENGTH = 4294967295
ABI_VERSION = 1

# kesto_status
OK = 0
INVALID_ARGUMENT = 1
MESSAGE_TOO_LARGE = 2
TRUNCATED_PREFIX = 3
CLIENT_ERROR = 4
SYSTEM_ERROR = 5
BUFFER_TOO_SMALL = 6
OUT_OF_MEMORY = 7
INTERNAL_ERROR = 8

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer as BytesLike
else:
    BytesLike = Union[bytes, bytearray, memoryview]
"""Anything with the buffer protocol: bytes, bytearray, memoryview, array.array, ..."""

SocketPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# A message's bytes in; the reply's bytes, or None for no reply, out.
Handler = Callable[[bytes], Optional[BytesLike]]
# A message's bytes and the Reply that answers it, now or later, from any thread.
DeferredHandler = Callable[[bytes, "Reply"], None]


def _load() -> ctypes.CDLL:
    library = f"libkesto-ipc.{ABI_VERSION}.dylib" if sys.platform == "darwin" else f"libkesto-ipc.so.{ABI_VERSION}"
    configured = os.environ.get("KESTO_IPC_LIBRARY")
    candidates = [configured] if configured else [library]
    if not configured and sys.platform == "darwin":
        # dyld's fallback search has no Homebrew folder.
        candidates += [f"/opt/homebrew/lib/{library}", f"/usr/local/lib/{library}"]
    problems = []
    for candidate in candidates:
        try:
            # CDLL releases the GIL for every call, so that the server's threads can call back
            # into Python while a call such as Server.close() waits for them.
            return ctypes.CDLL(candidate)
        except OSError as problem:
            problems.append(str(problem))
    if configured:
        advice = (f"KESTO_IPC_LIBRARY={configured} could not be loaded ({problems[0]}): set it to the path "
                  f"of {library}, or unset it to use the installed library")
    else:
        install = ("the Debian package libkesto-ipc1 (apt install libkesto-ipc1)" if sys.platform != "darwin"
                   else "KestoIPC (cmake --install)")
        advice = (f"the shared library {library} was not found ({problems[0]}): install {install}, "
                  f"or set KESTO_IPC_LIBRARY to the library's path")
    raise ImportError(f"kesto_ipc: {advice}", name=__name__)


_lib = _load()
_error_p = ctypes.c_void_p
_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)


def _declare(name: str, result: Any, *arguments: Any) -> Any:
    function = getattr(_lib, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


_size_p = ctypes.POINTER(ctypes.c_size_t)
_void_pp = ctypes.POINTER(ctypes.c_void_p)
_version = _declare("kesto_ipc_version", ctypes.c_int)
_error_status = _declare("kesto_error_status", ctypes.c_int, _error_p)
_error_message = _declare("kesto_error_message", ctypes.c_char_p, _error_p)
_error_errno = _declare("kesto_error_errno", ctypes.c_int, _error_p)
_error_free = _declare("kesto_error_free", None, _error_p)
_free = _declare("kesto_free", None, ctypes.c_void_p)
_endpoint_socket_copy = _declare("kesto_endpoint_socket_copy", ctypes.c_int, _void_pp, _void_pp)
_frame_prefix = _declare("kesto_frame_prefix", ctypes.c_int, ctypes.c_size_t, ctypes.c_char_p, _void_pp)
_frame_length = _declare("kesto_frame_length", ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                         ctypes.POINTER(ctypes.c_uint32), _void_pp)
_reply_send = _declare("kesto_reply_send", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)
_reply_none = _declare("kesto_reply_none", None, ctypes.c_void_p)
_reply_close = _declare("kesto_reply_close", None, ctypes.c_void_p)
_server_create = _declare("kesto_server_create", ctypes.c_int, ctypes.c_char_p, _HANDLER, ctypes.c_void_p, _void_pp,
                          _void_pp)
_server_start = _declare("kesto_server_start", ctypes.c_int, ctypes.c_void_p, _void_pp)
_server_stop = _declare("kesto_server_stop", None, ctypes.c_void_p)
_server_destroy = _declare("kesto_server_destroy", None, ctypes.c_void_p)
_client_connect = _declare("kesto_client_connect", ctypes.c_int, ctypes.c_char_p, _void_pp, _void_pp)
_client_connect_within = _declare("kesto_client_connect_within", ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32,
                                  _void_pp, _void_pp)
_client_round_trip = _declare("kesto_client_round_trip", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p,
                              ctypes.c_size_t, _void_pp, _size_p, _void_pp)
_client_round_trip_within = _declare("kesto_client_round_trip_within", ctypes.c_int, ctypes.c_void_p,
                                     ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, _void_pp, _size_p, _void_pp)
_client_close = _declare("kesto_client_close", None, ctypes.c_void_p)


class Error(OSError):
    """A failure of the library, with its text (str(), `strerror`), the system's error number
    behind it (`errno`, 0 when there is none) and the library's status code (`status`)."""

    status: int

    def __init__(self, status: int, message: str, number: int = 0) -> None:
        super().__init__(message)
        self.status = status
        self.errno = number
        self.strerror = message

    def __str__(self) -> str:
        return self.strerror


class Timeout(Error, TimeoutError):
    """The client's time limit passed (errno ETIMEDOUT)."""


def _check(status: int, error: ctypes.c_void_p) -> None:
    if status == OK:
        return
    if not error.value:
        raise Error(status, f"kesto-ipc failed with status {status}")
    try:
        text = cast(bytes, _error_message(error) or b"").decode("utf-8", "replace")
        code, number = int(_error_status(error)), int(_error_errno(error))
    finally:
        _error_free(error)
    raise (Timeout if number == _errno.ETIMEDOUT else Error)(code, text, number)


def _path_bytes(path: SocketPath) -> bytes:
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"the socket's path {path!r} holds a NUL byte")
    return encoded


def _bytes_of(data: object, what: str) -> bytes:
    """`data`'s bytes, all of them, whatever its item size; anything but a bytes-like object is
    refused (an int would otherwise make that many zero bytes)."""
    if isinstance(data, bytes):
        return data
    try:
        view = memoryview(cast(Any, data))
    except TypeError:
        raise TypeError(f"{what} is bytes-like (bytes, bytearray, memoryview, array, ...), "
                        f"not {type(data).__name__}") from None
    with view:
        return view.tobytes()


def version() -> str:
    """The loaded library's release, "MAJOR.MINOR.PATCH"."""
    number = int(_version())
    return f"{number // 10000}.{number // 100 % 100}.{number % 100}"


def socket_path() -> str:
    """The socket's default path: KESTO_SOCKET when set, else the per-user location."""
    path, error = ctypes.c_void_p(), _error_p()
    _check(_endpoint_socket_copy(ctypes.byref(path), ctypes.byref(error)), error)
    try:
        return ctypes.string_at(cast(int, path.value)).decode("utf-8", "surrogateescape")
    finally:
        _free(path)


def frame_prefix(body_size: int) -> bytes:
    """The 4-byte prefix of a body of `body_size` bytes; Error MESSAGE_TOO_LARGE above the limit."""
    if body_size < 0:
        raise ValueError(f"a body's size is not negative: {body_size}")
    prefix, error = ctypes.create_string_buffer(PREFIX_SIZE), _error_p()
    _check(_frame_prefix(body_size, prefix, ctypes.byref(error)), error)
    return prefix.raw


def frame_length(header: BytesLike) -> int:
    """The body length that the first 4 bytes announce; Error TRUNCATED_PREFIX for fewer."""
    data = _bytes_of(header, "a frame's header")
    length, error = ctypes.c_uint32(), _error_p()
    _check(_frame_length(data, len(data), ctypes.byref(length), ctypes.byref(error)), error)
    return length.value


def _too_large(size: int) -> Error:
    return Error(MESSAGE_TOO_LARGE, f"messageTooLarge({size})")


class Reply:
    """The answer to one message of a deferred handler: call exactly one of send(), none() or
    close(), from any thread. The connection's next message waits for it; a Reply dropped
    without an answer closes its connection."""

    def __init__(self, handle: int) -> None:
        self._handle: Optional[int] = handle
        self._lock = threading.Lock()

    def _take(self) -> int:
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is None:
            raise RuntimeError("this reply has been given already")
        return handle

    def send(self, reply: BytesLike) -> None:
        """Answers with these bytes. A reply that is not bytes-like (TypeError) or is over
        MAX_OUTGOING_SIZE (Error MESSAGE_TOO_LARGE) is refused and the Reply stays open."""
        data = _bytes_of(reply, "a reply")
        if len(data) > MAX_OUTGOING_SIZE:
            raise _too_large(len(data))
        status = int(_reply_send(self._take(), data, len(data)))
        if status != OK:
            raise Error(status, "the reply could not be sent; its connection is closed")

    def none(self) -> None:
        """No answer to this message; the connection stays open."""
        _reply_none(self._take())

    def close(self) -> None:
        """Closes the connection instead of answering."""
        _reply_close(self._take())

    def __del__(self, _close: Any = _reply_close) -> None:
        # No one else holds this Reply any more: the connection would wait for ever.
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            _close(handle)


# The servers whose handler call this thread is in: their close() would wait for that call.
_serving = threading.local()
# Servers not closed yet: the library calls their handlers, so they stay alive until close().
_live_servers: Set["Server"] = set()
_live_lock = threading.Lock()


def _handler_stack() -> List["Server"]:
    stack: Optional[List[Server]] = getattr(_serving, "servers", None)
    if stack is None:
        stack = _serving.servers = []
    return stack


class Server:
    """The application's side of the socket. `handler(message)` returns the reply's bytes or
    None; with deferred=True, `handler(message, reply)` answers through `reply`, now or later
    from any thread. Handlers run on the server's threads: one call at a time per connection,
    calls for different connections at the same time.

    A handler that raises, or returns something that is not bytes-like or is over
    MAX_OUTGOING_SIZE, is reported on standard error with its traceback and its connection is
    closed; the server goes on. The server lives until close() (also when no reference to it
    is left); the servers still open when the interpreter exits are closed then."""

    @overload
    def __init__(self, path: SocketPath, handler: Handler, deferred: Literal[False] = ...) -> None:
        ...

    @overload
    def __init__(self, path: SocketPath, handler: DeferredHandler, deferred: Literal[True]) -> None:
        ...

    def __init__(self, path: SocketPath, handler: Union[Handler, DeferredHandler], deferred: bool = False) -> None:
        encoded = _path_bytes(path)
        self.path: SocketPath = path
        self._handler = handler
        self._deferred = deferred
        self._lock = threading.Lock()
        self._callback: Any = _HANDLER(self._call)
        server, error = ctypes.c_void_p(), _error_p()
        _check(_server_create(encoded, self._callback, None, ctypes.byref(server), ctypes.byref(error)), error)
        self._handle: Optional[int] = server.value
        with _live_lock:
            _live_servers.add(self)

    def _report(self) -> None:
        text = (f"kesto_ipc: the handler of the server at {os.fsdecode(self.path)} failed; "
                f"its connection is closed\n{traceback.format_exc()}")
        if sys.stderr is not None:
            try:
                sys.stderr.write(text)
                sys.stderr.flush()
            except (OSError, ValueError):
                pass  # standard error is gone: nowhere left to report to

    def _call(self, _context: Optional[int], message: Optional[int], length: int, reply: int) -> int:
        # Nothing may propagate into the library: a failure is the status that closes the connection.
        stack = _handler_stack()
        stack.append(self)
        answer_later: Optional[Reply] = None
        try:
            body = ctypes.string_at(message, length) if message is not None and length else b""
            if self._deferred:
                answer_later = Reply(reply)
                cast(DeferredHandler, self._handler)(body, answer_later)
                return 0
            answer = cast(Handler, self._handler)(body)
            if answer is None:
                _reply_none(reply)
                return 0
            data = _bytes_of(answer, "a handler's reply")
            if len(data) > MAX_OUTGOING_SIZE:
                raise _too_large(len(data))
            return 1 if _reply_send(reply, data, len(data)) != OK else 0
        except BaseException:  # noqa: BLE001 - reported, and answered as the handler's failure
            self._report()
            if answer_later is not None:
                # Whoever took the reply completed it; otherwise the library has it back.
                try:
                    answer_later._take()
                except RuntimeError:
                    return 0
            return 1
        finally:
            stack.pop()

    def start(self) -> None:
        """Listens; Error SYSTEM_ERROR with the reason when it cannot."""
        with self._lock:
            handle = self._open_handle()
            error = _error_p()
            _check(_server_start(handle, ctypes.byref(error)), error)

    def stop(self) -> None:
        """Stops listening and removes the socket file; open connections are still served."""
        with self._lock:
            if self._handle is not None:
                _server_stop(self._handle)

    def close(self) -> None:
        """Stops the server and ends it: waits for running handlers and closes every
        connection. RuntimeError from one of this server's own handlers, which it would wait
        for."""
        if self in _handler_stack():
            raise RuntimeError("a server cannot be closed from its own handler, whose end its close() waits for; "
                               "close it from another thread")
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is None:
            return
        # Only this call holds the handle now; the handlers that run meanwhile find it closed.
        _server_stop(handle)
        _server_destroy(handle)
        self._callback = None
        with _live_lock:
            _live_servers.discard(self)

    def _open_handle(self) -> int:
        if self._handle is None:
            raise ValueError("the server is closed")
        return self._handle

    def __enter__(self) -> Server:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()


@atexit.register
def _close_live_servers() -> None:
    with _live_lock:
        servers = list(_live_servers)
    for server in servers:
        server.close()


def _milliseconds(timeout: Optional[float]) -> Optional[int]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"a timeout is a number of seconds or None, not {type(timeout).__name__}")
    if not timeout > 0:
        raise ValueError(f"a timeout is a positive number of seconds (None for no limit), not {timeout}")
    milliseconds = math.ceil(timeout * 1000)
    if milliseconds > 0xFFFFFFFF:
        raise ValueError(f"a timeout is at most {0xFFFFFFFF / 1000} seconds, not {timeout}")
    return milliseconds


# What a round trip's helper thread leaves to the main thread's own signal handlers.
_STOP_SIGNALS = {getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT") if hasattr(signal, name)}


class Client:
    """A blocking connection to the socket at `path`: round_trip() sends one message and returns
    the one reply. With `timeout` (seconds), connecting and each round trip are done within it
    or fail with Timeout. Failures: Error CLIENT_ERROR (with errno where the system said why)
    or MESSAGE_TOO_LARGE.

    Round trips from several threads take turns. On the main thread a round trip can be
    interrupted (Ctrl-C): the exchange is then cut off and the client closed. A round trip
    that failed otherwise than by a message that is too large closes the client too, as the
    connection's state is no longer known."""

    def __init__(self, path: SocketPath, timeout: Optional[float] = None) -> None:
        encoded = _path_bytes(path)
        self._timeout = _milliseconds(timeout)
        self._handle: Optional[int] = None
        self._running = False  # a library call uses the handle; close() leaves it to that call
        self._state = threading.Lock()
        self._turn = threading.Lock()
        client, error = ctypes.c_void_p(), _error_p()
        if self._timeout is None:
            status = _client_connect(encoded, ctypes.byref(client), ctypes.byref(error))
        else:
            status = _client_connect_within(encoded, self._timeout, ctypes.byref(client), ctypes.byref(error))
        _check(int(status), error)
        self._handle = client.value

    @property
    def timeout(self) -> Optional[float]:
        """The time limit of each round trip in seconds, or None."""
        return None if self._timeout is None else self._timeout / 1000

    def round_trip(self, message: BytesLike) -> bytes:
        data = _bytes_of(message, "a message")
        with self._turn:
            with self._state:
                if self._handle is None:
                    raise ValueError("the client is closed")
                handle, self._running = self._handle, True
            if threading.current_thread() is not threading.main_thread():
                outcome = self._exchange(handle, data)
            else:
                outcome = self._interruptible(handle, data)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    def _interruptible(self, handle: int, data: bytes) -> Union[bytes, BaseException]:
        # The library's call cannot be interrupted, so it runs on a thread of its own while the
        # main thread waits where a signal reaches it. Whoever marks the call first, the thread
        # taking it or the main thread giving it up, ends the call's hold on the handle.
        outcome: List[Union[bytes, BaseException]] = []
        done = threading.Event()
        taken = given_up = False

        def exchange() -> None:
            nonlocal taken
            with self._state:
                if given_up:
                    return
                taken = True
            outcome.append(self._exchange(handle, data))
            done.set()

        try:
            # Started with the stop signals blocked, so that the thread inherits them blocked;
            # one that comes meanwhile waits for the main thread.
            previous = signal.pthread_sigmask(signal.SIG_BLOCK, _STOP_SIGNALS)
            try:
                threading.Thread(target=exchange, name="kesto_ipc round trip", daemon=True).start()
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, previous)
            done.wait()
        except BaseException:
            # The exchange is cut off; a call under way closes the connection when it returns.
            with self._state:
                if not taken:
                    given_up, self._running = True, False
            self.close()
            raise
        return outcome[0]

    def _exchange(self, handle: int, data: bytes) -> Union[bytes, BaseException]:
        failed = True
        try:
            reply, length, error = ctypes.c_void_p(), ctypes.c_size_t(), _error_p()
            if self._timeout is None:
                status = _client_round_trip(handle, data, len(data), ctypes.byref(reply), ctypes.byref(length),
                                            ctypes.byref(error))
            else:
                status = _client_round_trip_within(handle, data, len(data), self._timeout, ctypes.byref(reply),
                                                   ctypes.byref(length), ctypes.byref(error))
            try:
                _check(int(status), error)
            except Error as problem:
                failed = problem.status != MESSAGE_TOO_LARGE
                return problem
            try:
                failed = False
                return ctypes.string_at(cast(int, reply.value), length.value)
            finally:
                _free(reply)
        except BaseException as problem:  # noqa: BLE001 - handed to the caller's thread
            return problem
        finally:
            with self._state:
                self._running = False
                if failed:
                    self._handle = None
                if self._handle is None:
                    _client_close(handle)

    def close(self) -> None:
        """Closes the connection; during a round trip on another thread, once that round trip
        has returned."""
        with self._state:
            handle, self._handle = self._handle, None
            if handle is not None and not self._running:
                _client_close(handle)

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()
