#!/usr/bin/env python3
"""Runs the whole-process benchmarks and the micro-benchmarks, and writes the results.

Every scenario runs its contenders interleaved (A B C A B C ...), so drift of the machine
touches them alike; results are medians over the rounds, ratios are taken against the
limit of the same run. Writes RESULTS (raw JSON), docs/performance.md (from
bench/performance.md.in) and docs/performance.svg.

Standard library only. Usually started through bench/run.sh.
"""
import argparse
import datetime
import html
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KIB, MIB = 1024, 1024 * 1024


def say(text):
    print(f"bench: {text}", flush=True)


def median(values):
    """The median; NaN when there are none, or when one is NaN (a run that failed)."""
    if not values or any(v != v for v in values):
        return float("nan")
    return statistics.median(values)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))] if ordered else float("nan")


def size_label(size):
    if size >= MIB:
        return f"{size // MIB} MiB" + (f" + {size % MIB}" if size % MIB else "")
    if size >= KIB:
        return f"{size // KIB} KiB"
    return f"{size} B"


class Server:
    """A frame server on a fresh socket, stopped with SIGTERM."""

    def __init__(self, name, argv_before_socket, socket_path, mode, env=None, cpus=None):
        self.name = name
        self.path = socket_path
        self.process = subprocess.Popen(pinned(cpus, argv_before_socket + [socket_path, mode]), stdout=subprocess.DEVNULL,
                                        env=env)
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                    probe.connect(socket_path)
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"{name} did not start listening on {socket_path}")
                time.sleep(0.01)

    def stop(self):
        """Stops the server; afterwards peak_kib is its peak resident memory."""
        self.process.terminate()
        deadline = time.monotonic() + 10
        while True:
            pid, status, usage = os.wait4(self.process.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                self.process.kill()
                pid, status, usage = os.wait4(self.process.pid, 0)
                break
            time.sleep(0.01)
        self.process.returncode = os.waitstatus_to_exitcode(status)
        self.peak_kib = usage.ru_maxrss


def pinned(cpus, argv):
    """`argv` confined to the CPUs `cpus` (a taskset list such as "1-3"), or as it is for None."""
    return ["taskset", "-c", cpus] + argv if cpus else argv


def allowed_cpus():
    """The CPUs this process may run on, in order: under `taskset -c 13,14` the run sees a
    machine of two CPUs, whatever the machine has."""
    return sorted(os.sched_getaffinity(0))


def placements():
    """Where the server runs relative to the load driver: "separate" puts the driver on the
    first CPU the run may use and the server on the others, so that the driver never takes CPU
    time from the server it measures; "shared" lets the scheduler place both anywhere among
    them. Separate needs two CPUs and taskset."""
    cpus = allowed_cpus()
    out = {}
    if len(cpus) >= 2 and shutil.which("taskset"):
        out["separate"] = (str(cpus[0]), ",".join(str(c) for c in cpus[1:]))
    out["shared"] = (None, None)
    return out


def run_lines(argv, env=None):
    result = subprocess.run(argv, env=env, stdout=subprocess.PIPE, text=True, check=True)
    return [line.split() for line in result.stdout.splitlines() if line.strip()]


def server_counters(pid):
    """A server's CPU time (s), context switches, page faults and migrations between CPUs so
    far, summed over its threads (Linux; migrations where the kernel shows them, else 0)."""
    cpu_ns, switches, migrations = 0, 0, 0
    task_dir = f"/proc/{pid}/task"
    for task in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{task}/schedstat") as f:
                cpu_ns += int(f.read().split()[0])
            with open(f"{task_dir}/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
        try:
            with open(f"{task_dir}/{task}/sched") as f:
                for line in f:
                    if line.startswith("se.nr_migrations"):
                        migrations += int(line.split(":")[1])
        except (OSError, ValueError):
            pass
    faults = 0
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        faults = int(fields[7]) + int(fields[9])  # minflt, majflt: the whole process's
    except (OSError, IndexError, ValueError):
        pass
    return cpu_ns / 1e9, switches, faults, migrations


def per_exchange(before, after, exchanges):
    """CPU µs, context switches, page faults and migrations per exchange between two
    server_counters() readings."""
    exchanges = max(exchanges, 1)
    return ((after[0] - before[0]) * 1e6 / exchanges, (after[1] - before[1]) / exchanges,
            (after[2] - before[2]) / exchanges, (after[3] - before[3]) / exchanges)


def strace_counts(path):
    """Calls per system call from an `strace -c` summary file."""
    calls = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            # "% time  seconds  usecs/call  calls  [errors]  syscall"
            if len(fields) >= 5 and fields[-1] != "total" and fields[0].replace(".", "", 1).isdigit():
                try:
                    calls[fields[-1]] = calls.get(fields[-1], 0) + int(fields[3])
                except ValueError:
                    pass
    return calls


class Traced:
    """`strace -c -f` attached to a running process until stop(): its system calls by name."""

    def __init__(self, pid, out):
        self.out = out
        self.process = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)], stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # attached to every thread before the load starts

    def stop(self):
        """The counts; None when strace could not attach (ptrace not allowed)."""
        if self.process.poll() is not None:
            return None
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=30)
        return strace_counts(self.out)


