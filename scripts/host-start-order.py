#!/usr/bin/env python3
"""Writes src/host/start-order.txt: the functions and data that a start of the fully static host
runs and reads, in the order it first reaches them, for the linker to lay out together.

  scripts/host-start-order.py [--host build/release/bin/KestoHost] [--out src/host/start-order.txt]

A start maps the program's pages one fault at a time, each fault a window of 16 pages; left in
link order, one ping touches nearly every window of the program. The host of the release build
(linked fully static, KESTO_HOST_STATIC) is run under Valgrind's Lackey, which records every
instruction and data address: once relaying a ping and once a 1 MiB message to an echoing
socket, each ending at the end of its input. Run it again when the path of a start changes
(a new library, another glibc): a name that is gone is skipped by the linker, a new function
is only left where the link puts it. Needs valgrind, nm and readelf."""

import argparse
import bisect
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CODE_SECTIONS = {".text"}
# Never TLS, init or fini arrays, nor glibc's own named sections: their order is their meaning.
DATA_SECTIONS = {".rodata", ".data.rel.ro", ".data", ".bss"}
# glibc picks one of these per CPU when it starts (string functions such as __memmove_evex_unaligned):
# Valgrind's choice is one machine's, so every variant of a function it ran is listed, those of one
# instruction set together, so that a machine reaches one group.
VARIANT = re.compile(r"^__(?P<function>[a-z0-9_]+?)_(?:sse2|ssse3|sse4_1|sse4_2|sse42|avx2|avx|evex|avx512|erms)")


def say(text):
    print(f"host-start-order: {text}", flush=True)


def instruction_set(name):
    if re.search(r"_(evex|avx512)", name):
        return 0
    return 1 if "_avx" in name else 2


def sections(binary):
    """The binary's sections: (start, end, name), by address."""
    out = []
    for line in subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True, check=True).stdout.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m and int(m.group(2), 16):
            start = int(m.group(2), 16)
            out.append((start, start + int(m.group(3), 16), m.group(1)))
    return sorted(out)


def symbols(binary):
    """Defined symbols with a size: (address, size, name), by address."""
    out = []
    for line in subprocess.run(["nm", "-n", "-S", "--defined-only", binary], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 4 and int(fields[1], 16) > 0:
            out.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
    return out


def entry_point(binary):
    with open(binary, "rb") as f:
        header = f.read(64)
    if header[:4] != b"\x7fELF" or header[4] != 2:
        sys.exit(f"host-start-order: {binary} is not a 64-bit ELF program")
    return struct.unpack_from("<Q", header, 24)[0]


def echo_server(path):
    """Answers every frame on `path` with itself, as long as the script runs."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)

    def exact(conn, count):
        data = b""
        while len(data) < count:
            chunk = conn.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def serve():
        while True:
            conn, _ = listener.accept()
            with conn:
                while (prefix := exact(conn, 4)) is not None:
                    body = exact(conn, struct.unpack("<I", prefix)[0])
                    if body is None:
                        break
                    conn.sendall(prefix + body)

    threading.Thread(target=serve, daemon=True).start()


def request(size):
    """A ping envelope, padded in its payload to `size` bytes when that is larger."""
    head = b'{"v":5,"id":"order-0001","type":"ping"'
    if size <= len(head) + 1:
        return head + b"}"
    pad = size - len(head) - len(b',"payload":{"pad":""}}')
    return head + b',"payload":{"pad":"' + b"a" * pad + b'"}}'


def trace(host, body, work, env):
    """The addresses one start touches relaying `body`: (kind, address) in the order reached."""
    log = os.path.join(work, "lackey.txt")
    frame = struct.pack("<I", len(body)) + body
    subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={log}", host], input=frame,
                   stdout=subprocess.DEVNULL, env=env, check=True)
    with open(log) as f:
        for line in f:
            if line[:1] in ("I", " ") and "," in line:
                yield line[:2].strip(), int(line[3:].split(",")[0], 16)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default=os.path.join(SOURCE, "build", "release", "bin", "KestoHost"))
    parser.add_argument("--out", default=os.path.join(SOURCE, "src", "host", "start-order.txt"))
    args = parser.parse_args()

    entry = entry_point(args.host)
    places = sections(args.host)
    starts = [p[0] for p in places]
    named = symbols(args.host)
    addresses = [s[0] for s in named]

    def section_of(offset):
        i = bisect.bisect_right(starts, offset) - 1
        return places[i][2] if i >= 0 and offset < places[i][1] else None

    aliases = {}
    for address, _, name in named:
        aliases.setdefault(address, []).append(name)

    def symbols_at(offset):
        """Every name of the symbol holding `offset` (aliases share an address)."""
        i = bisect.bisect_right(addresses, offset) - 1
        if i < 0 or offset >= named[i][0] + named[i][1]:
            return []
        return aliases[named[i][0]]

    code, data, seen = [], [], set()
    with tempfile.TemporaryDirectory(prefix="kesto-order-") as work:
        path = os.path.join(work, "echo.sock")
        echo_server(path)
        env = dict(os.environ, KESTO_SOCKET=path, KESTO_SUPPORT_DIR=os.path.join(work, "support"), KESTO_NO_LAUNCH="1")
        for size in (0, 1 << 20):
            say(f"tracing {args.host} relaying {f'{size} bytes' if size else 'a ping'} under valgrind --tool=lackey")
            base = None
            for kind, address in trace(args.host, request(size), work, env):
                if base is None:
                    base = address - entry  # the first instruction is the entry point
                offset = address - base
                section = section_of(offset)
                if section not in (CODE_SECTIONS if kind == "I" else DATA_SECTIONS):
                    continue
                for name in symbols_at(offset):
                    if name not in seen:
                        seen.add(name)
                        (code if kind == "I" else data).append(name)

    functions = {m.group("function") for name in code if (m := VARIANT.match(name))}
    variants = sorted((instruction_set(name), name) for _, _, name in named
                      if (m := VARIANT.match(name)) and m.group("function") in functions)
    code = [name for name in code if not VARIANT.match(name)] + [name for _, name in variants]

    with open(args.out, "w") as out:
        out.write("# What a start of the fully static host runs, then what it reads, in the order reached, then\n"
                  "# every variant of the string functions it calls, one instruction set after another. Made by\n"
                  "# scripts/host-start-order.py; the linker gathers these at the front of their sections.\n")
        out.write("\n".join(code + data) + "\n")
    say(f"wrote {len(code)} functions and {len(data)} data symbols to {args.out}")


if __name__ == "__main__":
    main()
