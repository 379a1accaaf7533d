#!/usr/bin/env python3
"""kesto-py-app: a complete application in Python on the kesto_ipc binding.

    KESTO_SOCKET=/tmp/app/kesto.sock python3 app.py

Listens on the usual socket (KESTO_SOCKET moves it) until SIGINT or SIGTERM and answers every
request with exactly one reply carrying the request's id."""

import itertools
import json
import os
import signal
import sys
from typing import Any, Dict, Optional, Tuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import kesto_ipc  # noqa: E402

QUALITIES = {
    "title": "Sample media",
    "qualities": [
        {"id": "1080p", "label": "1080p HD", "selector": "stream-1080+audio", "height": 1080,
         "approxBytes": 734003200, "container": "mp4"},
        {"id": "audio", "label": "Audio only", "selector": "audio", "approxBytes": 52428800, "container": "m4a",
         "detail": "128 kbit/s"},
    ],
}
ANSWERS: Dict[str, Tuple[str, Optional[Dict[str, Any]]]] = {
    "app.show": ("app.shown", None),
    "media.resolve": ("media.qualities", QUALITIES),
    "media.download": ("media.accepted", None),
    "media.found": ("media.accepted", None),
    "probe.prefetch": ("probe.prefetch.ack", None),
}
downloads = itertools.count(1)


def envelope(request_id: str, kind: str, payload: Optional[Dict[str, Any]] = None) -> bytes:
    answer: Dict[str, Any] = {"v": kesto_ipc.PROTOCOL_VERSION, "id": request_id, "type": kind}
    if payload is not None:
        answer["payload"] = payload
    return json.dumps(answer, separators=(",", ":"), ensure_ascii=False).encode()


def handle(message: bytes) -> bytes:
    try:
        request = json.loads(message)
        request_id, kind = request["id"], request["type"]
        if not isinstance(request_id, str) or not isinstance(kind, str):
            raise ValueError("id and type are strings")
    except (ValueError, TypeError, KeyError) as problem:
        return envelope("", "error", {"reason": f"not a readable envelope: {problem}"[:200]})
    if kind == "ping":
        return envelope(request_id, "pong", {"app": "kesto-py-app", "version": kesto_ipc.version()})
    if kind == "download.new":
        return envelope(request_id, "download.accepted", {"downloadId": f"py-download-{next(downloads)}"})
    if kind in ANSWERS:
        return envelope(request_id, *ANSWERS[kind])
    return envelope(request_id, "error", {"reason": "this application does not serve that type"})


def main() -> int:
    stop = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop)
    path = kesto_ipc.socket_path()
    with kesto_ipc.Server(path, handle) as server:
        try:
            server.start()
        except kesto_ipc.Error as problem:
            print(f"kesto-py-app: {problem}", file=sys.stderr)
            return 1
        print(f"kesto-py-app: listening on {path}", file=sys.stderr)
        signal.sigwait(stop)
    return 0


if __name__ == "__main__":
    sys.exit(main())
