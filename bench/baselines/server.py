#!/usr/bin/env python3
"""The application-side server a team would write with Python's asyncio streams: the prefix
and the body read with readexactly, json.loads for the ping.

    python3 server.py SOCKET echo|ping
"""
import asyncio
import json
import os
import signal
import struct
import sys

MAX_OUTGOING_SIZE = 1048576


def answer(mode, body):
    if mode == "echo":
        return body
    request = json.loads(body)
    reply = {"v": 5, "id": request["id"], "type": "pong", "payload": {"app": "Kesto", "version": "0.1.0"}}
    return json.dumps(reply, separators=(",", ":")).encode()


async def serve(mode, reader, writer):
    try:
        while True:
            (length,) = struct.unpack("<I", await reader.readexactly(4))
            body = await reader.readexactly(length)
            try:
                reply = answer(mode, body)
            except (ValueError, KeyError):
                continue
            if len(reply) <= MAX_OUTGOING_SIZE:
                writer.write(struct.pack("<I", len(reply)) + reply)
                await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main(path, mode):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    server = await asyncio.start_unix_server(lambda r, w: serve(mode, r, w), path, limit=2**32)
    stopping = asyncio.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(number, stopping.set)
    async with server:
        await stopping.wait()
    os.unlink(path)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in ("echo", "ping"):
        sys.exit("usage: python3 server.py SOCKET echo|ping")
    asyncio.run(main(sys.argv[1], sys.argv[2]))
