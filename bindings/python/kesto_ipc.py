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

    with kesto_ipc.Client(path) as client:
        reply = client.round_trip(b'{"v":5,"id":"1","type":"ping"}')
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Callable, Optional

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


def _load() -> ctypes.CDLL:
    path = os.environ.get("KESTO_IPC_LIBRARY")
    if not path:
        names = ["kesto-ipc.1.dylib", "libkesto-ipc.1.dylib"] if sys.platform == "darwin" else [
            f"libkesto-ipc.so.{ABI_VERSION}"]
        found = ctypes.util.find_library("kesto-ipc")
        path = found or names[0]
    # CDLL releases the GIL for every call, so that the server's threads can call back into
    # Python while a call such as Server.close() waits for them.
    return ctypes.CDLL(path)


_lib = _load()
_error_p = ctypes.c_void_p
_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)


def _declare(name, result, *arguments):
    function = getattr(_lib, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


_version = _declare("kesto_ipc_version", ctypes.c_int)
_error_status = _declare("kesto_error_status", ctypes.c_int, _error_p)
_error_message = _declare("kesto_error_message", ctypes.c_char_p, _error_p)
_error_errno = _declare("kesto_error_errno", ctypes.c_int, _error_p)
_error_free = _declare("kesto_error_free", None, _error_p)
_free = _declare("kesto_free", None, ctypes.c_void_p)
_endpoint_socket_copy = _declare("kesto_endpoint_socket_copy", ctypes.c_int, ctypes.POINTER(ctypes.c_void_p),
                                 ctypes.POINTER(_error_p))
_frame_prefix = _declare("kesto_frame_prefix", ctypes.c_int, ctypes.c_size_t, ctypes.c_char_p,
                         ctypes.POINTER(_error_p))
_frame_length = _declare("kesto_frame_length", ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                         ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(_error_p))
_reply_send = _declare("kesto_reply_send", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)
_reply_none = _declare("kesto_reply_none", None, ctypes.c_void_p)
_reply_close = _declare("kesto_reply_close", None, ctypes.c_void_p)
_server_create = _declare("kesto_server_create", ctypes.c_int, ctypes.c_char_p, _HANDLER, ctypes.c_void_p,
                          ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(_error_p))
_server_start = _declare("kesto_server_start", ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_error_p))
_server_stop = _declare("kesto_server_stop", None, ctypes.c_void_p)
_server_destroy = _declare("kesto_server_destroy", None, ctypes.c_void_p)
_client_connect = _declare("kesto_client_connect", ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p),
                           ctypes.POINTER(_error_p))
_client_round_trip = _declare("kesto_client_round_trip", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p,
                              ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t),
                              ctypes.POINTER(_error_p))
_client_close = _declare("kesto_client_close", None, ctypes.c_void_p)


class Error(Exception):
    """A failure of the library: `status` (one of the module's status codes), `errno` (0 when
    there is no system error behind it) and the library's text as the message."""

    def __init__(self, status: int, message: str, errno: int = 0):
        super().__init__(message)
        self.status = status
        self.errno = errno


def _check(status: int, error: ctypes.c_void_p) -> None:
    if status == OK:
        return
    if not error.value:
        raise Error(status, f"kesto-ipc failed with status {status}")
    try:
        text = (_error_message(error) or b"").decode("utf-8", "replace")
        raise Error(_error_status(error), text, _error_errno(error))
    finally:
        _error_free(error)


def version() -> str:
    """The loaded library's release, "MAJOR.MINOR.PATCH"."""
    number = _version()
    return f"{number // 10000}.{number // 100 % 100}.{number % 100}"


def socket_path() -> str:
    """The socket's default path: KESTO_SOCKET when set, else the per-user location."""
    path, error = ctypes.c_void_p(), _error_p()
    _check(_endpoint_socket_copy(ctypes.byref(path), ctypes.byref(error)), error)
    try:
        return ctypes.string_at(path.value).decode("utf-8", "surrogateescape")
    finally:
        _free(path)


def frame_prefix(body_size: int) -> bytes:
    """The 4-byte prefix of a body of `body_size` bytes; Error MESSAGE_TOO_LARGE above the limit."""
    prefix, error = ctypes.create_string_buffer(PREFIX_SIZE), _error_p()
    _check(_frame_prefix(body_size, prefix, ctypes.byref(error)), error)
    return prefix.raw