def resident_kib(pid):
    """A process's resident memory now, in KiB."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return int(subprocess.run(["ps", "-o", "rss=", "-p", str(pid)], stdout=subprocess.PIPE, text=True,
                              check=True).stdout)


def exchange(path):
    """One small echo on a fresh connection to the server at `path`."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(struct.pack("<I", 5) + b"probe")
        got = b""
        while len(got) < 9:
            chunk = s.recv(9 - len(got))
            if not chunk:
                raise RuntimeError(f"the server at {path} closed before its echo")
            got += chunk


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(os.path.abspath(args.build_dir), "bin")
        self.before = os.path.join(os.path.abspath(args.before), "bin") if args.before else None
        self.quick = args.quick
        self.work = tempfile.mkdtemp(prefix="kesto-bench-")
        self.env = dict(os.environ, KESTO_SUPPORT_DIR=os.path.join(self.work, "support"), KESTO_NO_LAUNCH="")
        self.python = shutil.which("python3", path="/usr/bin") or sys.executable
        self.node = shutil.which("node")
        self.results = {}

    def exe(self, name):
        return os.path.join(self.bin, name)

    def hosts(self, with_alternate=True):
        hosts = {OURS: [self.exe("KestoHost")]}
        if self.before:
            hosts[BEFORE_HOST] = [os.path.join(self.before, "KestoHost")]
        if with_alternate:
            hosts[ALTERNATE] = [self.exe("KestoHost-alternate-runtime")]
        hosts["C relay (limit)"] = [self.exe("relay")]
        hosts["Python host"] = [self.python, os.path.join(SOURCE, "bench", "baselines", "host.py")]
        return hosts

    def servers(self, with_before=False):
        """The frame servers measured warm; the earlier build's too where the scenario compares
        with it."""
        servers = {BENCH_SERVER: [self.exe("bench_server")]}
        if with_before and self.before:
            servers[BEFORE_SERVER] = [os.path.join(self.before, "bench_server")]
        servers[SERVER_LIMIT] = [self.exe("epoll_server")]
        if self.node:
            servers[NODE] = [self.node, os.path.join(SOURCE, "bench", "baselines", "server.js")]
        return servers

    def cold_servers(self):
        """The servers measured cold: ours (and the earlier build's), the limit, and the asyncio and
        Node.js servers a team would write instead."""
        servers = {BENCH_SERVER: [self.exe("bench_server")]}
        if self.before:
            servers[BEFORE_SERVER] = [os.path.join(self.before, "bench_server")]
        servers[SERVER_LIMIT] = [self.exe("epoll_server")]
        servers[PYTHON_SERVER] = [self.python, os.path.join(SOURCE, "bench", "baselines", "server.py")]
        if self.node:
            servers[NODE] = [self.node, os.path.join(SOURCE, "bench", "baselines", "server.js")]
        return servers

    def peer(self, mode):
        return Server("epoll server", [self.exe("epoll_server")], os.path.join(self.work, f"peer-{mode}.sock"), mode)

    @staticmethod
    def rotations(names, rounds):
        """A B C, B C A, C A B, ...: interleaved, and no contender always goes first."""
        for r in range(rounds):
            yield [names[(i + r) % len(names)] for i in range(len(names))]

    def oneshot(self):
        rounds, runs = (3, 10) if self.quick else (10, 40)
        say(f"one-shot: {rounds} rounds of {runs} starts per host")
        hosts = self.hosts()
        samples = {name: {"latency_us": [], "rss_kib": [], "cpu_us": [], "faults": []} for name in hosts}
        peer = self.peer("ping")
        env = dict(self.env, KESTO_SOCKET=peer.path)
        try:
            for order in self.rotations(list(hosts), rounds):
                for name in order:
                    lines = run_lines([self.exe("host_driver"), "oneshot", str(runs), "0"] + hosts[name], env)
                    for latency, rss, _, cpu, faults in lines:
                        samples[name]["latency_us"].append(float(latency))
                        samples[name]["rss_kib"].append(int(rss))
                        samples[name]["cpu_us"].append(float(cpu))
                        samples[name]["faults"].append(int(faults))
        finally:
            peer.stop()
        self.results["oneshot"] = {
            name: {
                "p50_us": median(s["latency_us"]),
                "p99_us": percentile(s["latency_us"], 0.99),
                "rss_kib": median(s["rss_kib"]),
                "cpu_us": median(s["cpu_us"]),
                "faults": median(s["faults"]),
                "samples": s,
            }
            for name, s in samples.items()
        }

    def port(self):
        rounds, count = (2, 1000) if self.quick else (5, 5000)
        say(f"port: {rounds} rounds of {count} pings per host")
        hosts = self.hosts(with_alternate=False)
        rates = {name: [] for name in hosts}
        peer = self.peer("ping")
        env = dict(self.env, KESTO_SOCKET=peer.path)
        try:
            for order in self.rotations(list(hosts), rounds):
                for name in order:
                    [[_, rate, _]] = run_lines([self.exe("host_driver"), "port", str(count)] + hosts[name], env)
                    rates[name].append(float(rate))
        finally:
            peer.stop()
        self.results["port"] = {name: {"messages_per_s": median(r), "samples": r} for name, r in rates.items()}

    def large(self):
        rounds, runs = (2, 1) if self.quick else (5, 3)
        sizes = [64 * KIB, MIB, MIB + 1, 64 * MIB]
        say(f"large: {rounds} rounds of {runs} starts per host and size")
        hosts = self.hosts(with_alternate=False)
        samples = {size: {name: {"seconds": [], "rss_kib": [], "cpu_us": [], "faults": []} for name in hosts}
                   for size in sizes}
        peer = self.peer("echo")
        env = dict(self.env, KESTO_SOCKET=peer.path)
        try:
            for size in sizes:
                for order in self.rotations(list(hosts), rounds):
                    for name in order:
                        lines = run_lines([self.exe("host_driver"), "oneshot", str(runs), str(size)] + hosts[name], env)
                        for latency, rss, _, cpu, faults in lines:
                            samples[size][name]["seconds"].append(float(latency) / 1e6)
                            samples[size][name]["rss_kib"].append(int(rss))
                            samples[size][name]["cpu_us"].append(float(cpu))
                            samples[size][name]["faults"].append(int(faults))
        finally:
            peer.stop()
        self.results["large"] = {
            str(size): {
                name: {"seconds": median(s["seconds"]), "rss_kib": median(s["rss_kib"]), "cpu_us": median(s["cpu_us"]),
                       "faults": median(s["faults"]), "samples": s}
                for name, s in by_host.items()
            }
            for size, by_host in samples.items()
        }

    def server(self):
        rounds, seconds = (1, 0.2) if self.quick else (3, 0.4)
        # Quick: the cells every kind of target is judged on, one each of small and large frames.
        connections, sizes = ([1, 16], [64, 256 * KIB]) if self.quick else ([1, 16, 64], [64, 4 * KIB, 256 * KIB])
        for placement, (driver_cpus, server_cpus) in placements().items():
            say(f"server ({placement} CPUs): {rounds} rounds of {seconds} s per server, mode, connection count and size")
            results = self.results.setdefault("server", {})[placement] = {}
            for mode in ["echo", "ping"]:
                running = {}
                try:
                    for name, argv in self.servers(with_before=True).items():
                        path = os.path.join(self.work, f"server-{len(running)}-{mode}.sock")
                        running[name] = Server(name, argv, path, mode, cpus=server_cpus)
                    # The same server with glibc's malloc kept from trimming and mapping large
                    # blocks anew (see docs/performance.md), measured with large frames only.
                    tuned = dict(os.environ, GLIBC_TUNABLES=MALLOC_TUNABLES)
                    running[TUNED] = Server(TUNED, [self.exe("bench_server")],
                                            os.path.join(self.work, f"server-tuned-{mode}.sock"), mode, tuned, server_cpus)
                    for n in connections:
                        for size in sizes:
                            names = [name for name in running if name != TUNED or size >= 256 * KIB]
                            cell = {name: {"exchanges_per_s": [], "p50_us": [], "p99_us": [], "cpu_us": [],
                                           "switches": [], "faults": [], "migrations": []} for name in names}
                            for order in self.rotations(names, rounds):
                                for name in order:
                                    # Large frames take longer per exchange: give them time for many.
                                    duration = seconds * (3 if size >= 256 * KIB else 1)
                                    argv = [self.exe("load_client"), "exchange", running[name].path, str(n), str(size),
                                            mode, str(duration)]
                                    before = server_counters(running[name].process.pid)
                                    [[_, _, rate, p50, p99, completed]] = run_lines(pinned(driver_cpus, argv))
                                    cpu_us, switches, faults, migrations = per_exchange(
                                        before, server_counters(running[name].process.pid), int(completed))
                                    cell[name]["exchanges_per_s"].append(float(rate))
                                    cell[name]["p50_us"].append(float(p50))
                                    cell[name]["p99_us"].append(float(p99))
                                    cell[name]["cpu_us"].append(cpu_us)
                                    cell[name]["switches"].append(switches)
                                    cell[name]["faults"].append(faults)
                                    cell[name]["migrations"].append(migrations)
                            results[f"{mode} {n} {size}"] = {
                                name: {key: median(values) for key, values in c.items()} | {"samples": c}
                                for name, c in cell.items()
                            }
                finally:
                    for server in running.values():
                        server.stop()

    def cold(self):
        """What an application meets when large messages come after a pause: each measurement
        starts a fresh server and times its first exchanges, with no warm-up. Per round and
        server: the first 300 exchanges of 256 KiB on one connection, the first 500 on 16; then
        one server takes an 8, a 16 and a 64 MiB frame (in 64 KiB writes), each timed to its
        reply, and its peak memory over the three is taken when it stops. Node.js takes no
        frames of 8 MiB and more: its concatenating reader is quadratic in them."""
        rounds = 2 if self.quick else 7
        servers = self.cold_servers()
        say(f"cold: {rounds} rounds of fresh servers, 256 KiB exchanges and 8/16/64 MiB frames")
        cells = [("1", "300"), ("16", "500")]
        frames = [8 * MIB, 16 * MIB, 64 * MIB]
        samples = {name: {"exchanges_per_s": {n: [] for n, _ in cells}, "cpu_us": {n: [] for n, _ in cells},
                          "switches": {n: [] for n, _ in cells}, "faults": {n: [] for n, _ in cells},
                          "frame_ms": {str(s): [] for s in frames},
                          "peak_kib": []} for name in servers}
        started = 0
        for order in self.rotations(list(servers), rounds):
            for name in order:
                for n, count in cells:
                    started += 1
                    server = Server(name, servers[name], os.path.join(self.work, f"cold-{started}.sock"), "echo")
                    try:
                        before = server_counters(server.process.pid)
                        [[_, _, rate, _, _, completed]] = run_lines([self.exe("load_client"), "first", server.path, n,
                                                                     str(256 * KIB), "echo", count])
                        cpu_us, switches, faults, _ = per_exchange(before, server_counters(server.process.pid),
                                                                   int(completed))
                    finally:
                        server.stop()
                    samples[name]["exchanges_per_s"][n].append(float(rate))
                    samples[name]["cpu_us"][n].append(cpu_us)
                    samples[name]["switches"][n].append(switches)
                    samples[name]["faults"][n].append(faults)
                if name == NODE:
                    continue
                started += 1
                server = Server(name, servers[name], os.path.join(self.work, f"cold-{started}.sock"), "echo")
                try:
                    for size in frames:
                        samples[name]["frame_ms"][str(size)].append(self.assemble(name, server.path, size) * 1e3)
                finally:
                    server.stop()
                samples[name]["peak_kib"].append(server.peak_kib)
        self.results["cold"] = {
            name: {
                "exchanges_per_s": {n: median(v) for n, v in s["exchanges_per_s"].items()},
                "cpu_us": {n: median(v) for n, v in s["cpu_us"].items()},
                "switches": {n: median(v) for n, v in s["switches"].items()},
                "faults": {n: median(v) for n, v in s["faults"].items()},
                "frame_ms": {size: median(v) for size, v in s["frame_ms"].items() if v},
                "peak_kib": median(s["peak_kib"]),
                "samples": s,
            }
            for name, s in samples.items()
        }

    def assemble(self, name, path, size):
        """Seconds for one frame of `size` in 64 KiB writes to its reply, or NaN (shown as a
        missed target) when the server failed it."""
        try:
            [[elapsed]] = run_lines([self.exe("load_client"), "assemble", path, str(size), str(64 * KIB)])
            return float(elapsed)
        except subprocess.CalledProcessError:
            say(f"FAILED: {name} did not answer a {size_label(size)} frame")
            return float("nan")

    def assembly(self):
        rounds = 2 if self.quick else 5
        say(f"frame assembly: {rounds} rounds of one 8 MiB and one 64 MiB frame in 64 KiB writes")
        servers = {k: v for k, v in self.servers(with_before=True).items() if k != NODE}
        times = {name: {str(s): [] for s in (8 * MIB, 64 * MIB)} for name in servers}
        running = {}
        try:
            for name, argv in servers.items():
                running[name] = Server(name, argv, os.path.join(self.work, f"assembly-{len(running)}.sock"), "echo")
            for order in self.rotations(list(running), rounds):
                for name in order:
                    for size in (8 * MIB, 64 * MIB):
                        times[name][str(size)].append(self.assemble(name, running[name].path, size))
        finally:
            for server in running.values():
                server.stop()
        self.results["assembly"] = {
            name: {size: median(v) for size, v in by_size.items()} | {"samples": by_size} for name, by_size in times.items()
        }

    def memory(self):
        """Peak resident memory of each server over one connection's 8, 16 and 64 MiB echo
        frames (too large to answer, so each lives as the message and the reply in flight)."""
        rounds = 1 if self.quick else 3
        say(f"server memory: {rounds} rounds of 8, 16 and 64 MiB frames per server")
        servers = {k: v for k, v in self.servers().items() if "Node" not in k}
        peaks = {name: [] for name in servers}
        for order in self.rotations(list(servers), rounds):
            for name in order:
                server = Server(name, servers[name], os.path.join(self.work, f"memory-{len(peaks[name])}.sock"), "echo")
                try:
                    for size in (8 * MIB, 16 * MIB, 64 * MIB):
                        self.assemble(name, server.path, size)
                finally:
                    server.stop()
                peaks[name].append(server.peak_kib)
        self.results["memory"] = {name: {"peak_kib": median(v), "samples": v} for name, v in peaks.items()}

    def stalled(self):
        """Peers that announce a 4 GiB frame and stall: 200 connections each send the prefix and
        a few bytes of the body (one byte; then 256 KiB) and wait. The server's resident memory
        is read before they connect, once it has read what they sent, and after they have
        closed; its growth is set against the bytes they sent."""
        rounds = 1 if self.quick else 3
        peers = 200
        say(f"stalled peers: {rounds} rounds of {peers} peers announcing 4 GiB, per server and amount sent")
        servers = {k: v for k, v in self.servers().items() if "Node" not in k}
        amounts = [1, 256 * KIB]
        samples = {str(a): {name: {"before_kib": [], "stalled_kib": [], "closed_kib": []} for name in servers}
                   for a in amounts}
        for order in self.rotations(list(servers), rounds):
            for name in order:
                for amount in amounts:
                    path = os.path.join(self.work, f"stalled-{len(samples[str(amount)][name]['before_kib'])}-{amount}.sock")
                    server = Server(name, servers[name], path, "echo")
                    try:
                        exchange(path)  # warm: the server has served once
                        before = resident_kib(server.process.pid)
                        peers_open = []
                        try:
                            for _ in range(peers):
                                peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                                peers_open.append(peer)
                                peer.connect(path)
                                peer.sendall(b"\xff\xff\xff\xff" + b"x" * amount)
                            # Served in turn: once a later connection is answered, the others
                            # have been read.
                            for _ in range(3):
                                exchange(path)
                                time.sleep(0.05)
                            stalled = resident_kib(server.process.pid)
                        finally:
                            for peer in peers_open:
                                peer.close()
                        time.sleep(0.2)
                        exchange(path)
                        closed = resident_kib(server.process.pid)
                    finally:
                        server.stop()
                    cell = samples[str(amount)][name]
                    cell["before_kib"].append(before)
                    cell["stalled_kib"].append(stalled)
                    cell["closed_kib"].append(closed)
        self.results["stalled"] = {
            "peers": peers,
            "cells": {
                amount: {
                    name: {"growth_kib": median([s - b for s, b in zip(c["stalled_kib"], c["before_kib"])]),
                           "left_kib": median([a - b for a, b in zip(c["closed_kib"], c["before_kib"])]),
                           "sent_kib": peers * (4 + int(amount)) / KIB, "samples": c}
                    for name, c in by_server.items()
                }
                for amount, by_server in samples.items()
            },
        }

    def limit_cells(self):
        """The server cells whose targets this run missed, each with what it missed, the cold
        ones first; representative cells when no server results are at hand."""
        missed, warm = {}, {}
        for placement, cells in server_placements(self.results).items():
            for key, why in missed_cells(cells):
                warm.setdefault(key, []).append(f"{why} ({placement})")
        cold = self.results.get("cold")
        if cold and BENCH_SERVER in cold and SERVER_LIMIT in cold:
            for n in ("1", "16"):
                goal = COLD_GOAL[n]
                v = ratio(cold[BENCH_SERVER]["exchanges_per_s"][n], cold[SERVER_LIMIT]["exchanges_per_s"][n])
                c = ratio(cold[BENCH_SERVER]["cpu_us"][n], cold[SERVER_LIMIT]["cpu_us"][n])
                why = ([f"exchanges/s {v:.2f}× epoll"] if v < goal else []) + ([f"CPU {c:.2f}× epoll"] if c > 1.25 else [])
                if why:
                    missed[f"cold {n} {256 * KIB}"] = why
        missed.update(warm)
        if not self.results.get("server") and not cold:
            defaults = ["echo 1 64", f"cold 1 {256 * KIB}"] if self.quick else [
                "echo 1 64", "echo 16 64", f"echo 64 {4 * KIB}", f"echo 1 {256 * KIB}", f"ping 16 {256 * KIB}",
                f"cold 1 {256 * KIB}"]
            missed = {key: ["representative cell"] for key in defaults}
        return list(missed.items())[:4 if self.quick else 10]

    def limits(self):
        """What limits a missed target, measured: the system calls of the server per exchange
        (`strace -c -f` attached to it), ours beside the epoll limit in the same cell, and the
        hosts' system calls per start beside the C relay's. CPU time, context switches, page
        faults and migrations per exchange are in the server tables already (strace slows the
        server it traces, so those are not taken here)."""
        if not shutil.which("strace"):
            say("limits: no strace, system calls not counted")
            return
        runs = 3 if self.quick else 10
        say(f"limits: system calls per start of each host ({runs} starts)")
        hosts = {name: argv for name, argv in self.hosts(with_alternate=False).items() if name in (OURS, HOST_LIMIT)}
        by_size = {}
        for size, mode in ((0, "ping"), (MIB, "echo")):
            peer = self.peer(mode)
            env = dict(self.env, KESTO_SOCKET=peer.path)
            try:
                counts = {name: {} for name in hosts}
                for order in self.rotations(list(hosts), runs):
                    for name in order:
                        out = os.path.join(self.work, "host.strace")
                        run_lines([self.exe("host_driver"), "oneshot", "1", str(size), "strace", "-c", "-f", "-o", out,
                                   "--"] + hosts[name], env)
                        for call, n in strace_counts(out).items():
                            counts[name][call] = counts[name].get(call, 0) + n / runs
            finally:
                peer.stop()
            by_size[str(size)] = counts
        cells = self.limit_cells()
        say(f"limits: system calls per exchange in {len(cells)} server cells")
        servers = {BENCH_SERVER: [self.exe("bench_server")], SERVER_LIMIT: [self.exe("epoll_server")]}
        driver_cpus, server_cpus = placements().get("separate", (None, None))
        measured = {}
        started = 0
        for key, why in cells:
            kind, n, size = key.split()
            mode = "echo" if kind == "cold" else kind
            out = {"why": why}
            for name in servers:
                started += 1
                server = Server(name, servers[name], os.path.join(self.work, f"limits-{started}.sock"), mode,
                                cpus=server_cpus)
                try:
                    if kind == "cold":
                        argv = [self.exe("load_client"), "first", server.path, n, size, "echo", "300" if n == "1" else "500"]
                    else:
                        duration = 0.5 * (3 if int(size) >= 256 * KIB else 1)
                        argv = [self.exe("load_client"), "exchange", server.path, n, size, mode, str(duration)]
                        run_lines(pinned(driver_cpus, argv[:-1] + ["0.2"]))  # warm, untraced
                    trace = Traced(server.process.pid, os.path.join(self.work, f"limits-{started}.strace"))
                    try:
                        [[_, _, _, _, _, completed]] = run_lines(pinned(driver_cpus, argv))
                    finally:
                        calls = trace.stop()
                finally:
                    server.stop()
                if calls is None:
                    say("limits: strace could not attach to the server; system calls not counted")
                    self.results["limits"] = {"hosts": by_size, "server": {}}
                    return
                exchanges = max(int(completed), 1)
                out[name] = {"exchanges": exchanges, "calls": {c: v / exchanges for c, v in calls.items()}}
            measured[key] = out
        self.results["limits"] = {"hosts": by_size, "server": measured}

    def micro(self):
        say("micro-benchmarks")
        out = os.path.join(self.work, "micro.json")
        min_time = "0.05" if self.quick else "0.3"
        subprocess.run([self.exe("micro_benchmarks"), f"--benchmark_min_time={min_time}", "--benchmark_format=console",
                        f"--benchmark_out={out}", "--benchmark_out_format=json"], check=True, stdout=subprocess.DEVNULL)
        with open(out) as f:
            data = json.load(f)
        self.results["micro"] = [
            {"name": b["name"], "ns": b["real_time"] if b["time_unit"] == "ns" else b["real_time"] * {"us": 1e3, "ms": 1e6}[b["time_unit"]],
             "bytes_per_second": b.get("bytes_per_second"), "allocations": b.get("allocations")}
            for b in data["benchmarks"]
        ]

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def machine(load_before, load_after, build_dir, python):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    compiler, static_runtime, fully_static = "unknown", False, False
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("KESTO_HOST_STATIC:"):
                    fully_static = line.split("=", 1)[1].strip().upper() in ("ON", "1", "TRUE", "YES")
                if line.startswith("KESTO_HOST_STATIC_RUNTIME:"):
                    static_runtime = line.split("=", 1)[1].strip().upper() in ("ON", "1", "TRUE", "YES")
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    path = line.split("=", 1)[1].strip()
                    compiler = subprocess.run([path, "--version"], stdout=subprocess.PIPE, text=True).stdout.splitlines()[0]
    except OSError:
        pass
    return {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "cpu": cpu,
        "cores": os.cpu_count(),
        "cpus_allowed": allowed_cpus(),
        "memory_gib": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30, 1),
        "kernel": platform.release(),
        "os": platform.freedesktop_os_release().get("PRETTY_NAME", platform.system())
        if hasattr(platform, "freedesktop_os_release") else platform.system(),
        "compiler": compiler,
        "python": subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                                 stdout=subprocess.PIPE, text=True).stdout.strip(),
        "host_static_runtime": static_runtime,
        "host_fully_static": fully_static,
        "node": subprocess.run(["node", "--version"], stdout=subprocess.PIPE, text=True).stdout.strip()
        if shutil.which("node") else "not installed",
        "load_before": load_before,
        "load_after": load_after,
    }


