#!/usr/bin/env python3
"""The native-messaging host a team would write in Python: stdin frames relayed to the
application's socket, json.loads for the id, one connection per message."""
import json
import os
import socket
import struct
import sys
import uuid

MAX_OUTGOING_SIZE = 1048576


def recv_exactly(sock, count):
    chunks = []
    while count > 0:
        chunk = sock.recv(min(count, 65536))
        if not chunk:
            raise ConnectionError("connection closed mid-frame")
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def write_frame(out, body):
    out.write(struct.pack("<I", len(body)) + body)
    out.flush()


def main():
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    path = os.environ["KESTO_SOCKET"]
    while True:
        header = stdin.read(4)
        if len(header) < 4:
            return
        (length,) = struct.unpack("<I", header)
        if length == 0:
            return
        body = stdin.read(length)
        if len(body) < length:
            return
        try:
            message_id = json.loads(body)["id"]
        except (ValueError, KeyError, TypeError):
            message_id = str(uuid.uuid4()).upper()
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(path)
                if length > MAX_OUTGOING_SIZE:
                    raise ValueError("message too large")
                sock.sendall(header + body)
                (reply_length,) = struct.unpack("<I", recv_exactly(sock, 4))
                reply = recv_exactly(sock, reply_length)
            if len(reply) <= MAX_OUTGOING_SIZE:
                write_frame(stdout, reply)
        except (OSError, ValueError):
            unreachable = {"v": 5, "id": message_id, "type": "app.unreachable"}
            write_frame(stdout, json.dumps(unreachable, separators=(",", ":")).encode())


if __name__ == "__main__":
    main()
