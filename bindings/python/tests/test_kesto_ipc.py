"""The Python binding against the freshly built shared library (KESTO_IPC_LIBRARY): its own
server and client over a real socket, answers now and later, failures, and each client error."""

import errno
import os
import socket
import struct
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import kesto_ipc  # noqa: E402


def frame(body: bytes) -> bytes:
    return struct.pack("=I", len(body)) + body


def read_exactly(connection: socket.socket, count: int):
    data = b""
    while len(data) < count:
        chunk = connection.recv(min(count - len(data), 65536))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(connection: socket.socket):
    """One frame's body, or None at the end of the stream."""
    prefix = read_exactly(connection, 4)
    return None if prefix is None else read_exactly(connection, struct.unpack("=I", prefix)[0])


class Fixture(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="kesto-py-", dir="/tmp")
        self.path = os.path.join(self.directory.name, "app", "kesto.sock")

    def tearDown(self):
        self.directory.cleanup()

    def serve(self, handler, deferred=False):
        server = kesto_ipc.Server(self.path, handler, deferred=deferred)
        self.addCleanup(server.close)
        self.addCleanup(server.stop)
        server.start()
        return server

    def connect(self) -> socket.socket:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.settimeout(20)
        connection.connect(self.path)
        self.addCleanup(connection.close)
        return connection


class ServerTest(Fixture):
    def test_answers_in_order_with_none_and_failures_per_connection(self):
        def handler(message: bytes):
            if message == b"none":
                return None
            if message == b"raise":
                raise RuntimeError("the handler failed")
            return message.upper()

        self.serve(handler)
        connection = self.connect()
        connection.sendall(b"".join(frame(m) for m in [b"a", b"none", b"", b"b" * 300000]))
        self.assertEqual(read_frame(connection), b"A")
        self.assertEqual(read_frame(connection), b"")
        self.assertEqual(read_frame(connection), b"B" * 300000)
        # A handler that raises closes its connection; the server serves on.
        connection.sendall(frame(b"raise"))
        self.assertIsNone(read_frame(connection))
        with kesto_ipc.Client(self.path) as client:
            self.assertEqual(client.round_trip(b"still"), b"STILL")

    def test_deferred_replies_come_from_another_thread(self):
        replies = []
        arrived = threading.Event()

        def handler(message: bytes, reply: kesto_ipc.Reply):
            replies.append((message, reply))
            arrived.set()

        self.serve(handler, deferred=True)
        connection = self.connect()
        connection.sendall(frame(b"first") + frame(b"second"))
        self.assertTrue(arrived.wait(20))
        message, reply = replies[0]
        threading.Thread(target=reply.send, args=(message + b" answered",)).start()
        self.assertEqual(read_frame(connection), b"first answered")
        with self.assertRaises(RuntimeError):
            reply.send(b"twice")
        # The next frame was handled only once the first was answered; closing answers it.
        for _ in range(200):
            if len(replies) == 2:
                break
            threading.Event().wait(0.05)
        replies[1][1].close()
        self.assertIsNone(read_frame(connection))

    def test_start_fails_with_the_systems_reason(self):
        blocker = os.path.join(self.directory.name, "file")
        with open(blocker, "w") as f:
            f.write("not a directory")
        with kesto_ipc.Server(os.path.join(blocker, "kesto.sock"), lambda m: m) as server:
            with self.assertRaises(kesto_ipc.Error) as caught:
                server.start()
        self.assertEqual(caught.exception.status, kesto_ipc.SYSTEM_ERROR)
        self.assertEqual(caught.exception.errno, errno.ENOTDIR)


class ClientTest(Fixture):
    def test_errors_of_the_client(self):
        with self.assertRaises(kesto_ipc.Error) as caught:
            kesto_ipc.Client(self.path)
        self.assertEqual((caught.exception.status, caught.exception.errno), (kesto_ipc.CLIENT_ERROR, errno.ENOENT))
        self.assertEqual(str(caught.exception), "ipc-client: connect failed: " + os.strerror(errno.ENOENT))

        with self.assertRaises(kesto_ipc.Error) as caught:
            kesto_ipc.Client("/tmp/" + "p" * 99)
        self.assertEqual(str(caught.exception), "ipc-client: socket path too long")

        # A peer that closes in the middle of the reply's prefix.
        os.makedirs(os.path.dirname(self.path))
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(self.path)
        listener.listen()

        def peer():
            connection, _ = listener.accept()
            read_frame(connection)
            connection.sendall(b"\x05\x00")
            connection.close()

        threading.Thread(target=peer).start()
        with kesto_ipc.Client(self.path) as client:
            with self.assertRaises(kesto_ipc.Error) as caught:
                client.round_trip(b"x" * (kesto_ipc.MAX_OUTGOING_SIZE + 1))
            self.assertEqual(caught.exception.status, kesto_ipc.MESSAGE_TOO_LARGE)
            self.assertEqual(str(caught.exception), "messageTooLarge(1048577)")
            with self.assertRaises(kesto_ipc.Error) as caught:
                client.round_trip(b"ping")
            self.assertEqual(str(caught.exception), "ipc-client: connection closed mid-frame")


class HelpersTest(unittest.TestCase):
    def test_socket_path_frame_helpers_and_version(self):
        saved = os.environ.get("KESTO_SOCKET")
        os.environ["KESTO_SOCKET"] = "/tmp/elsewhere/kesto.sock"
        try:
            self.assertEqual(kesto_ipc.socket_path(), "/tmp/elsewhere/kesto.sock")
        finally:
            if saved is None:
                del os.environ["KESTO_SOCKET"]
            else:
                os.environ["KESTO_SOCKET"] = saved
        self.assertEqual(kesto_ipc.frame_prefix(kesto_ipc.MAX_OUTGOING_SIZE), struct.pack("=I", 1048576))
        with self.assertRaises(kesto_ipc.Error) as caught:
            kesto_ipc.frame_prefix(kesto_ipc.MAX_OUTGOING_SIZE + 1)
        self.assertEqual(caught.exception.status, kesto_ipc.MESSAGE_TOO_LARGE)
        self.assertEqual(kesto_ipc.frame_length(b"\xff\xff\xff\xff\x01"), kesto_ipc.MAX_LENGTH)
        with self.assertRaises(kesto_ipc.Error) as caught:
            kesto_ipc.frame_length(b"\x01\x00\x00")
        self.assertEqual(caught.exception.status, kesto_ipc.TRUNCATED_PREFIX)
        self.assertRegex(kesto_ipc.version(), r"^\d+\.\d+\.\d+$")


if __name__ == "__main__":
    unittest.main()