def tree_commit(build_dir):
    """The commit of the tree a build directory was configured from, abbreviated; None when
    that is not a git tree."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            source = next(line.split("=", 1)[1].strip() for line in f if line.startswith("CMAKE_HOME_DIRECTORY:"))
    except (OSError, StopIteration):
        return None
    out = subprocess.run(["git", "-C", source, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    return out.stdout.strip() or None


# ---- Reporting -------------------------------------------------------------------------------

OURS, HOST_LIMIT, SERVER_LIMIT = "KestoHost", "C relay (limit)", "epoll server (limit)"
ALTERNATE = "KestoHost, other linking"
BENCH_SERVER, NODE = "bench_server (UnixSocketServer)", "Node.js server"
PYTHON_SERVER = "Python asyncio server"
BEFORE_HOST, BEFORE_SERVER = "KestoHost (before)", "bench_server (before)"
TUNED = "bench_server, malloc thresholds raised"
MALLOC_TUNABLES = "glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432"


# The shared placement first: it is what users' machines do.
PLACEMENT_TITLES = {"shared": "driver and server sharing the CPUs", "separate": "driver and server on separate CPUs"}


def server_placements(r):
    """The server results by placement, the one the targets are judged on first. Results
    written before placements were measured hold the cells directly: those shared the CPUs."""
    server = r.get("server", {})
    if server and all(" " in key for key in server):
        return {"shared": server}
    return {p: server[p] for p in PLACEMENT_TITLES if p in server}


COLD_GOAL = {"1": 0.9, "16": 0.8}  # exchanges/s vs epoll, cold


def missed_cells(cells):
    """(cell key, what it missed) for each warm server cell below a target of its own."""
    out = []
    for key, cell in cells.items():
        mode, n, size = key.split()
        ours, limit = cell[BENCH_SERVER], cell[SERVER_LIMIT]
        why = []
        c = ratio(ours.get("cpu_us", float("nan")), limit.get("cpu_us", float("nan")))
        if c > 1.25:
            why.append(f"CPU {c:.2f}× epoll")
        v = ratio(ours["exchanges_per_s"], limit["exchanges_per_s"])
        if n == "1" and v < 0.9:
            why.append(f"exchanges/s {v:.2f}× epoll")
        if n in ("16", "64") and NODE in cell:
            v = ratio(ours["exchanges_per_s"], cell[NODE]["exchanges_per_s"])
            if v < 2.0:
                why.append(f"exchanges/s {v:.2f}× Node.js")
        if why:
            out.append((key, ", ".join(why)))
    return out


def fmt(value, digits=0):
    if value != value:  # NaN
        return "–"
    return f"{value:,.{digits}f}"


def ratio(a, b):
    return a / b if b else float("nan")


def table(headers, rows):
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" if i == 0 else "---:" for i in range(len(headers))) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def targets(r):
    """Each target: (what, measured, goal, held)."""
    out = []
    if "oneshot" in r:
        o = r["oneshot"]
        lat = ratio(o[OURS]["p50_us"], o[HOST_LIMIT]["p50_us"])
        rss = ratio(o[OURS]["rss_kib"], o[HOST_LIMIT]["rss_kib"])
        out += [("One-shot latency p50 vs static C relay", f"{lat:.2f}×", "≤ 1.1×", lat <= 1.1),
                ("One-shot peak RSS vs C relay", f"{rss:.2f}×", "≤ 2×", rss <= 2.0)]
    if "port" in r:
        p = ratio(r["port"][OURS]["messages_per_s"], r["port"][HOST_LIMIT]["messages_per_s"])
        out.append(("Port throughput vs C relay", f"{p:.2f}×", "≥ 0.95×", p >= 0.95))
    if "large" in r:
        if str(MIB) in r["large"]:
            one = r["large"][str(MIB)]
            t = ratio(one[OURS]["seconds"], one[HOST_LIMIT]["seconds"])
            out.append(("1 MiB body: time vs C relay", f"{t:.2f}×", "≤ 1.2×", t <= 1.2))
        big = r["large"][str(64 * MIB)]
        t = ratio(big[OURS]["seconds"], big[HOST_LIMIT]["seconds"])
        m = ratio(big[OURS]["rss_kib"], big[HOST_LIMIT]["rss_kib"])
        out += [("64 MiB body: time vs C relay", f"{t:.2f}×", "≤ 1.3×", t <= 1.3),
                ("64 MiB body: peak RSS vs C relay", f"{m:.2f}×", "≤ 1.3×", m <= 1.3)]
    for placement, cells in server_placements(r).items():
        where = PLACEMENT_TITLES[placement]
        worst_node, worst_p99 = (float("inf"), ""), (0.0, "")
        for key, cell in cells.items():
            mode, n, size = key.split()
            if n not in ("16", "64"):
                continue
            ours = cell[BENCH_SERVER]
            label = f"{mode}, {n} conn., {size_label(int(size))}"
            if NODE in cell:
                worst_node = min(worst_node, (ratio(ours["exchanges_per_s"], cell[NODE]["exchanges_per_s"]), label))
                worst_p99 = max(worst_p99, (ratio(ours["p99_us"], cell[NODE]["p99_us"]), label))
        for key, goal in (("echo 16 64", 0.75), ("echo 64 4096", 0.75)):
            if key in cells:
                cell = cells[key]
                v = ratio(cell[BENCH_SERVER]["exchanges_per_s"], cell[SERVER_LIMIT]["exchanges_per_s"])
                mode, n, size = key.split()
                out.append((f"Server ({where}), {n} conn. × {size_label(int(size))}: exchanges/s vs epoll",
                            f"{v:.2f}×", f"≥ {goal}×", v >= goal))
        large = [(ratio(c[BENCH_SERVER]["exchanges_per_s"], c[SERVER_LIMIT]["exchanges_per_s"]), k)
                 for k, c in cells.items() if k.split()[2] == str(256 * KIB)]
        if large:
            v, k = min(large)
            mode, n, _ = k.split()
            out.append((f"Server ({where}), 256 KiB frames: exchanges/s vs epoll (worst cell)",
                        f"{v:.2f}× ({mode}, {n} conn.)", "≥ 0.8×", v >= 0.8))
        cpu = [(ratio(c[BENCH_SERVER]["cpu_us"], c[SERVER_LIMIT]["cpu_us"]), k) for k, c in cells.items()
               if "cpu_us" in c[BENCH_SERVER] and "cpu_us" in c[SERVER_LIMIT]]
        if cpu:
            v, k = max(cpu)
            mode, n, size = k.split()
            held = sum(1 for x, _ in cpu if x <= 1.25)
            out.append((f"Server ({where}): CPU per exchange vs epoll, every cell (worst; cells held)",
                        f"{v:.2f}× ({mode}, {n} conn., {size_label(int(size))}); {held} of {len(cpu)}", "≤ 1.25×",
                        v <= 1.25))
        single = [(ratio(c[BENCH_SERVER]["exchanges_per_s"], c[SERVER_LIMIT]["exchanges_per_s"]), k)
                  for k, c in cells.items() if k.split()[1] == "1"]
        if single:
            v, k = min(single)
            mode, _, size = k.split()
            out.append((f"Server ({where}), 1 conn.: exchanges/s vs epoll (worst cell)",
                        f"{v:.2f}× ({mode}, {size_label(int(size))})", "≥ 0.9×", v >= 0.9))
        if worst_node[1]:
            out.append((f"Server ({where}), 16 and 64 conn.: exchanges/s vs Node.js (worst cell)",
                        f"{worst_node[0]:.2f}× ({worst_node[1]})", "≥ 2×", worst_node[0] >= 2.0))
            out.append((f"Server ({where}), 16 and 64 conn.: p99 latency vs Node.js (worst cell)",
                        f"{worst_p99[0]:.2f}× ({worst_p99[1]})", "≤ 1×", worst_p99[0] <= 1.0))
    if "cold" in r:
        c = r["cold"]
        ours = c[BENCH_SERVER]
        for n in ("1", "16"):
            v = ratio(ours["exchanges_per_s"][n], c[SERVER_LIMIT]["exchanges_per_s"][n])
            out.append((f"Cold server, {n} conn. × 256 KiB echo: exchanges/s vs epoll", f"{v:.2f}×",
                        f"≥ {COLD_GOAL[n]}×", v >= COLD_GOAL[n]))
            if "cpu_us" in ours and "cpu_us" in c[SERVER_LIMIT]:
                v = ratio(ours["cpu_us"][n], c[SERVER_LIMIT]["cpu_us"][n])
                out.append((f"Cold server, {n} conn. × 256 KiB echo: CPU per exchange vs epoll", f"{v:.2f}×", "≤ 1.25×",
                            v <= 1.25))
            for other in (PYTHON_SERVER, NODE):
                if other in c:
                    v = ratio(ours["exchanges_per_s"][n], c[other]["exchanges_per_s"][n])
                    out.append((f"Cold server, {n} conn. × 256 KiB echo: exchanges/s vs {other}", f"{v:.2f}×", "≥ 2×",
                                v >= 2.0))
        key = str(64 * MIB)
        if key in ours["frame_ms"] and key in c[SERVER_LIMIT]["frame_ms"]:
            v = ratio(ours["frame_ms"][key], c[SERVER_LIMIT]["frame_ms"][key])
            out.append(("Cold server, one 64 MiB frame: time to the reply vs epoll", f"{v:.2f}×", "≤ 1.3×", v <= 1.3))
        v = ratio(ours["peak_kib"], c[SERVER_LIMIT]["peak_kib"])
        out.append(("Cold server, 8/16/64 MiB frames: peak memory vs epoll", f"{v:.2f}×", "≤ 1.3×", v <= 1.3))
    if "assembly" in r:
        a = r["assembly"][BENCH_SERVER]
        g = ratio(a[str(64 * MIB)], a[str(8 * MIB)])
        out.append(("Frame assembly: 64 MiB time vs 8 MiB", f"{g:.2f}×", "≤ 9×", g <= 9.0))
    if "memory" in r:
        m = ratio(r["memory"][BENCH_SERVER]["peak_kib"], r["memory"][SERVER_LIMIT]["peak_kib"])
        out.append(("Server peak memory, 8/16/64 MiB echo frames, vs epoll", f"{m:.2f}×", "≤ 1.3×", m <= 1.3))
    if "stalled" in r:
        peers = r["stalled"]["peers"]
        for amount, by_server in r["stalled"]["cells"].items():
            v = by_server[BENCH_SERVER]
            beyond = (v["growth_kib"] - v["sent_kib"]) / KIB
            # What they sent, and for a body read into its own string the room of its next read.
            goal = 4 + (0.5 * v["sent_kib"] / KIB if int(amount) >= 64 * KIB else 0)
            out.append((f"{peers} stalled peers announcing 4 GiB, {size_label(int(amount))} sent: server growth beyond "
                        f"the bytes sent", f"{beyond:.1f} MiB", f"≤ {goal:.0f} MiB", beyond <= goal))
            left = v["left_kib"] / KIB
            out.append((f"{peers} stalled peers, {size_label(int(amount))} sent: memory kept after they close", f"{left:.1f} MiB",
                        "≤ 4 MiB", left <= 4))
    return out


def before_after(r):
    """(scenario, cell, measure, after/before, CPU after/before, switches after/before) for each
    cell the earlier build ran in; NaN where a scenario does not measure it."""
    nan = float("nan")
    rows = []
    if BEFORE_HOST in r.get("oneshot", {}):
        a, b = r["oneshot"][OURS], r["oneshot"][BEFORE_HOST]
        rows.append(("One-shot", "ping", "p50 time", ratio(a["p50_us"], b["p50_us"]), ratio(a["cpu_us"], b["cpu_us"]),
                     nan))
    if BEFORE_HOST in r.get("port", {}):
        a, b = r["port"][OURS], r["port"][BEFORE_HOST]
        rows.append(("Port", "pings", "messages/s", ratio(a["messages_per_s"], b["messages_per_s"]), nan, nan))
    for size, by_host in r.get("large", {}).items():
        if BEFORE_HOST in by_host:
            a, b = by_host[OURS], by_host[BEFORE_HOST]
            rows.append(("Large", size_label(int(size)), "time", ratio(a["seconds"], b["seconds"]),
                         ratio(a["cpu_us"], b["cpu_us"]), nan))
    for placement, cells in server_placements(r).items():
        for key, cell in cells.items():
            if BEFORE_SERVER in cell:
                mode, n, size = key.split()
                a, b = cell[BENCH_SERVER], cell[BEFORE_SERVER]
                rows.append((f"Server ({placement} CPUs)", f"{mode}, {n} conn. × {size_label(int(size))}", "exchanges/s",
                             ratio(a["exchanges_per_s"], b["exchanges_per_s"]), ratio(a["cpu_us"], b["cpu_us"]),
                             ratio(a["switches"], b["switches"])))
    if BEFORE_SERVER in r.get("cold", {}):
        a, b = r["cold"][BENCH_SERVER], r["cold"][BEFORE_SERVER]
        for n, count in (("1", "300"), ("16", "500")):
            rows.append(("Cold server", f"{n} conn. × 256 KiB, first {count}", "exchanges/s",
                         ratio(a["exchanges_per_s"][n], b["exchanges_per_s"][n]), ratio(a["cpu_us"][n], b["cpu_us"][n]),
                         ratio(a["switches"][n], b["switches"][n])))
        for size in a["frame_ms"]:
            rows.append(("Cold server", f"one {size_label(int(size))} frame", "time",
                         ratio(a["frame_ms"][size], b["frame_ms"].get(size, nan)), nan, nan))
    if BEFORE_SERVER in r.get("assembly", {}):
        a, b = r["assembly"][BENCH_SERVER], r["assembly"][BEFORE_SERVER]
        for size in (8 * MIB, 64 * MIB):
            rows.append(("Frame assembly", f"one {size_label(size)} frame", "time", ratio(a[str(size)], b[str(size)]),
                         nan, nan))
    return rows


def before_after_table(r, rows):
    before = r.get("before", {})
    commit = f" (commit {before['commit']})" if before.get("commit") else ""

    def times(v):
        if v != v:
            return "–"
        return f"{v:.2f}×" if v >= 0.1 else f"{v:.3f}×"  # context switches can all but vanish

    return (f"### Before and after: this tree against an earlier build\n\n\"{BEFORE_HOST}\" and \"{BEFORE_SERVER}\" are "
            f"the host and server built from an earlier tree{commit} by the same release preset "
            f"(`{before.get('build_dir', '?')}`), run by the same drivers in the same rotations as the others; their "
            "rows are in the tables below. Each figure here is this tree's divided by the earlier build's: above 1 is "
            "better for exchanges/s and messages/s, below 1 for time, CPU (per exchange, or per start for the "
            "hosts) and context switches per exchange.\n\n"
            + table(["Scenario", "Cell", "Measure", "after / before", "CPU after / before", "switches after / before"],
                    [(s, c, m, times(v), times(cpu), times(sw)) for s, c, m, v, cpu, sw in rows]))


def markdown_tables(r):
    parts = []
    t = targets(r)
    parts.append("### Targets\n\n" + table(["Target", "Measured", "Goal", "Held"],
                                            [(a, b, c, "yes" if d else "**no**") for a, b, c, d in t]))
    compared = before_after(r)
    if compared:
        parts.append(before_after_table(r, compared))
    if "oneshot" in r:
        o = r["oneshot"]
        base = o[HOST_LIMIT]
        parts.append("### One-shot: start, one ping, answer, exit\n\n"
                     "CPU per start: the host's user and system time, and its page faults, from `wait4`.\n\n" + table(
            ["Host", "p50 (ms)", "p99 (ms)", "peak RSS (KiB)", "p50 vs limit", "RSS vs limit", "CPU/start (µs)",
             "CPU vs limit", "page faults"],
            [(n, fmt(v["p50_us"] / 1e3, 2), fmt(v["p99_us"] / 1e3, 2), fmt(v["rss_kib"]),
              f"{ratio(v['p50_us'], base['p50_us']):.2f}×", f"{ratio(v['rss_kib'], base['rss_kib']):.2f}×",
              fmt(v.get("cpu_us", float("nan"))), f"{ratio(v.get('cpu_us', float('nan')), base.get('cpu_us', 0)):.2f}×",
              fmt(v.get("faults", float("nan"))))
             for n, v in o.items()]))
    if "port" in r:
        p = r["port"]
        base = p[HOST_LIMIT]["messages_per_s"]
        parts.append("### Port: one host, pings one at a time\n\n" + table(
            ["Host", "messages/s", "vs limit"],
            [(n, fmt(v["messages_per_s"]), f"{ratio(v['messages_per_s'], base):.2f}×") for n, v in p.items()]))
    if "large" in r:
        rows = []
        for size, by_host in r["large"].items():
            base = by_host[HOST_LIMIT]
            for n, v in by_host.items():
                rows.append((size_label(int(size)), n, fmt(v["seconds"] * 1e3, 1), fmt(v["rss_kib"]),
                             f"{ratio(v['seconds'], base['seconds']):.2f}×", f"{ratio(v['rss_kib'], base['rss_kib']):.2f}×",
                             fmt(v.get("cpu_us", float("nan"))),
                             f"{ratio(v.get('cpu_us', float('nan')), base.get('cpu_us', 0)):.2f}×",
                             fmt(v.get("faults", float("nan")))))
        parts.append("### Large bodies: one start, one body, answer, exit\n\n" + table(
            ["Body", "Host", "time (ms)", "peak RSS (KiB)", "time vs limit", "RSS vs limit", "CPU/start (µs)",
             "CPU vs limit", "page faults"], rows))
    for placement, cells in server_placements(r).items():
        rows = []
        for key, cell in cells.items():
            mode, n, size = key.split()
            base = cell[SERVER_LIMIT]["exchanges_per_s"]
            base_cpu = cell[SERVER_LIMIT].get("cpu_us", float("nan"))
            for name, v in cell.items():
                cpu = v.get("cpu_us", float("nan"))
                rows.append((mode, n, size_label(int(size)), name, fmt(v["exchanges_per_s"]),
                             f"{ratio(v['exchanges_per_s'], base):.2f}×", fmt(v["p50_us"]), fmt(v["p99_us"]),
                             fmt(cpu, 1), f"{ratio(cpu, base_cpu):.2f}×" if cpu == cpu else "–",
                             fmt(v.get("switches", float("nan")), 2), fmt(v.get("faults", float("nan")), 2),
                             fmt(v.get("migrations", float("nan")), 3)))
        parts.append(f"### Server, {PLACEMENT_TITLES[placement]}: exchanges per second, latency, CPU\n\n"
                     "CPU per exchange: the server's CPU time over a run (all its threads), divided by the exchanges "
                     "answered in it; context switches, page faults and migrations of its threads between CPUs "
                     "the same way.\n\n" + table(
            ["Handler", "Conn.", "Frame", "Server", "exchanges/s", "vs limit", "p50 (µs)", "p99 (µs)",
             "CPU/exch. (µs)", "CPU vs limit", "switches/exch.", "faults/exch.", "migrations/exch."], rows))
    if "cold" in r:
        c = r["cold"]
        base = c[SERVER_LIMIT]
        rows = []
        for name, v in c.items():
            row = [name]
            for n in ("1", "16"):
                rate = v["exchanges_per_s"][n]
                row.append(f"{fmt(rate)} ({ratio(rate, base['exchanges_per_s'][n]):.2f}×)")
            for n in ("1", "16"):
                if "cpu_us" in v and "cpu_us" in base:
                    cpu = v["cpu_us"][n]
                    faults = v.get("faults", {}).get(n, float("nan"))
                    row.append(f"{fmt(cpu, 1)} ({ratio(cpu, base['cpu_us'][n]):.2f}×), {fmt(v['switches'][n], 2)}, "
                               f"{fmt(faults, 1)}")
                else:
                    row.append("–")
            for size in (8 * MIB, 16 * MIB, 64 * MIB):
                ms = v["frame_ms"].get(str(size), float("nan"))
                row.append(f"{fmt(ms, 1)} ({ratio(ms, base['frame_ms'][str(size)]):.2f}×)" if ms == ms else "–")
            peak = v["peak_kib"]
            row.append(f"{fmt(peak / 1024, 1)} ({ratio(peak, base['peak_kib']):.2f}×)" if peak == peak else "–")
            rows.append(row)
        parts.append("### Cold server: fresh process, first exchanges, no warm-up\n\n" + table(
            ["Server", "1 conn. × 256 KiB, first 300 (exch./s)", "16 conn. × 256 KiB, first 500 (exch./s)",
             "1 conn.: CPU µs, switches, faults per exch.", "16 conn.: CPU µs, switches, faults per exch.",
             "8 MiB frame (ms)", "16 MiB frame (ms)", "64 MiB frame (ms)", "peak memory, 8/16/64 MiB (MiB)"], rows))
    if "limits" in r:
        parts.append(limits_tables(r["limits"]))
    if "assembly" in r:
        parts.append("### Frame assembly: one frame in 64 KiB writes\n\n" + table(
            ["Server", "8 MiB (ms)", "64 MiB (ms)", "64 MiB / 8 MiB"],
            [(n, fmt(v[str(8 * MIB)] * 1e3, 1), fmt(v[str(64 * MIB)] * 1e3, 1),
              f"{ratio(v[str(64 * MIB)], v[str(8 * MIB)]):.2f}×") for n, v in r["assembly"].items()]))
    if "memory" in r:
        base = r["memory"][SERVER_LIMIT]["peak_kib"]
        parts.append("### Server peak memory: 8, 16 and 64 MiB echo frames on one connection\n\n" + table(
            ["Server", "peak RSS (KiB)", "vs limit"],
            [(n, fmt(v["peak_kib"]), f"{ratio(v['peak_kib'], base):.2f}×") for n, v in r["memory"].items()]))
    if "stalled" in r:
        rows = []
        for amount, by_server in r["stalled"]["cells"].items():
            for name, v in by_server.items():
                rows.append((size_label(int(amount)), name, fmt(v["sent_kib"]), fmt(v["growth_kib"]),
                             fmt(v["growth_kib"] - v["sent_kib"]), fmt(v["left_kib"])))
        parts.append(f"### Stalled peers: {r['stalled']['peers']} connections announce 4 GiB, send a little and wait\n\n"
                     + table(["Sent each", "Server", "sent in all (KiB)", "growth (KiB)", "growth beyond sent (KiB)",
                              "kept after close (KiB)"], rows))
    if "micro" in r:
        rows = [(b["name"], fmt(b["ns"], 0),
                 fmt(b["bytes_per_second"] / MIB, 0) if b.get("bytes_per_second") else "–",
                 f"{b['allocations']:.1f}" if b.get("allocations") is not None else "–") for b in r["micro"]]
        parts.append("### Micro-benchmarks\n\nAllocations: per iteration, counted by a replaced operator new; for the "
                     "round trips, client and server in one process (the client's request frame and reply are two)."
                     "\n\n" + table(["Benchmark", "time (ns)", "MiB/s", "allocations"], rows))
    return "\n\n".join(parts)


def calls_text(calls, top=7):
    """The most frequent system calls, "name n.nn" each, most frequent first."""
    ordered = sorted(calls.items(), key=lambda item: -item[1])
    shown = [f"{name} {n:.2f}" for name, n in ordered[:top] if n >= 0.005]
    return ", ".join(shown) + (", …" if len(ordered) > top else "")


def limits_tables(limits):
    parts = []
    if limits.get("server"):
        rows = []
        for key, cell in limits["server"].items():
            kind, n, size = key.split()
            label = f"{'cold, first ' + ('300' if n == '1' else '500') + ' echo' if kind == 'cold' else kind}, " \
                    f"{n} conn. × {size_label(int(size))}"
            for name in (BENCH_SERVER, SERVER_LIMIT):
                if name in cell:
                    calls = cell[name]["calls"]
                    rows.append((label, "; ".join(cell["why"]) if name == BENCH_SERVER else "", name,
                                 fmt(sum(calls.values()), 2), calls_text(calls)))
        parts.append("### What limits the missed targets: system calls per exchange\n\n"
                     "For each server cell below a target in this run (or, when run alone, representative cells), "
                     "ours and the epoll limit again with `strace -c -f` attached to the server (driver and server "
                     "on separate CPUs): its system calls divided by the exchanges answered. Tracing slows the "
                     "server, so several frames can arrive per read; the counts are indicative, the difference "
                     "between the two servers is the point. CPU, context switches, page faults and migrations per "
                     "exchange for the same cells are in the tables above.\n\n"
                     + table(["Cell", "Missed", "Server", "calls/exch.", "by call"], rows))
    if limits.get("hosts"):
        rows = []
        for size, by_host in limits["hosts"].items():
            for name, calls in by_host.items():
                rows.append(("ping" if size == "0" else f"{size_label(int(size))} echo", name,
                             fmt(sum(calls.values()), 1), calls_text(calls, top=12)))
        parts.append("### Hosts: system calls per start\n\n`strace -c -f` on each start (start-up, the message "
                     "and exit); CPU and page faults per start are in the one-shot and large-body tables.\n\n"
                     + table(["Message", "Host", "calls/start", "by call"], rows))
    return "\n\n".join(parts)


def svg_plot(r):
    """Cost of each contender relative to the limit of its scenario (limit = 1), log scale."""
    groups = []
    if "oneshot" in r:
        o = r["oneshot"]
        groups.append(("One-shot latency p50", {n: ratio(v["p50_us"], o[HOST_LIMIT]["p50_us"]) for n, v in o.items()}))
        groups.append(("One-shot peak RSS", {n: ratio(v["rss_kib"], o[HOST_LIMIT]["rss_kib"]) for n, v in o.items()}))
    if "port" in r:
        p = r["port"]
        groups.append(("Port: time per message",
                       {n: ratio(p[HOST_LIMIT]["messages_per_s"], v["messages_per_s"]) for n, v in p.items()}))
    if "large" in r:
        big = r["large"][str(64 * MIB)]
        groups.append(("64 MiB body: time", {n: ratio(v["seconds"], big[HOST_LIMIT]["seconds"]) for n, v in big.items()}))
        groups.append(("64 MiB body: peak RSS", {n: ratio(v["rss_kib"], big[HOST_LIMIT]["rss_kib"]) for n, v in big.items()}))
    placements_run = server_placements(r)
    if placements_run:
        placement, cells = next(iter(placements_run.items()))
        for key in ("echo 16 4096", "ping 16 4096", "echo 64 262144"):
            if key in cells:
                cell = cells[key]
                mode, n, size = key.split()
                groups.append((f"Server {mode}, {n} conn., {size_label(int(size))} ({PLACEMENT_TITLES[placement]}): "
                               "time per exchange",
                               {name: ratio(cell[SERVER_LIMIT]["exchanges_per_s"], v["exchanges_per_s"])
                                for name, v in cell.items()}))
    colours = {OURS: "#1f77b4", ALTERNATE: "#9ecae1", BENCH_SERVER: "#1f77b4", BEFORE_HOST: "#9467bd",
               BEFORE_SERVER: "#9467bd",
               TUNED: "#9ecae1", HOST_LIMIT: "#7f7f7f", SERVER_LIMIT: "#7f7f7f", "Python host": "#ff7f0e", NODE: "#2ca02c"}
    bar, gap, left, width, scale_width = 14, 18, 330, 900, 520
    title_height = 18
    height = 60 + sum(title_height + len(g[1]) * bar + gap for g in groups) + 40
    values = [v for _, g in groups for v in g.values() if v == v and v > 0]
    lo, hi = min(values + [0.5]) * 0.8, max(values + [2.0]) * 1.3
    import math

    def x(value):
        value = min(max(value, lo), hi)
        return left + scale_width * (math.log10(value) - math.log10(lo)) / (math.log10(hi) - math.log10(lo))

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="15">Cost relative to the limit of each scenario '
           f'(limit = 1, lower is better, log scale)</text>']
    y = 50
    for title, values in groups:
        out.append(f'<text x="10" y="{y + 12}" font-weight="bold">{html.escape(title)}</text>')
        y += title_height
        for name, value in values.items():
            colour = colours.get(name, "#999999")
            out.append(f'<text x="{left - 6}" y="{y + bar - 3}" text-anchor="end" font-size="11">{html.escape(name)}</text>')
            out.append(f'<rect x="{x(lo)}" y="{y}" width="{max(1.0, x(value) - x(lo)):.1f}" height="{bar - 2}" fill="{colour}"/>')
            out.append(f'<text x="{x(value) + 4:.1f}" y="{y + bar - 3}" font-size="11">{value:.2f}×</text>')
            y += bar
        y += gap
    for tick in (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500):
        if lo <= tick <= hi:
            out.append(f'<line x1="{x(tick):.1f}" y1="40" x2="{x(tick):.1f}" y2="{y}" stroke="#cccccc" '
                       f'stroke-dasharray="{"none" if tick == 1 else "3,3"}"/>')
            out.append(f'<text x="{x(tick):.1f}" y="{y + 14}" text-anchor="middle" font-size="11">{tick:g}×</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def cpus_text(m):
    """", the run confined to CPUs 13,14" when it could not use every core, else nothing."""
    allowed = m.get("cpus_allowed")
    if not allowed or len(allowed) == m["cores"]:
        return ""
    return f", the run confined to CPU{'s' if len(allowed) > 1 else ''} {','.join(str(c) for c in allowed)}"


def machine_text(m):
    return "\n".join([
        f"- Date: {m['date']}",
        f"- CPU: {m['cpu']}, {m['cores']} cores{cpus_text(m)}; memory {m['memory_gib']} GiB",
        f"- OS: {m['os']}, kernel {m['kernel']}",
        f"- Compiler: {m['compiler']} (release preset: -O3, NDEBUG)",
        f"- Baselines: Python {m['python']}, Node.js {m['node']}",
        (f"- KestoHost: fully static (static-pie, no dynamic loader); \"{ALTERNATE}\" is the same host with the "
         "C library shared and the C++ runtime static (the release build before)" if m.get("host_fully_static") else
         f"- KestoHost: C++ runtime linked {'statically' if m['host_static_runtime'] else 'as a shared library'}; "
         f"\"{ALTERNATE}\" is the same host linked {'as a shared library' if m['host_static_runtime'] else 'statically'}"),
        "- C relay (limit): the same relay in C, linked fully static (-static)",
        f"- Load average (1 min) before the run: {m['load_before']:.2f}; after: {m['load_after']:.2f}",
    ])


def write_report(results, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(SOURCE, "bench", "performance.md.in"), encoding="utf-8") as f:
        template = f.read()
    text = (template.replace("@MACHINE@", machine_text(results["machine"]))
            .replace("@MODE@", "quick smoke run (--quick): numbers are indicative only" if results["quick"] else "full run")
            .replace("@TABLES@", markdown_tables(results)))
    with open(os.path.join(out_dir, "performance.md"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(out_dir, "performance.svg"), "w", encoding="utf-8") as f:
        f.write(svg_plot(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "release"))
    parser.add_argument("--quick", action="store_true", help="a short smoke run; numbers are indicative only")
    parser.add_argument("--only", nargs="*", default=None,
                        choices=["oneshot", "port", "large", "cold", "server", "limits", "assembly", "memory", "stalled",
                                 "micro"])
    parser.add_argument("--before", metavar="DIR", default=None,
                        help="the release build directory of an earlier tree: its bench_server and KestoHost run "
                             "beside this tree's")
    parser.add_argument("--out", default=os.path.join(SOURCE, "docs"), help="where performance.md and .svg go")
    parser.add_argument("--results", default=None, help="raw results JSON (default: OUT/performance.json)")
    parser.add_argument("--report-only", action="store_true", help="rewrite the report from the raw results")
    args = parser.parse_args()
    results_path = args.results or os.path.join(args.out, "performance.json")
    for name in ("bench_server", "KestoHost") if args.before else ():
        if not os.access(os.path.join(args.before, "bin", name), os.X_OK):
            parser.error(f"--before {args.before}: no bin/{name} there")

    if args.report_only:
        with open(results_path) as f:
            write_report(json.load(f), args.out)
        say(f"wrote {args.out}/performance.md and performance.svg")
        return

    load_before = os.getloadavg()[0]
    bench = Bench(args)
    try:
        for step in args.only or ["oneshot", "port", "large", "cold", "server", "limits", "assembly", "memory",
                                  "stalled", "micro"]:
            getattr(bench, step)()
    finally:
        bench.close()
    results = bench.results
    results["quick"] = args.quick
    results["machine"] = machine(load_before, os.getloadavg()[0], args.build_dir, bench.python)
    if args.before:
        results["before"] = {"build_dir": args.before, "commit": tree_commit(args.before)}
    os.makedirs(args.out, exist_ok=True)
    with open(results_path, "w") as f:
        json.dump(results, f, indent=1)
    write_report(results, args.out)
    for what, measured, goal, held in targets(results):
        say(f"{'ok  ' if held else 'MISS'} {what}: {measured} (goal {goal})")
    say(f"wrote {results_path}, {args.out}/performance.md and performance.svg")


if __name__ == "__main__":
    main()
