#!/usr/bin/env python3
"""Large files, HEAD storms, a large authentication file, a small descriptor
limit and documents whose tags are not known against one server on loopback
(bench/large_files.sh runs it).

Subcommands, each writing its figures as JSON to --out:

  requests       --rounds rounds, one after another, of --clients requests
                 sent at once (--method GET or HEAD) on new connections; per
                 request the status, the head's Content-Length and ETag, the
                 time to the first byte and to the end (the whole body, or
                 --body-limit bytes of it, after which the connection is
                 closed). The resident memory (VmRSS) of the server
                 processes (--pids and their children, as nginx's workers) is
                 sampled every --interval seconds during each round.
  storm          --clients processes connect, send a request and close at
                 once, over and over, for --seconds; then normal requests for
                 --probe-path until one is answered whole (at most
                 --probe-timeout seconds): the time from the storm's end to
                 that answer.
  auth-rate      --clients processes send one request per connection (with
                 --authorization, if given, and the Host line --host-header)
                 for --seconds; answers counted by status. The run's first
                 request goes alone and is timed on its own.
  burst          --clients requests at once, each on its own connection;
                 answers counted by status, connections closed without an
                 answer, time-outs.
  cold-small     --idle-probes GETs of the small --probe-path, one every
                 --probe-interval seconds; then --clients HEADs of the
                 large --paths at once, the probes going on until they are
                 all answered (or --bound seconds): when each HEAD was
                 answered, the probes' latencies.
  growing        A writer process rewrites --file in place at --rate-mib
                 MiB/s while --clients threads send HEAD for --path in a
                 loop for --seconds; probes as above: the HEADs' answers
                 and the probes' latencies.
  many-cold      --files requests at once (--method HEAD or GET; asyncio, at most --concurrency
                 open) of --path/0001.bin ...; probes as above: answers
                 counted by status, the probes' latencies.
  prehash        Waits for the server's "Prehash done" line in --log (if
                 --wait-line), then two GETs of --path: the walk's figures
                 and the times to first byte.
  make-authfile  Writes an authentication file of about --size-mib MiB of
                 random users, with --user:--password as its last line.
  report         Prints the tables of every result in a directory.

Every wait is bounded. Standard library only; loopback only.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import multiprocessing
import os
import queue
import re
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

# benchlib lies beside this file, whatever the current directory; no bytecode
# is left in the source tree.
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
from benchlib import (CONNECT_TIMEOUT, HOST, descriptors, load_results, ms, parse_head,  # noqa: E402
                      raise_descriptor_limit, ratio, request_bytes, rss_kib, table, with_children)

# Largest response head read before giving up on it.
MAX_HEAD = 65536


def fetch(port, method, path, timeout, body_limit=0, host=None, authorization=None,
          buffer_bytes=1 << 20, connect_timeout=CONNECT_TIMEOUT):
    """One request on a new connection, everything within timeout seconds.

    Returns a dict: started (monotonic), status, content_length, etag, first_byte
    and done (seconds from started; done is None unless the answer arrived
    whole, or its first body_limit body bytes did), body (bytes received after
    the head), error (None, "timeout", "closed without answer", "connect: ..."
    or the system's message)."""
    result = {"started": time.monotonic(), "status": None, "content_length": None, "etag": None,
              "first_byte": None, "done": None, "body": 0, "error": None}
    start = result["started"]
    deadline = start + timeout
    buf = bytearray(buffer_bytes)
    view = memoryview(buf)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        try:
            sock.settimeout(min(connect_timeout, timeout))
            sock.connect((HOST, port))
        except OSError as error:
            result["error"] = "connect: " + ("timeout" if isinstance(error, TimeoutError) else
                                             (error.strerror or str(error)))
            return result
        sock.sendall(request_bytes(method, port, path, host, authorization))
        head = bytearray()
        wanted = None
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError
            sock.settimeout(remaining)
            n = sock.recv_into(buf)
            if n == 0:
                break
            if result["first_byte"] is None:
                result["first_byte"] = time.monotonic() - start
            if head is not None:
                head += view[:n]
                end = head.find(b"\r\n\r\n")
                if end < 0:
                    if len(head) > MAX_HEAD:
                        result["error"] = "head too long"
                        return result
                    continue
                status, fields = parse_head(bytes(head[:end]))
                result["status"] = status
                length = fields.get("content-length", "")
                result["content_length"] = int(length) if length.isdigit() else None
                result["etag"] = fields.get("etag")
                result["body"] = len(head) - end - 4
                head = None
                if method == "HEAD" or status in (204, 304):
                    wanted = 0
                elif result["content_length"] is not None:
                    wanted = result["content_length"]
                    if body_limit:
                        wanted = min(wanted, body_limit)
            else:
                result["body"] += n
            if wanted is not None and result["body"] >= wanted:
                break
        if head is not None:
            result["error"] = "closed without answer" if not head else "head cut short"
        elif wanted is not None and result["body"] >= wanted:
            result["done"] = time.monotonic() - start
        else:
            result["error"] = "body cut short"
    except TimeoutError:
        result["error"] = "timeout"
    except OSError as error:
        answered = result["first_byte"] is not None
        result["error"] = (error.strerror or str(error)) if answered else "closed without answer"
    finally:
        sock.close()
    return result


# ------------------------------------------------------------ server processes


def cpu_seconds(pids):
    """User and system time the processes have used so far (all their threads)."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def descriptor_limit(pid):
    try:
        with open(f"/proc/{pid}/limits") as limits:
            for line in limits:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return f"{soft}:{hard}"
    except OSError:
        pass
    return None


class RssSampler:
    """Samples the summed VmRSS of some processes every interval seconds on a thread."""

    def __init__(self, pids, interval):
        self.pids = pids
        self.interval = interval
        self.peak = 0
        self.samples = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while True:
            self.peak = max(self.peak, rss_kib(self.pids))
            self.samples += 1
            if self.stopping.wait(self.interval):
                return

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(5)
        self.peak = max(self.peak, rss_kib(self.pids))


# ------------------------------------------------------------ subcommands


def parallel_fetch(count, timeout, **kwargs):
    """count requests at once, each on its own thread; every wait bounded."""
    results = [None] * count
    barrier = threading.Barrier(count)

    def one(i):
        try:
            barrier.wait(10)
        except threading.BrokenBarrierError:
            pass
        results[i] = fetch(timeout=timeout, **kwargs)

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    bound = time.monotonic() + timeout + CONNECT_TIMEOUT + 20
    for thread in threads:
        thread.join(max(0.1, bound - time.monotonic()))
    return [r if r is not None else {"started": None, "status": None, "content_length": None, "etag": None,
                                     "first_byte": None, "done": None, "body": 0, "error": "no result"}
            for r in results]


def cmd_requests(args):
    processes = with_children(args.pids)
    rounds = []
    for _ in range(args.rounds):
        before = rss_kib(processes)
        cpu_before = cpu_seconds(processes)
        with RssSampler(processes, args.interval) as sampler:
            clients = parallel_fetch(args.clients, args.timeout, port=args.port, method=args.method,
                                     path=args.path, body_limit=args.body_limit,
                                     buffer_bytes=args.buffer_kib * 1024)
        # Times from the earliest start of the round.
        starts = [c["started"] for c in clients if c["started"] is not None]
        origin = min(starts) if starts else 0
        for c in clients:
            offset = (c["started"] - origin) if c["started"] is not None else 0
            c["first_byte_from_round"] = None if c["first_byte"] is None else c["first_byte"] + offset
            c["done_from_round"] = None if c["done"] is None else c["done"] + offset
        rounds.append({"clients": clients, "rss_before_kib": before, "rss_peak_kib": sampler.peak,
                       "samples": sampler.samples, "cpu_seconds": cpu_seconds(processes) - cpu_before})
        time.sleep(args.pause)
    return {"method": args.method, "path": args.path, "length": args.length, "rounds": rounds,
            "clients": args.clients, "timeout": args.timeout, "body_limit": args.body_limit,
            "interval": args.interval, "processes": len(processes), "load": os.getloadavg()}


def wait_until(moment):
    pause = moment - time.time()
    if pause > 0:
        time.sleep(min(pause, 5))


def storm_client(port, method, path, begin, until, results):
    wait_until(begin)
    sent = failed = slow = 0
    slowest = 0.0
    while time.time() < until:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.settimeout(CONNECT_TIMEOUT)
            started = time.monotonic()
            sock.connect((HOST, port))
            took = time.monotonic() - started
            slowest = max(slowest, took)
            # A connect of half a second or more waited for a retried SYN:
            # the listen queue was full.
            slow += took >= 0.5
            sock.sendall(request_bytes(method, port, path))
            sent += 1
        except OSError:
            failed += 1
            time.sleep(0.01)
        finally:
            sock.close()
    results.put({"sent": sent, "failed": failed, "slow": slow, "slowest": slowest})


def listen_backlog(port):
    """The backlog of the socket listening on the port, as ss shows it (None without ss)."""
    try:
        shown = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True,
                               timeout=10).stdout.split()
        return int(shown[2]) if len(shown) > 2 else None
    except (OSError, subprocess.SubprocessError, ValueError):
        return None


def listen_overflows():
    """The system's count of connections dropped for a full listen queue (TcpExt ListenOverflows)."""
    try:
        with open("/proc/net/netstat") as netstat:
            lines = netstat.read().splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            if names.startswith("TcpExt:"):
                return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    except (OSError, KeyError, ValueError):
        pass
    return None


def cmd_storm(args):
    processes = with_children(args.pids)
    if args.warm:
        fetch(args.port, args.method, args.path, 120)
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    begin = time.time() + 0.5
    until = begin + args.seconds
    workers = [context.Process(target=storm_client, args=(args.port, args.method, args.path, begin, until, results))
               for _ in range(args.clients)]
    # The client processes are forked before the sampling thread starts.
    for worker in workers:
        worker.start()
    cpu_before = cpu_seconds(processes)
    overflows_before = listen_overflows()
    with RssSampler(processes, args.interval) as sampler:
        counts = []
        for _ in workers:
            try:
                counts.append(results.get(timeout=max(1.0, until - time.time()) + CONNECT_TIMEOUT + 10))
            except queue.Empty:
                break
        stopped = time.monotonic()
        cpu_storm = cpu_seconds(processes) - cpu_before
        overflows = listen_overflows()
        overflows = None if overflows is None or overflows_before is None else overflows - overflows_before
        fds_at_stop = descriptors(processes)
        for worker in workers:
            worker.join(5)
            if worker.is_alive():
                worker.kill()  # one of this run's own client processes
                worker.join(5)
        # Normal requests until one is answered whole, within the probe time-out.
        attempts = 0
        answered = None
        last = None
        probe_deadline = stopped + args.probe_timeout
        while time.monotonic() < probe_deadline:
            attempts += 1
            remaining = probe_deadline - time.monotonic()
            last = fetch(args.port, "GET", args.probe_path, remaining, connect_timeout=remaining,
                         buffer_bytes=65536)
            if last["done"] is not None and last["status"] == 200 and last["body"] == args.probe_length:
                answered = time.monotonic() - stopped
                break
            time.sleep(0.05)
        cpu_after = cpu_seconds(processes) - cpu_before - cpu_storm
    return {"clients": args.clients, "seconds": args.seconds, "method": args.method, "path": args.path,
            "reported": len(counts), "sent": sum(c["sent"] for c in counts),
            "failed": sum(c["failed"] for c in counts), "slow_connects": sum(c["slow"] for c in counts),
            "slowest_connect": max((c["slowest"] for c in counts), default=None),
            "listen_overflows": overflows, "backlog": listen_backlog(args.port), "warm": args.warm, "cpu_storm": cpu_storm, "cpu_after": cpu_after,
            "descriptors_at_stop": fds_at_stop, "rss_peak_kib": sampler.peak,
            "probe_answered_after": answered, "probe_attempts": attempts,
            "probe_last": last, "probe_timeout": args.probe_timeout, "load": os.getloadavg()}


def auth_client(args, begin, until, results):
    wait_until(begin)
    statuses = {}
    while time.time() < until:
        r = fetch(args.port, "GET", args.path, args.timeout, host=args.host_header,
                  authorization=args.authorization, buffer_bytes=65536)
        key = str(r["status"]) if r["done"] is not None else (r["error"] or "incomplete")
        statuses[key] = statuses.get(key, 0) + 1
    results.put(statuses)


def cmd_auth_rate(args):
    first = fetch(args.port, "GET", args.path, args.timeout, host=args.host_header,
                  authorization=args.authorization, buffer_bytes=65536)
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    begin = time.time() + 0.5
    until = begin + args.seconds
    workers = [context.Process(target=auth_client, args=(args, begin, until, results))
               for _ in range(args.clients)]
    for worker in workers:
        worker.start()
    statuses = {}
    reported = 0
    for _ in workers:
        try:
            part = results.get(timeout=max(1.0, until - time.time()) + args.timeout + 10)
        except queue.Empty:
            break
        reported += 1
        for key, count in part.items():
            statuses[key] = statuses.get(key, 0) + count
    for worker in workers:
        worker.join(5)
        if worker.is_alive():
            worker.kill()  # one of this run's own client processes
            worker.join(5)
    return {"host": args.host_header, "credentials": args.label, "expect": args.expect,
            "clients": args.clients, "seconds": args.seconds, "reported": reported,
            "statuses": statuses, "first": first, "load": os.getloadavg()}


def cmd_burst(args):
    raise_descriptor_limit()
    clients = parallel_fetch(args.clients, args.timeout, port=args.port, method="GET", path=args.path,
                             buffer_bytes=65536, connect_timeout=args.timeout)
    time.sleep(0.5)
    after = fetch(args.port, "GET", args.path, args.timeout, buffer_bytes=65536)
    return {"clients": clients, "after": after, "length": args.length, "timeout": args.timeout,
            "limit": descriptor_limit(args.pids[0]), "load": os.getloadavg()}


# ------------------------------------------------------------ tags not known yet
# A 1 KiB document is probed while requests for documents whose tags are not
# known (cold, or changing) are under way: it must not wait for their hashes.

# Probing goes on at least this long under load, so that a server answering
# the load at once (nginx) still gets a figure of its own.
MIN_PROBE_SECONDS = 2.0


def wait_monotonic(moment):
    pause = moment - time.monotonic()
    if pause > 0:
        time.sleep(min(pause, 5))


def probe(port, path, length, timeout):
    """One GET of the small document: started (monotonic), latency (None unless 200 and whole), status, error."""
    r = fetch(port, "GET", path, timeout, buffer_bytes=65536)
    whole = r["status"] == 200 and r["done"] is not None and r["body"] == length
    return {"started": r["started"], "latency": r["done"] if whole else None,
            "status": r["status"], "error": r["error"]}


def idle_probes(args):
    """args.idle_probes probes, one every args.probe_interval seconds, nothing else going on."""
    probes = []
    for _ in range(args.idle_probes):
        p = probe(args.port, args.probe_path, args.probe_length, args.probe_timeout)
        probes.append(p)
        time.sleep(max(0.0, args.probe_interval - (time.monotonic() - p["started"])))
    return probes


def probe_loop(args, begin, bound, stop, results):
    """A probe every args.probe_interval seconds from begin until stop is set
    (at the earliest MIN_PROBE_SECONDS after begin) or bound seconds have passed."""
    wait_monotonic(begin)
    probes = []
    while time.monotonic() - begin < bound:
        if stop.is_set() and time.monotonic() - begin >= MIN_PROBE_SECONDS:
            break
        p = probe(args.port, args.probe_path, args.probe_length, args.probe_timeout)
        probes.append(p)
        time.sleep(max(0.0, args.probe_interval - (time.monotonic() - p["started"])))
    results.put(probes)


class Prober:
    """Probes from begin until the block ends, in a process of its own: the
    clients' threads in this one would hold its probes up for Python's lock.
    Enter it before starting threads (the process is forked)."""

    def __init__(self, args, begin, bound):
        context = multiprocessing.get_context("fork")
        self.stop = context.Event()
        self.results = context.Queue()
        self.wait = bound + args.probe_timeout + 10
        self.process = context.Process(target=probe_loop, args=(args, begin, bound, self.stop, self.results))
        self.probes = []

    def __enter__(self):
        self.process.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        try:
            self.probes = self.results.get(timeout=self.wait)
        except queue.Empty:
            pass
        self.process.join(5)
        if self.process.is_alive():
            self.process.kill()  # this run's own probe process
            self.process.join(5)


def threads_until(count, target, bound):
    """Runs target(i) on count threads; waits for them at most bound seconds in all."""
    threads = [threading.Thread(target=target, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + bound
    for thread in threads:
        thread.join(max(0.1, deadline - time.monotonic()))


def cmd_cold_small(args):
    load = os.getloadavg()
    idle = idle_probes(args)
    begin = time.monotonic() + 0.3
    heads = [None] * args.clients
    paths = [args.paths[i % len(args.paths)] for i in range(args.clients)]

    def one(i):
        wait_monotonic(begin)
        heads[i] = fetch(args.port, "HEAD", paths[i], args.bound, buffer_bytes=65536)
        heads[i]["path"] = paths[i]

    processes = with_children(args.pids)
    cpu_before = cpu_seconds(processes)
    with Prober(args, begin, args.bound) as prober:
        threads_until(args.clients, one, args.bound + CONNECT_TIMEOUT + 5)
    cpu = cpu_seconds(processes) - cpu_before
    heads = [h if h is not None else {"path": p, "started": None, "status": None, "done": None,
                                      "error": "no result"} for h, p in zip(heads, paths)]
    for h in heads:
        h["answered_at"] = None if h["done"] is None else h["started"] + h["done"] - begin
    for p in prober.probes:
        p["at"] = p["started"] - begin
    return {"idle": idle, "probes": prober.probes, "heads": heads, "length": args.length, "cpu_seconds": cpu,
            "bound": args.bound, "interval": args.probe_interval, "load": load, "load_after": os.getloadavg()}


def writer_loop(path, chunk, rate, until, results):
    """Rewrites the file in place, chunk after chunk and round again, at rate
    bytes per second until the monotonic time until: its modification time is
    never more than a write old."""
    # Bytes of this run's own, so that every run changes the content, not
    # only the times: a run after another writes different data.
    block = bytearray(os.urandom(16) * (chunk // 16 + 1))[:chunk]
    writes = 0
    started = time.monotonic()
    fd = os.open(path, os.O_WRONLY)
    try:
        size = os.fstat(fd).st_size
        offset = 0
        while time.monotonic() < until:
            block[:8] = writes.to_bytes(8, "little")
            os.pwrite(fd, block[:max(0, min(chunk, size - offset))], offset)
            writes += 1
            offset = (offset + chunk) % size
            pause = started + writes * chunk / rate - time.monotonic()
            if pause > 0:
                time.sleep(min(pause, 1))
    finally:
        os.close(fd)
    results.put({"writes": writes, "bytes": writes * chunk, "seconds": time.monotonic() - started})


def cmd_growing(args):
    load = os.getloadavg()
    idle = idle_probes(args)
    context = multiprocessing.get_context("fork")
    written = context.Queue()
    # The writer goes first, so that the file has changed within the last
    # second when the first HEAD arrives.
    begin = time.monotonic() + 1.0
    until = begin + args.seconds
    writer = context.Process(target=writer_loop, args=(args.file, args.chunk_kib * 1024,
                                                       args.rate_mib * 1024 * 1024, until, written))
    writer.start()
    heads = [[] for _ in range(args.clients)]

    def one(i):
        wait_monotonic(begin)
        while time.monotonic() < until:
            r = fetch(args.port, "HEAD", args.path, args.timeout, buffer_bytes=65536)
            heads[i].append({"at": r["started"] - begin, "status": r["status"], "done": r["done"],
                             "content_length": r["content_length"], "etag": r["etag"], "error": r["error"]})

    bound = args.seconds + 1.0 + args.timeout + CONNECT_TIMEOUT + 5
    processes = with_children(args.pids)
    cpu_before = cpu_seconds(processes)
    with Prober(args, begin, bound) as prober:
        threads_until(args.clients, one, bound)
    cpu = cpu_seconds(processes) - cpu_before
    try:
        writes = written.get(timeout=10)
    except queue.Empty:
        writes = None
    writer.join(5)
    if writer.is_alive():
        writer.kill()  # this run's own writer
        writer.join(5)
    for p in prober.probes:
        p["at"] = p["started"] - begin
    return {"idle": idle, "probes": prober.probes, "heads": [h for mine in heads for h in mine],
            "clients": args.clients, "seconds": args.seconds, "length": args.length, "timeout": args.timeout,
            "writer": writes, "rate_mib": args.rate_mib, "interval": args.probe_interval, "cpu_seconds": cpu,
            "load": load, "load_after": os.getloadavg()}


async def fetch_async(port, method, path, timeout):
    """A request on a new connection within timeout seconds: status, done, body, error (as fetch)."""
    result = {"started": time.monotonic(), "status": None, "done": None, "body": 0, "error": None}
    connected = False

    async def run():
        nonlocal connected
        reader, writer = await asyncio.open_connection(HOST, port)
        connected = True
        try:
            writer.write(request_bytes(method, port, path))
            await writer.drain()
            head = await reader.readuntil(b"\r\n\r\n")
            status, fields = parse_head(head[:-4])
            result["status"] = status
            length = fields.get("content-length", "")
            wanted = int(length) if method == "GET" and length.isdigit() and status not in (204, 304) else 0
            while result["body"] < wanted:
                data = await reader.read(65536)
                if not data:
                    break
                result["body"] += len(data)
            if result["body"] >= wanted:
                result["done"] = time.monotonic() - result["started"]
            else:
                result["error"] = "body cut short"
        finally:
            writer.close()

    try:
        await asyncio.wait_for(run(), timeout)
    except asyncio.TimeoutError:
        result["error"] = "timeout" if connected else "connect: timeout"
    except asyncio.IncompleteReadError:
        result["error"] = "closed without answer"
    except OSError as error:
        message = error.strerror or str(error)
        result["error"] = message if connected else "connect: " + message
    return result


async def burst_async(args):
    limit = asyncio.Semaphore(args.concurrency)

    async def one(path):
        async with limit:
            return await fetch_async(args.port, args.method, path, args.timeout)

    return await asyncio.gather(*(one(path) for path in args.paths))


def cmd_many_cold(args):
    raise_descriptor_limit()
    load = os.getloadavg()
    idle = idle_probes(args)
    # The names bench/large_files.sh gave the files.
    args.paths = [f"{args.path}/{i:04d}.bin" for i in range(1, args.files + 1)]
    begin = time.monotonic() + 0.3
    # Generous: the requests beyond the concurrency wait for a place.
    bound = args.timeout * (1 + len(args.paths) // args.concurrency) + 10
    processes = with_children(args.pids)
    cpu_before = cpu_seconds(processes)
    with Prober(args, begin, bound) as prober:
        wait_monotonic(begin)
        clients = asyncio.run(burst_async(args))
        ended = time.monotonic() - begin
    cpu = cpu_seconds(processes) - cpu_before
    answers = [{"status": c["status"], "done": c["done"], "body": c["body"], "error": c["error"],
                "finished_at": c["started"] + c["done"] - begin if c["done"] is not None else None}
               for c in clients]
    for p in prober.probes:
        p["at"] = p["started"] - begin
    return {"idle": idle, "probes": prober.probes, "answers": answers, "length": args.length,
            "method": args.method, "files": len(args.paths), "concurrency": args.concurrency,
            "timeout": args.timeout, "ended": ended, "interval": args.probe_interval, "cpu_seconds": cpu,
            "load": load, "load_after": os.getloadavg()}


PREHASH_DONE = re.compile(r"(\S+): Prehash done: (\d+) files, (\d+) bytes hashed in ([0-9.]+) s")


def prehash_done(log, origin, wait):
    """The walk's figures from its line in the log, looked for until it is there or wait seconds have passed."""
    deadline = time.monotonic() + wait
    while True:
        try:
            found = PREHASH_DONE.search(Path(log).read_text(errors="replace"))
        except OSError:
            found = None
        if found:
            return {"seen_after": time.monotonic() - origin, "host": found.group(1),
                    "files": int(found.group(2)), "bytes": int(found.group(3)), "seconds": float(found.group(4))}
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


def cmd_prehash(args):
    """Waits (bounded) for the walk's line in the log, if asked, then two GETs of the large file;
    the server's CPU time until they are answered tells how often the file was read."""
    load = os.getloadavg()
    origin = time.monotonic()
    done = prehash_done(args.log, origin, args.timeout) if args.wait_line else None
    gets = [fetch(args.port, "GET", args.path, args.timeout, body_limit=args.body_limit) for _ in range(2)]
    if not args.wait_line:
        # A walk that ran beside the GETs: its line, if it has come (briefly awaited).
        done = prehash_done(args.log, origin, 5 if args.variant != "plain" else 0)
    return {"variant": args.variant, "wait_line": args.wait_line, "done": done, "gets": gets,
            "cpu_seconds": cpu_seconds(args.pids), "length": args.length, "body_limit": args.body_limit,
            "timeout": args.timeout, "load": load, "load_after": os.getloadavg()}


def cmd_make_authfile(args):
    target = args.size_mib * 1024 * 1024
    written = 0
    n = 0
    with open(args.out, "w", encoding="ascii") as out:
        while written < target:
            chunk = []
            for _ in range(10000):
                n += 1
                chunk.append(f"user{n}:{base64.b64encode(os.urandom(12)).decode()}\n")
            text = "".join(chunk)
            out.write(text)
            written += len(text)
        last = f"{args.user}:{base64.b64encode(args.password.encode()).decode()}\n"
        out.write(last)
        written += len(last)
    print(f"{n + 1} lines, {written} bytes")


# ------------------------------------------------------------ report


def mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f} MiB"


def size_text(length):
    if length is None:
        return "?"
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if length >= size and length % size == 0:
            return f"{length // size} {unit}"
    return f"{length} bytes"


def answer_text(client, length, method, body_limit=0):
    """'200, whole' or what went wrong, for one request."""
    if client["status"] is None:
        return client["error"] or "no answer"
    parts = [str(client["status"])]
    if client["content_length"] != length:
        parts.append(f"Content-Length {client['content_length']}")
    if method == "GET":
        if client["done"] is None:
            parts.append(f"{client['error'] or 'cut'} after {client['body']} body bytes")
        elif body_limit and body_limit < length:
            parts.append(f"first {size_text(body_limit)} read")
        else:
            parts.append("whole")
    elif client["done"] is None:
        parts.append(client["error"] or "cut")
    return ", ".join(parts)


def pair_rows(per, rows_of):
    """Rows (measure, tolvar, nginx, ratio) from rows_of(result) -> [(label, text, figure)]."""
    made = {s: rows_of(r) if r else None for s, r in per.items()}
    labels = next(m for m in made.values() if m is not None)
    rows = []
    for i, (label, _, _) in enumerate(labels):
        cells = []
        figures = []
        for s in ("tolvar", "nginx"):
            m = made.get(s)
            cells.append("no result" if m is None else m[i][1])
            figures.append(None if m is None else m[i][2])
        rows.append((label, cells[0], cells[1], ratio(*figures) if figures[0] is not None else "-"))
    return rows


def round_name(method, clients, index):
    what = method if clients == 1 else f"{clients} {method}s at once"
    if index == 0:
        return f"{what}, first after start (tolvar hashes the file)"
    return f"{what}, again (tag remembered)"


def zeros_sha256(length):
    digest = hashlib.sha256()
    block = bytes(1 << 20)
    for _ in range(length // len(block)):
        digest.update(block)
    digest.update(bytes(length % len(block)))
    return digest.hexdigest()


def show_single(results, case, title):
    per = {s: results.get((case, s)) for s in ("tolvar", "nginx")}
    if not any(per.values()):
        return
    sample = next(r for r in per.values() if r)
    method, length = sample["method"], sample["length"]
    print(title.format(size=size_text(length), clients=sample["clients"]))

    def rows_of(r):
        rows = []
        for i, rnd in enumerate(r["rounds"]):
            name = round_name(method, len(rnd["clients"]), i)
            clients = rnd["clients"]
            first = [c["first_byte_from_round"] for c in clients]
            done = [c["done_from_round"] for c in clients]
            complete = sum(1 for c in clients if c["done"] is not None and c["status"] == 200
                           and c["content_length"] == length)
            if len(clients) == 1:
                c = clients[0]
                rows.append((name, "", None))
                rows.append(("  answer", answer_text(c, length, method, r["body_limit"]), None))
                rows.append(("  first byte", ms(c["first_byte"]) if c["first_byte"] is not None else "-",
                             c["first_byte"]))
                if method == "GET":
                    label = "  whole body" if not r["body_limit"] or r["body_limit"] >= length else \
                        f"  first {size_text(r['body_limit'])} of the body"
                    rows.append((label, ms(c["done"]), c["done"]))
                else:
                    rows.append(("  whole answer", ms(c["done"]), c["done"]))
            else:
                rows.append((name, "", None))
                rows.append(("  complete answers", f"{complete}/{len(clients)}", None))
                fb = None if None in first else max(first)
                rows.append(("  first byte, max", ms(fb), fb))
                fb_min = None if None in first else min(first)
                rows.append(("  first byte, min", ms(fb_min), fb_min))
                dn = None if None in done else max(done)
                rows.append(("  all done", ms(dn), dn))
            rows.append(("  server RSS before", mib(rnd["rss_before_kib"]), rnd["rss_before_kib"]))
            rows.append(("  server RSS peak", mib(rnd["rss_peak_kib"]), rnd["rss_peak_kib"]))
            rows.append(("  server CPU time", ms(rnd["cpu_seconds"]), rnd["cpu_seconds"] or None))
        return rows

    table(pair_rows(per, rows_of), ("measure", "tolvar", "nginx", "tolvar/nginx"))
    tolvar = per.get("tolvar")
    if tolvar and method == "GET" and length <= (4 << 30):
        tags = {c["etag"] for rnd in tolvar["rounds"] for c in rnd["clients"] if c["etag"]}
        expected = f'"{zeros_sha256(length)}"'
        print(f"tolvar's ETag is the SHA-256 of the content (zeros): "
              f"{'yes' if tags == {expected} else 'NO: ' + ', '.join(sorted(tags))}")
    samples = [rnd["samples"] for r in per.values() if r for rnd in r["rounds"]]
    workers = per["nginx"]["processes"] - 1 if per.get("nginx") else "its"
    print(f"(RSS sampled every {sample['interval'] * 1000:.0f} ms, {min(samples)} to {max(samples)} "
          f"samples per round; nginx: master and {workers} workers summed)")
    print()


def show_storm(results):
    per = {s: results.get(("storm", s)) for s in ("tolvar", "nginx")}
    if not any(per.values()):
        return
    sample = next(r for r in per.values() if r)
    print(f"(4) {sample['clients']} clients send {sample['method']} {sample['path']} and close at once, "
          f"for {sample['seconds']} s, from a fresh start; then GET of a 1 KiB document on the same port")

    def rows_of(r):
        answered = r["probe_answered_after"]
        last = r["probe_last"] or {}
        return [
            ("requests sent", str(r["sent"]), r["sent"]),
            ("requests per second", f"{r['sent'] / r['seconds']:.0f}", r["sent"] / r["seconds"]),
            ("failed connections", str(r["failed"]), None),
            ("connects waiting >= 0.5 s (SYN retried)", str(r["slow_connects"]), None),
            ("slowest connect", ms(r["slowest_connect"]), r["slowest_connect"]),
            ("listen queue overflows (whole system)", str(r["listen_overflows"]), None),
            ("listen backlog (ss)", str(r["backlog"]), None),
            ("server CPU time during the storm", ms(r["cpu_storm"]), r["cpu_storm"] or None),
            ("server descriptors when it stopped", str(r["descriptors_at_stop"]), None),
            ("server RSS peak", mib(r["rss_peak_kib"]), r["rss_peak_kib"]),
            ("GET answered after the storm", ms(answered) if answered is not None else
             f"not in {r['probe_timeout']} s ({last.get('error') or last.get('status')})", answered),
            ("  requests needed", str(r["probe_attempts"]), None),
            ("server CPU time until then", ms(r["cpu_after"]), r["cpu_after"] or None),
        ]

    table(pair_rows(per, rows_of), ("measure", "tolvar", "nginx", "tolvar/nginx"))
    print("(the clients never wait for an answer, only for connect: a connect that waits for a retried SYN,")
    print(" a second, found the listen queue full, so such pauses set how many requests get through)")
    print()


def show_auth(results):
    runs = [r for (case, _), r in results.items() if case == "auth"]
    if not runs:
        return
    sample = runs[0]
    rounds = max(r["round"] for r in runs)
    print(f"(6) tolvar, an authentication file of {sample.get('authfile_text', '?')}: "
          f"{sample['clients']} client processes, one request per connection, {sample['seconds']} s per run, "
          f"{rounds} round{'s' if rounds > 1 else ''} (the order reversed in every other round)")
    rates = {}
    rows = []
    for credentials, label in (("none", "host without authentication"), ("wrong", "wrong password"),
                               ("right", "right password")):
        mine = sorted((r for r in runs if r["credentials"] == credentials), key=lambda r: r["round"])
        if not mine:
            continue
        per_round = []
        statuses = {}
        for r in mine:
            per_round.append(sum(v for k, v in r["statuses"].items() if k.isdigit()) / r["seconds"])
            for k, v in r["statuses"].items():
                statuses[k] = statuses.get(k, 0) + v
        rates[credentials] = sum(per_round) / len(per_round)
        expect = str(mine[0]["expect"])
        others = ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items()) if k != expect)
        firsts = []
        for r in mine:
            f = r["first"]
            firsts.append(ms(f["done"]) + f" ({f['status']})" if f["done"] is not None else (f["error"] or "-"))
        rows.append([label, f"{rates[credentials]:.0f}", None, " ".join(f"{v:.0f}" for v in per_round),
                     f"{statuses.get(expect, 0)} x {expect}" + (f" ({others})" if others else ""),
                     ", ".join(firsts)])
    for row, credentials in zip(rows, [c for c in ("none", "wrong", "right") if c in rates]):
        row[2] = ratio(rates[credentials], rates.get("none"))
    table([tuple(r) for r in rows],
          ("credentials", "req/s", "of no auth", "per round", "answers", "first request of each run"))
    print("(the first run after the start has the wrong password: its first request reads the file)")
    print()


def show_burst(results):
    r = results.get(("burst", "tolvar"))
    if not r:
        return
    clients = r["clients"]
    counts = {"200 whole": 0, "503": 0, "other status": 0, "closed without answer": 0, "timeout": 0,
              "connect failed": 0, "other error": 0}
    latencies = []
    for c in clients:
        if c["status"] == 200 and c["done"] is not None and c["body"] == r["length"]:
            counts["200 whole"] += 1
            latencies.append(c["done"])
        elif c["status"] == 503:
            counts["503"] += 1
        elif c["status"] is not None:
            counts["other status"] += 1
        elif c["error"] == "closed without answer":
            counts["closed without answer"] += 1
        elif c["error"] == "timeout":
            counts["timeout"] += 1
        elif (c["error"] or "").startswith("connect"):
            counts["connect failed"] += 1
        else:
            counts["other error"] += 1
    print(f"(7) tolvar with a descriptor limit of {r['limit']} (soft:hard, from /proc): {len(clients)} "
          f"clients GET a 1 KiB document at once, each given {r['timeout']} s")
    rows = [(k, str(v)) for k, v in counts.items()]
    rows.append(("slowest 200", ms(max(latencies)) if latencies else "-"))
    after = r["after"]
    rows.append(("a GET afterwards", f"{after['status']}, {ms(after['done'])}" if after["status"] else
                 (after["error"] or "-")))
    rows.append(("'Too many open files' in the log", str(r.get("log_emfile", "?"))))
    table(rows, ("answers", "count"))
    print()


# A probe meets the target when it takes at most twice the idle median and
# this much more: room for a busy machine's scheduling, not for a hash.
TARGET_SLACK = 0.005


def latency_figures(probes):
    answered = sorted(p["latency"] for p in probes if p["latency"] is not None)
    return {"count": len(probes), "answered": len(answered),
            "median": statistics.median(answered) if answered else None,
            "max": answered[-1] if answered else None}


def load_text(r):
    before, after = r.get("load"), r.get("load_after")
    if not before:
        return "-"
    return f"{before[0]:.1f}" + (f" -> {after[0]:.1f}" if after else "")


def probe_rows(r, during):
    """Rows of the 1 KiB probes: idle, then during the load, and the target."""
    idle = latency_figures(r["idle"])
    load = latency_figures(r["probes"])
    rows = [
        ("load average (1 min), before -> after", load_text(r), None),
        (f"1 KiB GET idle, median of {idle['count']}", ms(idle["median"]), idle["median"]),
        ("1 KiB GET idle, max", ms(idle["max"]), idle["max"]),
        (f"1 KiB GETs {during}: answered", f"{load['answered']}/{load['count']}", None),
        ("  median", ms(load["median"]), load["median"]),
        ("  max", ms(load["max"]), load["max"]),
    ]
    missed = load["count"] - load["answered"]
    if missed:
        rows.append(("  not answered whole (time-out or error)", str(missed), None))
    if idle["median"] is None or load["median"] is None:
        rows.append(("  target: 2 x idle median + 5 ms", "-", None))
        return rows
    target = 2 * idle["median"] + TARGET_SLACK
    over = sum(1 for p in r["probes"] if p["latency"] is None or p["latency"] > target)
    rows.append(("  target: 2 x idle median + 5 ms",
                 f"<= {ms(target)}: median {'met' if load['median'] <= target else 'NOT met'}, "
                 f"max {'met' if not over else 'NOT met'}", None))
    rows.append(("  probes over the target", f"{over}/{load['count']}", None))
    return rows


def status_counts(answers, length=None):
    """Answers counted as 200 (whole), 503, other status, time-out, closed without answer, other error."""
    counts = {"200": 0, "503": 0, "other status": 0, "time-out": 0, "closed without answer": 0, "other error": 0}
    for a in answers:
        if a["status"] == 200 and a["done"] is not None and (length is None or a.get("body", length) == length):
            counts["200"] += 1
        elif a["status"] == 503:
            counts["503"] += 1
        elif a["status"] is not None:
            counts["other status"] += 1
        elif a["error"] in ("timeout", "connect: timeout"):
            counts["time-out"] += 1
        elif a["error"] == "closed without answer":
            counts["closed without answer"] += 1
        else:
            counts["other error"] += 1
    return counts


def show_cold_small(results):
    per = {s: results.get(("cold-small", s)) for s in ("tolvar", "nginx")}
    if not any(per.values()):
        return
    sample = next(r for r in per.values() if r)
    files = sorted({h["path"] for h in sample["heads"]})
    print(f"(8) cold-small: a 1 KiB GET every {sample['interval'] * 1000:.0f} ms, idle and while "
          f"{len(sample['heads'])} HEADs of {len(files)} {size_text(sample['length'])} sparse files whose tags "
          f"are not known wait (at most {sample['bound']:.0f} s), from a fresh start")

    def rows_of(r):
        rows = probe_rows(r, "while the HEADs wait")
        for h in sorted(r["heads"], key=lambda h: h["path"]):
            at = h["answered_at"]
            text = f"{ms(at)} ({h['status']})" if at is not None else (h["error"] or "no answer")
            rows.append((f"HEAD {h['path']} answered after", text, at))
        ats = [h["answered_at"] for h in r["heads"]]
        last = None if None in ats else max(ats)
        rows.append(("all HEADs answered after", ms(last) if last is not None else
                     f"not within {r['bound']:.0f} s", last))
        rows.append(("server CPU time meanwhile", ms(r["cpu_seconds"]), r["cpu_seconds"] or None))
        return rows

    table(pair_rows(per, rows_of), ("measure", "tolvar", "nginx", "tolvar/nginx"))
    print("(tolvar reads one file over 64 MiB at a time, so its HEADs are answered one after another;")
    print(" nginx reads nothing for a HEAD. The cold files are not in the page cache.)")
    print()


def show_growing(results):
    per = {s: results.get(("growing", s)) for s in ("tolvar", "nginx")}
    if not any(per.values()):
        return
    sample = next(r for r in per.values() if r)
    print(f"(9) growing: a {size_text(sample['length'])} file rewritten in place at {sample['rate_mib']} MiB/s "
          f"(changed within the last second, always): {sample['clients']} clients send HEAD for it in a loop "
          f"for {sample['seconds']:.0f} s, each given {sample['timeout']:.0f} s; a 1 KiB GET every "
          f"{sample['interval'] * 1000:.0f} ms meanwhile")

    def rows_of(r):
        heads = r["heads"]
        counts = status_counts(heads)
        answered = sorted(h["done"] for h in heads if h["status"] == 200 and h["done"] is not None)
        tags = {h["etag"] for h in heads if h["status"] == 200 and h["etag"]}
        writer = r["writer"]
        rows = [("HEADs sent", str(len(heads)), len(heads) or None)]
        rows += [(f"  {k}", str(v), None) for k, v in counts.items()]
        rows += [
            ("  200 per second", f"{len(answered) / r['seconds']:.1f}", len(answered) / r["seconds"] or None),
            ("  200 latency, median", ms(statistics.median(answered)) if answered else "-",
             statistics.median(answered) if answered else None),
            ("  200 latency, max", ms(answered[-1]) if answered else "-", answered[-1] if answered else None),
            ("  distinct ETags of the 200s", str(len(tags)), None),
            ("writer: rewritten", f"{writer['bytes'] / (1 << 20):.0f} MiB in {writer['seconds']:.1f} s"
             if writer else "no result", None),
            ("server CPU time meanwhile", ms(r["cpu_seconds"]), r["cpu_seconds"] or None),
        ]
        return rows + probe_rows(r, "during the HEADs")

    table(pair_rows(per, rows_of), ("measure", "tolvar", "nginx", "tolvar/nginx"))
    print("(tolvar hashes a file changed within the last second for every request, again when it changes")
    print(" during the reading, and does not remember the tag)")
    print()


def show_many_cold(results):
    per = {s: results.get(("many-cold", s)) for s in ("tolvar", "nginx")}
    if not any(per.values()):
        return
    sample = next(r for r in per.values() if r)
    print(f"(10) many-cold: {sample['files']} {sample['method']}s at once "
          f"(at most {sample['concurrency']} open) of "
          f"{sample['files']} distinct {size_text(sample['length'])} sparse files whose tags are not known, "
          f"each given {sample['timeout']:.0f} s, from a fresh start; a 1 KiB GET every "
          f"{sample['interval'] * 1000:.0f} ms meanwhile")

    def rows_of(r):
        answers = r["answers"]
        body = r["length"] if r["method"] == "GET" else 0
        counts = status_counts(answers, body)
        whole = sorted(a["done"] for a in answers if a["status"] == 200 and a["done"] is not None
                       and a["body"] == body)
        refused = sorted(a["done"] for a in answers if a["status"] == 503 and a["done"] is not None)
        rows = [(f"  {k}", str(v), None) for k, v in counts.items()]
        rows += [
            ("200 latency, min", ms(whole[0]) if whole else "-", whole[0] if whole else None),
            ("200 latency, median", ms(statistics.median(whole)) if whole else "-",
             statistics.median(whole) if whole else None),
            ("200 latency, max", ms(whole[-1]) if whole else "-", whole[-1] if whole else None),
            ("503 latency, max", ms(refused[-1]) if refused else "-", None),
            ("all requests ended after", ms(r["ended"]), r["ended"]),
            ("server CPU time meanwhile", ms(r["cpu_seconds"]), r["cpu_seconds"] or None),
        ]
        return [("answers", "", None)] + rows + probe_rows(r, "during the burst")

    table(pair_rows(per, rows_of), ("measure", "tolvar", "nginx", "tolvar/nginx"))
    print("(tolvar queues up to 32 GiB of files for hashing and answers a request for another file 503 beyond that)")
    print()


def show_prehash(results):
    runs = {rest: r for (case, rest), r in results.items() if case == "prehash"}
    if not runs:
        return
    names = {"walked": "prehash: true, after the walk", "during": "prehash: true, GET at once",
             "plain": "no prehash"}
    order = [v for v in names if v in runs]
    sample = runs[order[0]]
    print(f"(11) prehash (tolvar only): a root with a {size_text(sample['length'])} sparse file and a few small "
          f"ones, from a fresh start; two GETs of the large file, reading the head and "
          f"{size_text(sample['body_limit'])} of the body, each given {sample['timeout']:.0f} s")

    def cells(r):
        done = r["done"]
        rows = [("load average (1 min), before -> after", load_text(r))]
        if r["variant"] == "plain":
            seen = "no walk"
        elif done:
            seen = ms(done["seen_after"]) + ("" if r["wait_line"] else " (after the GETs)")
        else:
            seen = f"not within {r['timeout']:.0f} s" if r["wait_line"] else "not by the end of the GETs"
        rows.append(("'Prehash done' seen after", seen))
        rows.append(("  walk time (from the line)", ms(done["seconds"]) if done else "-"))
        rows.append(("  files, bytes hashed", f"{done['files']}, {done['bytes'] / (1 << 30):.3f} GiB"
                     if done else "-"))
        for i, g in enumerate(r["gets"]):
            label = "first GET" if i == 0 else "second GET"
            rows.append((f"{label}: answer", answer_text(g, r["length"], "GET", r["body_limit"])))
            rows.append(("  time to first byte", ms(g["first_byte"])))
            rows.append((f"  first {size_text(r['body_limit'])} of the body", ms(g["done"])))
        rows.append(("server CPU time from its start", ms(r["cpu_seconds"])))
        return rows

    made = [cells(runs[v]) for v in order]
    rows = [tuple([made[0][i][0]] + [m[i][1] for m in made]) for i in range(len(made[0]))]
    table(rows, tuple(["measure"] + [names[v] for v in order]))
    tags = {g["etag"] for r in runs.values() for g in r["gets"] if g["etag"]}
    print(f"the same ETag in every GET: {'yes' if len(tags) == 1 else 'NO: ' + ', '.join(sorted(tags))}")
    print("(a CPU time of twice the walk's means the file was read twice: the walk and the first GET)")
    print()


def report(args):
    results = load_results(args.directory)
    loads = [r["load"][0] for r in results.values() if "load" in r]
    if loads:
        print(f"load average (1 min) during the run: {min(loads):.1f} to {max(loads):.1f} "
              f"on {os.cpu_count()} processors")
        print()
    show_single(results, "get", "(1) GET of a {size} sparse file, one client")
    show_single(results, "parallel", "(2) {clients} GETs of the {size} sparse file at once")
    show_single(results, "head", "(3) HEAD of the {size} sparse file")
    show_storm(results)
    show_single(results, "huge", "(5) GET of a {size} sparse file: the head and the first part of the body")
    show_auth(results)
    show_burst(results)
    show_cold_small(results)
    show_growing(results)
    show_many_cold(results)
    show_prehash(results)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--port", type=int, required=True)
    common.add_argument("--path", required=True)
    common.add_argument("--out", required=True)
    common.add_argument("--pids", type=int, nargs="+", required=True)
    common.add_argument("--interval", type=float, default=0.02, help="seconds between RSS samples")

    many = sub.add_parser("requests", parents=[common])
    many.add_argument("--method", choices=("GET", "HEAD"), default="GET")
    many.add_argument("--length", type=int, required=True, help="the document's length in bytes")
    many.add_argument("--rounds", type=int, default=2)
    many.add_argument("--clients", type=int, default=1)
    many.add_argument("--timeout", type=float, default=120)
    many.add_argument("--body-limit", type=int, default=0, help="bytes of body to read, 0: all")
    many.add_argument("--buffer-kib", type=int, default=1024)
    many.add_argument("--pause", type=float, default=0.5, help="seconds between rounds")

    storm = sub.add_parser("storm", parents=[common])
    storm.add_argument("--method", choices=("GET", "HEAD"), default="HEAD")
    storm.add_argument("--clients", type=int, default=4)
    storm.add_argument("--seconds", type=float, default=20)
    storm.add_argument("--probe-path", required=True)
    storm.add_argument("--probe-length", type=int, required=True)
    storm.add_argument("--probe-timeout", type=float, default=60)
    storm.add_argument("--warm", action="store_true", help="send one request alone first, answered whole")

    auth = sub.add_parser("auth-rate", parents=[common])
    auth.add_argument("--host-header", required=True)
    auth.add_argument("--authorization")
    auth.add_argument("--label", required=True, help="none, wrong or right")
    auth.add_argument("--expect", type=int, required=True)
    auth.add_argument("--clients", type=int, default=4)
    auth.add_argument("--seconds", type=float, default=5)
    auth.add_argument("--timeout", type=float, default=10)
    auth.add_argument("--authfile-text", default="?")
    auth.add_argument("--round", type=int, default=1)

    burst = sub.add_parser("burst", parents=[common])
    burst.add_argument("--length", type=int, required=True)
    burst.add_argument("--clients", type=int, default=100)
    burst.add_argument("--timeout", type=float, default=30)
    burst.add_argument("--log", help="the server's log, for the count of 'Too many open files'")

    probing = argparse.ArgumentParser(add_help=False)
    probing.add_argument("--port", type=int, required=True)
    probing.add_argument("--out", required=True)
    probing.add_argument("--pids", type=int, nargs="+", required=True, help="the server's processes")
    probing.add_argument("--probe-path", required=True, help="the small document probed")
    probing.add_argument("--probe-length", type=int, required=True)
    probing.add_argument("--probe-interval", type=float, default=0.1, help="seconds from probe to probe")
    probing.add_argument("--probe-timeout", type=float, default=10, help="seconds for each probe")
    probing.add_argument("--idle-probes", type=int, default=21, help="probes before the load")

    cold = sub.add_parser("cold-small", parents=[probing])
    cold.add_argument("--paths", nargs="+", required=True, help="the large files, one HEAD each in turn")
    cold.add_argument("--length", type=int, required=True, help="their length in bytes")
    cold.add_argument("--clients", type=int, default=4)
    cold.add_argument("--bound", type=float, default=120, help="seconds the HEADs and probes may take")

    growing = sub.add_parser("growing", parents=[probing])
    growing.add_argument("--path", required=True)
    growing.add_argument("--file", required=True, help="the file behind --path, rewritten meanwhile")
    growing.add_argument("--length", type=int, required=True)
    growing.add_argument("--clients", type=int, default=4)
    growing.add_argument("--seconds", type=float, default=20)
    growing.add_argument("--timeout", type=float, default=30, help="seconds for each HEAD")
    growing.add_argument("--rate-mib", type=float, default=16, help="MiB rewritten per second")
    growing.add_argument("--chunk-kib", type=int, default=1024, help="KiB per write")

    many_cold = sub.add_parser("many-cold", parents=[probing])
    many_cold.add_argument("--path", required=True, help="the directory of the files NNNN.bin")
    many_cold.add_argument("--files", type=int, default=1000)
    many_cold.add_argument("--length", type=int, required=True)
    many_cold.add_argument("--concurrency", type=int, default=1000, help="requests open at once, at most")
    many_cold.add_argument("--timeout", type=float, default=60)
    many_cold.add_argument("--method", choices=("GET", "HEAD"), default="HEAD")

    prehash = sub.add_parser("prehash")
    prehash.add_argument("--port", type=int, required=True)
    prehash.add_argument("--path", required=True)
    prehash.add_argument("--out", required=True)
    prehash.add_argument("--log", required=True, help="the server's log")
    prehash.add_argument("--pids", type=int, nargs="+", required=True, help="the server's process")
    prehash.add_argument("--wait-line", action="store_true", help="wait for 'Prehash done' before the GETs")
    prehash.add_argument("--variant", required=True)
    prehash.add_argument("--length", type=int, required=True)
    prehash.add_argument("--body-limit", type=int, default=1 << 20)
    prehash.add_argument("--timeout", type=float, default=180)

    make = sub.add_parser("make-authfile")
    make.add_argument("--out", required=True)
    make.add_argument("--size-mib", type=int, default=10)
    make.add_argument("--user", required=True)
    make.add_argument("--password", required=True)

    show = sub.add_parser("report")
    show.add_argument("directory")
    args = parser.parse_args()

    if args.command == "report":
        report(args)
        return
    if args.command == "make-authfile":
        cmd_make_authfile(args)
        return
    run = {"requests": cmd_requests, "storm": cmd_storm, "auth-rate": cmd_auth_rate, "burst": cmd_burst,
           "cold-small": cmd_cold_small, "growing": cmd_growing, "many-cold": cmd_many_cold,
           "prehash": cmd_prehash}
    result = run[args.command](args)
    if args.command == "auth-rate":
        result["authfile_text"] = args.authfile_text
        result["round"] = args.round
    if args.command == "burst" and args.log:
        time.sleep(0.5)
        try:
            result["log_emfile"] = Path(args.log).read_text(errors="replace").count("Too many open files")
        except OSError:
            result["log_emfile"] = None
    Path(args.out).write_text(json.dumps(result))


if __name__ == "__main__":
    main()