def frame_length(header: bytes) -> int:
    """The body length that the first 4 bytes announce; Error TRUNCATED_PREFIX for fewer."""
    length, error = ctypes.c_uint32(), _error_p()
    _check(_frame_length(header, len(header), ctypes.byref(length), ctypes.byref(error)), error)
    return length.value


class Reply:
    """The answer to one message of a deferred handler: call exactly one of send(), none() or
    close(), from any thread. The connection's next message waits for it."""

    def __init__(self, handle: int):
        self._handle = handle
        self._lock = threading.Lock()

    def _take(self) -> int:
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is None:
            raise RuntimeError("this reply has been given already")
        return handle

    def send(self, reply: bytes) -> None:
        """Answers with these bytes (dropped, as no reply, when over MAX_OUTGOING_SIZE)."""
        status = _reply_send(self._take(), bytes(reply), len(reply))
        if status != OK:
            raise Error(status, "the reply could not be sent")

    def none(self) -> None:
        """No answer to this message; the connection stays open."""
        _reply_none(self._take())

    def close(self) -> None:
        """Closes the connection instead of answering."""
        _reply_close(self._take())


Handler = Callable[[bytes], Optional[bytes]]
DeferredHandler = Callable[[bytes, Reply], None]


class Server:
    """The application's side of the socket. `handler(message)` returns the reply's bytes or
    None; with deferred=True, `handler(message, reply)` answers through `reply`, now or later
    from any thread. Handlers run on the server's threads: one call at a time per connection,
    calls for different connections at the same time. A handler that raises closes its
    connection; the server goes on."""

    def __init__(self, path: str, handler, deferred: bool = False):
        self.path = path
        self._handler = handler
        self._deferred = deferred
        # Kept for as long as the server lives: the library calls it.
        self._callback = _HANDLER(self._call)
        server, error = ctypes.c_void_p(), _error_p()
        _check(_server_create(os.fsencode(path), self._callback, None, ctypes.byref(server), ctypes.byref(error)),
               error)
        self._server = server

    def _call(self, _context, message, length, reply) -> int:
        # Nothing may propagate into the library: a failure is the status that closes the connection.
        answer_later = None
        try:
            body = ctypes.string_at(message, length) if length else b""
            if self._deferred:
                answer_later = Reply(reply)
                self._handler(body, answer_later)
                return 0
            answer = self._handler(body)
            if answer is None:
                _reply_none(reply)
            else:
                answer = bytes(answer)
                _reply_send(reply, answer, len(answer))
            return 0
        except BaseException:  # noqa: BLE001 - reported as the handler's failure
            if answer_later is not None:
                # Whoever holds the reply completes it: the handler's failure counts only while
                # nobody has taken it, and then the library has it back.
                try:
                    answer_later._take()
                except RuntimeError:
                    return 0
            return 1

    def start(self) -> None:
        """Listens; Error SYSTEM_ERROR with the reason when it cannot."""
        error = _error_p()
        _check(_server_start(self._server, ctypes.byref(error)), error)

    def stop(self) -> None:
        """Stops listening and removes the socket file; open connections are still served."""
        if self._server:
            _server_stop(self._server)

    def close(self) -> None:
        """Ends the server: waits for running handlers and closes every connection."""
        if self._server:
            server, self._server = self._server, None
            _server_destroy(server)

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exception) -> None:
        self.stop()
        self.close()


class Client:
    """A blocking connection to the socket at `path`: round_trip() sends one message and returns
    the one reply. Error CLIENT_ERROR (with errno where the system said why) or
    MESSAGE_TOO_LARGE."""

    def __init__(self, path: str):
        client, error = ctypes.c_void_p(), _error_p()
        _check(_client_connect(os.fsencode(path), ctypes.byref(client), ctypes.byref(error)), error)
        self._client = client

    def round_trip(self, message: bytes) -> bytes:
        if not self._client:
            raise ValueError("the client is closed")
        reply, length, error = ctypes.c_void_p(), ctypes.c_size_t(), _error_p()
        message = bytes(message)
        _check(_client_round_trip(self._client, message, len(message), ctypes.byref(reply), ctypes.byref(length),
                                  ctypes.byref(error)), error)
        try:
            return ctypes.string_at(reply.value, length.value)
        finally:
            _free(reply)

    def close(self) -> None:
        if self._client:
            client, self._client = self._client, None
            _client_close(client)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exception) -> None:
        self.close()
