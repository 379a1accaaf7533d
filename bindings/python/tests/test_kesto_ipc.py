"""The Python binding against the freshly built shared library (KESTO_IPC_LIBRARY): its own
server and client over a real socket, answers now and later, the faults of handlers and replies,
the client's time limit and errors, threads, signals and the interpreter's exit."""

from __future__ import annotations

import array
import errno
import gc
import os
import shutil
import signal
import socket
import struct
import queue
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from typing import Callable, Iterator, List, Optional, Tuple

import pytest

import kesto_ipc

PACKAGE_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(kesto_ipc.__file__)))


def frame(body: bytes) -> bytes:
    return struct.pack("=I", len(body)) + body


def read_exactly(connection: socket.socket, count: int) -> Optional[bytes]:
    data = b""
    while len(data) < count:
        chunk = connection.recv(min(count - len(data), 65536))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(connection: socket.socket) -> Optional[bytes]:
    """One frame's body, or None at the end of the stream."""
    prefix = read_exactly(connection, 4)
    return None if prefix is None else read_exactly(connection, struct.unpack("=I", prefix)[0])


def wait_for(condition: Callable[[], bool], seconds: float = 20) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting"
        time.sleep(0.02)


@pytest.fixture
def folder() -> Iterator[str]:
    # Short, for the socket path's limit.
    path = tempfile.mkdtemp(prefix="kesto-py-", dir="/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def path(folder: str) -> str:
    return os.path.join(folder, "app", "kesto.sock")


class Serving:
    """Servers and raw connections of one test, all closed at its end."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.servers: List[kesto_ipc.Server] = []
        self.connections: List[socket.socket] = []

    def serve(self, handler: kesto_ipc.Handler) -> kesto_ipc.Server:
        server = kesto_ipc.Server(self.path, handler)
        self.servers.append(server)
        server.start()
        return server

    def serve_deferred(self, handler: kesto_ipc.DeferredHandler) -> kesto_ipc.Server:
        server = kesto_ipc.Server(self.path, handler, deferred=True)
        self.servers.append(server)
        server.start()
        return server

    def connect(self) -> socket.socket:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.settimeout(20)
        connection.connect(self.path)
        self.connections.append(connection)
        return connection


@pytest.fixture
def serving(path: str) -> Iterator[Serving]:
    serving = Serving(path)
    yield serving
    for connection in serving.connections:
        connection.close()
    for server in serving.servers:
        server.close()


class Held:
    """A deferred handler that keeps every message's Reply for the test to answer."""

    def __init__(self) -> None:
        self.calls: List[Tuple[bytes, kesto_ipc.Reply]] = []

    def __call__(self, message: bytes, reply: kesto_ipc.Reply) -> None:
        self.calls.append((message, reply))

    def wait(self, count: int = 1) -> kesto_ipc.Reply:
        wait_for(lambda: len(self.calls) >= count)
        return self.calls[count - 1][1]


class Child:
    """A Python process running `script` with this kesto_ipc and library, its output read line
    by line as it comes."""

    def __init__(self, script: str, *arguments: str) -> None:
        environment = dict(os.environ, PYTHONPATH=PACKAGE_FOLDER, PYTHONUNBUFFERED="1")
        # Python leaves SIGINT alone when it starts ignored (as in a shell's background job), and a
        # blocked signal stays blocked across exec.
        script = ("import signal; signal.signal(signal.SIGINT, signal.default_int_handler); "
                  "signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})\n" + textwrap.dedent(script))
        self.process = subprocess.Popen([sys.executable, "-c", script, *arguments], env=environment,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines: queue.Queue[str] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put("(end of output)")

    def fail(self, why: str) -> None:
        self.process.kill()
        _, errors = self.process.communicate()
        pytest.fail(f"{why}: {errors}")

    def expect(self, line: str, seconds: float = 20) -> None:
        try:
            printed = self.lines.get(timeout=seconds)
        except queue.Empty:
            self.fail(f"the child printed nothing in {seconds} s where {line!r} was expected")
        if printed != line:
            self.fail(f"the child printed {printed!r} instead of {line!r}")

    def end(self) -> Tuple[int, str]:
        try:
            _, errors = self.process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the child did not end")
        return self.process.returncode, errors


class TestServer:
    def test_answers_in_order_with_none_and_any_bytes_like_reply_by_its_bytes(self, serving: Serving) -> None:
        answers = {
            b"upper": b"UPPER",
            b"none": None,
            b"bytearray": bytearray(b"ba"),
            b"array": array.array("H", [1, 2, 3]),  # 6 bytes, not 3
            b"strided": memoryview(b"a-b-c")[::2],
            b"empty": b"",
            b"large": b"L" * 300000,
        }
        serving.serve(lambda message: answers[message])
        connection = serving.connect()
        connection.sendall(b"".join(frame(m) for m in answers))
        for message, answer in answers.items():
            if answer is not None:
                assert read_frame(connection) == bytes(answer), message

    def test_a_failed_handler_is_reported_with_its_traceback_and_its_connection_closed(
            self, serving: Serving, capsys: pytest.CaptureFixture[str]) -> None:
        def handler(message: bytes) -> Optional[kesto_ipc.BytesLike]:
            if message == b"raise":
                raise LookupError("nothing for this message")
            outcomes: dict[bytes, object] = {b"str": "text", b"int": 5, b"too large": b"x" * 1048577}
            return outcomes[message] if message in outcomes else message  # type: ignore[return-value]

        serving.serve(handler)
        for message, reported in [(b"raise", "LookupError: nothing for this message"),
                                  (b"str", "TypeError: a handler's reply is bytes-like"),
                                  (b"int", "TypeError: a handler's reply is bytes-like"),
                                  (b"too large", "Error: messageTooLarge(1048577)")]:
            connection = serving.connect()
            connection.sendall(frame(message))
            assert read_frame(connection) is None, message  # closed, not answered with zero bytes
            errors = capsys.readouterr().err
            assert f"kesto_ipc: the handler of the server at {serving.path} failed" in errors
            assert "Traceback (most recent call last)" in errors and reported in errors, errors
        with kesto_ipc.Client(serving.path) as client:
            assert client.round_trip(b"still") == b"still"

    def test_deferred_replies_come_from_another_thread_once_each(self, serving: Serving) -> None:
        held = Held()
        serving.serve_deferred(held)
        connection = serving.connect()
        connection.sendall(frame(b"first") + frame(b"second"))
        reply = held.wait()
        threading.Thread(target=reply.send, args=(b"first answered",)).start()
        assert read_frame(connection) == b"first answered"
        with pytest.raises(RuntimeError):
            reply.send(b"twice")
        # The next message was handled only once the first was answered; closing answers it.
        held.wait(2).close()
        assert read_frame(connection) is None

    def test_a_refused_reply_is_refused_before_it_is_taken(self, serving: Serving) -> None:
        held = Held()
        serving.serve_deferred(held)
        connection = serving.connect()
        connection.sendall(frame(b"question"))
        reply = held.wait()
        for wrong, refused in [("text", TypeError), (5, TypeError), (None, TypeError),
                               (b"x" * 1048577, kesto_ipc.Error)]:
            with pytest.raises(refused):
                reply.send(wrong)  # type: ignore[arg-type]
        reply.send(array.array("i", [7]))
        assert read_frame(connection) == array.array("i", [7]).tobytes()

    def test_a_dropped_reply_closes_its_connection(self, serving: Serving) -> None:
        kept: List[kesto_ipc.Reply] = []

        def handler(message: bytes, reply: kesto_ipc.Reply) -> None:
            if message == b"keep":
                kept.append(reply)

        serving.serve_deferred(handler)
        dropped_at_once = serving.connect()
        dropped_at_once.sendall(frame(b"drop"))
        assert read_frame(dropped_at_once) is None
        dropped_later = serving.connect()
        dropped_later.sendall(frame(b"keep"))
        wait_for(lambda: len(kept) == 1)
        kept.clear()
        gc.collect()
        assert read_frame(dropped_later) is None

    def test_close_is_refused_in_its_own_handler_and_stop_is_not(self, serving: Serving) -> None:
        servers: List[kesto_ipc.Server] = []

        def handler(message: bytes) -> bytes:
            try:
                servers[0].close()
            except RuntimeError as refusal:
                return str(refusal).encode()
            return b"closed"

        servers.append(serving.serve(handler))
        with kesto_ipc.Client(serving.path) as client:
            assert client.round_trip(b"close").startswith(b"a server cannot be closed from its own handler")
        servers[0].close()  # from here it can
        servers[0].close()
        with pytest.raises(ValueError):
            servers[0].start()

    def test_start_fails_with_the_systems_reason(self, folder: str) -> None:
        blocker = os.path.join(folder, "file")
        with open(blocker, "w") as f:
            f.write("not a directory")
        with kesto_ipc.Server(os.path.join(blocker, "kesto.sock"), lambda m: m) as server:
            with pytest.raises(kesto_ipc.Error) as caught:
                server.start()
            assert (caught.value.status, caught.value.errno) == (kesto_ipc.SYSTEM_ERROR, errno.ENOTDIR)

    def test_a_server_never_closed_keeps_its_handler_and_is_closed_at_exit(self, path: str) -> None:
        # Collected without close(), while other callbacks are made, and still serving at exit
        # with a handler running: served by its own handler, closed then, no abort.
        process = Child("""
            import ctypes, gc, socket, struct, sys, time
            import kesto_ipc

            def make(path):
                kesto_ipc.Server(path, lambda m: b"mine " + m if m != b"slow" else time.sleep(1)).start()

            make(sys.argv[1])
            gc.collect()
            others = [ctypes.CFUNCTYPE(ctypes.c_int)(lambda: 0) for _ in range(1000)]
            with kesto_ipc.Client(sys.argv[1]) as client:
                print(client.round_trip(b"answer").decode())
            slow = socket.socket(socket.AF_UNIX)
            slow.connect(sys.argv[1])
            slow.sendall(struct.pack("=I", 4) + b"slow")
            time.sleep(0.2)
            print("exiting")
            """, path)
        process.expect("mine answer")
        process.expect("exiting")
        assert process.end() == (0, "")
        assert not os.path.exists(path), "the socket file outlived the interpreter"

    def test_the_main_thread_gets_each_sigint_while_a_server_runs(self, path: str) -> None:
        # Where a signal goes is the kernel's choice among the threads that do not block it:
        # several rounds, one signal each, with the server's threads busy.
        process = Child("""
            import signal, sys, threading
            import kesto_ipc

            server = kesto_ipc.Server(sys.argv[1], lambda m: m)
            server.start()

            done = threading.Event()

            def load():
                signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})  # left to the library's threads
                with kesto_ipc.Client(sys.argv[1]) as client:
                    while not done.is_set():
                        client.round_trip(b"keep the server's threads busy")

            loads = [threading.Thread(target=load) for _ in range(2)]
            for thread in loads:
                thread.start()
            for round in range(5):
                try:
                    print("ready")
                    signal.pause()
                except KeyboardInterrupt:
                    print("interrupted")
            done.set()
            for thread in loads:
                thread.join()
            """, path)
        for _ in range(5):
            process.expect("ready")
            os.kill(process.process.pid, signal.SIGINT)
            process.expect("interrupted")
        assert process.end() == (0, "")


class TestClient:
    def test_errors_are_os_errors_with_the_librarys_text_and_errno(self, path: str) -> None:
        with pytest.raises(kesto_ipc.Error) as caught:
            kesto_ipc.Client(path)
        assert isinstance(caught.value, OSError)
        assert (caught.value.status, caught.value.errno) == (kesto_ipc.CLIENT_ERROR, errno.ENOENT)
        assert str(caught.value) == caught.value.strerror == "ipc-client: connect failed: " + os.strerror(errno.ENOENT)

        with pytest.raises(kesto_ipc.Error) as caught:
            kesto_ipc.Client("/tmp/" + "p" * 99)
        assert (str(caught.value), caught.value.errno) == ("ipc-client: socket path too long", 0)

        # A peer that closes in the middle of the reply's prefix.
        os.makedirs(os.path.dirname(path))
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
            listener.bind(path)
            listener.listen()

            def peer() -> None:
                connection, _ = listener.accept()
                read_frame(connection)
                connection.sendall(b"\x05\x00")
                connection.close()

            threading.Thread(target=peer).start()
            with kesto_ipc.Client(path) as client:
                with pytest.raises(kesto_ipc.Error) as caught:
                    client.round_trip(b"x" * (kesto_ipc.MAX_OUTGOING_SIZE + 1))
                assert (caught.value.status, str(caught.value)) == (kesto_ipc.MESSAGE_TOO_LARGE,
                                                                    "messageTooLarge(1048577)")
                with pytest.raises(kesto_ipc.Error) as caught:
                    client.round_trip(b"ping")
                assert str(caught.value) == "ipc-client: connection closed mid-frame"
                # The connection's state is unknown after that: the client is closed.
                with pytest.raises(ValueError):
                    client.round_trip(b"ping")

    def test_a_time_limit_that_passes_is_a_timeout_error(self, serving: Serving) -> None:
        held = Held()
        serving.serve_deferred(held)
        client = kesto_ipc.Client(serving.path, timeout=0.3)
        assert client.timeout == 0.3
        with pytest.raises(TimeoutError) as caught:
            client.round_trip(b"never answered")
        assert isinstance(caught.value, kesto_ipc.Timeout) and isinstance(caught.value, kesto_ipc.Error)
        assert (caught.value.errno, caught.value.status) == (errno.ETIMEDOUT, kesto_ipc.CLIENT_ERROR)
        assert str(caught.value).startswith("ipc-client: no reply before the deadline")
        with pytest.raises(ValueError):
            client.round_trip(b"again")
        with kesto_ipc.Client(serving.path, timeout=5) as answered:
            threading.Timer(0.1, lambda: held.wait(2).send(b"in time")).start()
            assert answered.round_trip(b"question") == b"in time"
        for timeout, refused in [(0, ValueError), (-1, ValueError), (float("nan"), ValueError), (5e6, ValueError),
                                 ("1", TypeError), (True, TypeError)]:
            with pytest.raises(refused):
                kesto_ipc.Client(serving.path, timeout=timeout)  # type: ignore[arg-type]

    def test_close_during_a_round_trip_on_another_thread_waits_for_it(self, serving: Serving) -> None:
        held = Held()
        serving.serve_deferred(held)
        client = kesto_ipc.Client(serving.path)
        outcome: List[bytes] = []
        trip = threading.Thread(target=lambda: outcome.append(client.round_trip(b"question")))
        trip.start()
        reply = held.wait()
        client.close()
        client.close()
        reply.send(b"answer")
        trip.join(20)
        assert outcome == [b"answer"]
        with pytest.raises(ValueError):
            client.round_trip(b"again")

    def test_round_trips_from_several_threads_take_turns(self, serving: Serving) -> None:
        serving.serve(lambda message: message)
        wrong: List[Tuple[bytes, bytes]] = []
        with kesto_ipc.Client(serving.path) as client:
            def trips(thread: int) -> None:
                for n in range(100):
                    message = f"{thread}:{n}:".encode() * (n + 1)
                    answer = client.round_trip(message)
                    if answer != message:
                        wrong.append((message, answer))

            threads = [threading.Thread(target=trips, args=(t,)) for t in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
        assert wrong == []

    def test_ctrl_c_interrupts_a_round_trip(self, serving: Serving) -> None:
        held = Held()
        serving.serve_deferred(held)
        process = Child("""
            import sys
            import kesto_ipc

            client = kesto_ipc.Client(sys.argv[1])
            print("asking")
            try:
                client.round_trip(b"never answered")
            except KeyboardInterrupt:
                print("interrupted")
                try:
                    client.round_trip(b"again")
                except ValueError:
                    sys.exit(3)
            """, serving.path)
        process.expect("asking")
        held.wait()
        os.kill(process.process.pid, signal.SIGINT)
        process.expect("interrupted")
        assert process.end() == (3, "")


class TestArguments:
    @pytest.mark.parametrize("make", [lambda p: kesto_ipc.Server(p, lambda m: m), lambda p: kesto_ipc.Client(p),
                                      lambda p: kesto_ipc.Server(p.encode(), lambda m: m)])
    def test_a_nul_in_a_path_is_refused(self, folder: str, make: Callable[[str], object]) -> None:
        with pytest.raises(ValueError, match="NUL"):
            make(os.path.join(folder, "app\0ignored", "kesto.sock"))
        assert os.listdir(folder) == []

    def test_a_missing_library_names_what_to_install_or_set(self, folder: str) -> None:
        missing = os.path.join(folder, "libkesto-ipc.so.1")
        process = subprocess.run([sys.executable, "-c", "import kesto_ipc"], capture_output=True, text=True,
                                 env=dict(os.environ, PYTHONPATH=PACKAGE_FOLDER, KESTO_IPC_LIBRARY=missing))
        assert f"ImportError: kesto_ipc: KESTO_IPC_LIBRARY={missing} could not be loaded" in process.stderr
        environment = {k: v for k, v in os.environ.items() if k not in ("KESTO_IPC_LIBRARY", "LD_LIBRARY_PATH")}
        process = subprocess.run([sys.executable, "-c", "import kesto_ipc"], capture_output=True, text=True,
                                 env=dict(environment, PYTHONPATH=PACKAGE_FOLDER))
        if process.returncode == 0:
            pytest.skip("the library is installed on this system")
        assert "the shared library libkesto-ipc" in process.stderr and "KESTO_IPC_LIBRARY" in process.stderr
        if sys.platform.startswith("linux"):
            assert "libkesto-ipc1" in process.stderr


class TestHelpers:
    def test_socket_path_frame_helpers_version_and_names(self, monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.setenv("KESTO_SOCKET", "/tmp/elsewhere/kesto.sock")
        assert kesto_ipc.socket_path() == "/tmp/elsewhere/kesto.sock"
        assert kesto_ipc.frame_prefix(kesto_ipc.MAX_OUTGOING_SIZE) == struct.pack("=I", 1048576)
        with pytest.raises(kesto_ipc.Error) as caught:
            kesto_ipc.frame_prefix(kesto_ipc.MAX_OUTGOING_SIZE + 1)
        assert caught.value.status == kesto_ipc.MESSAGE_TOO_LARGE
        assert kesto_ipc.frame_length(b"\xff\xff\xff\xff\x01") == kesto_ipc.MAX_LENGTH
        with pytest.raises(kesto_ipc.Error) as caught:
            kesto_ipc.frame_length(b"\x01\x00\x00")
        assert caught.value.status == kesto_ipc.TRUNCATED_PREFIX
        assert kesto_ipc.version().count(".") == 2
        for name in kesto_ipc.__all__:
            assert hasattr(kesto_ipc, name), name

    def test_the_readmes_example_runs(self, path: str) -> None:
        readme = open(os.path.join(PACKAGE_FOLDER, "..", "..", "README.md"), encoding="utf-8").read()
        section = readme[readme.index("### Python"):]
        example = section[section.index("```python\n") + 10:section.index("```\n", section.index("```python"))]
        process = Child(example.replace("/tmp/kesto-echo/echo.sock", path))
        assert process.end() == (0, "")
