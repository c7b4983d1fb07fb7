#!/usr/bin/env python3
"""Slow and idle clients against one server on loopback (bench/slow_clients.sh runs it).

Subcommands, each writing its figures as JSON to --out:

  idle-latency  Holds --idle connections open that send nothing (re-opening
                every one the server cuts) and meanwhile sends --probes normal
                requests, one every --interval seconds, each given --timeout
                seconds from connect to the last byte of the answer.
  downloads     --clients clients fetch --path at once, each reading at most
                --rate KiB/s through a receive buffer of --rcvbuf KiB (set
                before connect); records each client's time to first byte and
                finish, and whether it got the whole document.
  idle-memory   Resident memory (VmRSS) of the server processes (--pids; the
                children of each are added, as nginx's workers) with none and
                with --connections idle connections held.
  kept-latency  As idle-latency, but each held connection first sends one
                keep-alive GET of --path and reads its whole answer (by
                Content-Length), then stays idle as a kept connection.
  kept-memory   As idle-memory, with connections kept after one request each.
  report        Prints the tables of every result in a directory, with the
                targets.

Every wait is bounded. Standard library only; loopback only.
"""

import argparse
import asyncio
import json
import math
import socket
import statistics
import struct
import sys
import time
from pathlib import Path

# benchlib lies beside this file, whatever the current directory; no bytecode
# is left in the source tree.
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
from benchlib import (CONNECT_TIMEOUT, HOST, descriptors, load_results, ms, parse_head,  # noqa: E402
                      raise_descriptor_limit, ratio, request_bytes, rss_kib, table, with_children)

# Pause before re-opening a connection the server cut, so a server that
# refuses at once is not hammered.
REOPEN_PAUSE = 0.05
# Connection attempts in flight at once while the idle connections are opened:
# more only overflow the listen queue and wait for SYN retransmits.
CONNECTING_AT_ONCE = 64
# Time for a kept connection's first exchange, connect to the last byte of
# the answer.
FIRST_EXCHANGE_TIMEOUT = 10.0


def parse_answer(data):
    """Returns (status, content_length or None, body length) of a whole answer."""
    head, separator, body = data.partition(b"\r\n\r\n")
    if not separator:
        return None, None, 0
    status, fields = parse_head(head)
    length = fields.get("content-length", "")
    return status, int(length) if length.isascii() and length.isdigit() else None, len(body)


def close_with_reset(sock):
    """Closes without TIME_WAIT: thousands of held connections would otherwise
    occupy local ports for a minute after each case."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


async def read_answer(loop, sock):
    """Reads one whole answer, framed by its Content-Length, and nothing after
    it; returns (status, fields, body length), status None when the head or
    the body was cut short."""
    data = bytearray()
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            status, fields = parse_head(bytes(data[:end]))
            length = fields.get("content-length", "")
            if not (length.isascii() and length.isdigit()):
                return None, fields, len(data) - end - 4
            if len(data) - end - 4 >= int(length):
                return status, fields, len(data) - end - 4
        chunk = await loop.sock_recv(sock, 65536)
        if not chunk:
            return None, {}, 0
        data += chunk


class IdleConnections:
    """Holds a number of connections that send nothing; re-opens each one the server cuts.
    With request=(path, length), each connection first sends one keep-alive GET
    and reads its whole answer, and is held idle after it: a kept connection."""

    def __init__(self, port, count, request=None):
        self.port = port
        self.count = count
        self.request = request
        self.open = 0
        self.cuts = 0
        self.failed_connects = 0
        # Kept connections only: answers that said Connection: keep-alive, and
        # first exchanges that failed (not 200 with the whole body, or none in time).
        self.kept_answers = 0
        self.failed_requests = 0
        self.tasks = []
        self.gate = asyncio.Semaphore(CONNECTING_AT_ONCE)

    async def first_exchange(self, loop, sock):
        """Connects, and for a kept connection sends its request and reads the answer."""
        await loop.sock_connect(sock, (HOST, self.port))
        if self.request is None:
            return True
        path, length = self.request
        await loop.sock_sendall(sock, request_bytes("GET", self.port, path, close=False))
        status, fields, body = await read_answer(loop, sock)
        if status != 200 or body != length:
            self.failed_requests += 1
            return False
        if fields.get("connection", "").lower() == "keep-alive":
            self.kept_answers += 1
        return True

    def start(self):
        self.tasks = [asyncio.create_task(self.hold_one()) for _ in range(self.count)]

    async def hold_one(self):
        loop = asyncio.get_running_loop()
        while True:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            limit = CONNECT_TIMEOUT if self.request is None else FIRST_EXCHANGE_TIMEOUT
            try:
                async with self.gate:
                    ready = await asyncio.wait_for(self.first_exchange(loop, sock), limit)
            except (OSError, asyncio.TimeoutError):
                ready = False
                self.failed_connects += 1
            if not ready:
                close_with_reset(sock)
                await asyncio.sleep(0.5)
                continue
            self.open += 1
            try:
                # Returns when the server closes (or, unexpectedly, answers).
                await loop.sock_recv(sock, 1)
            except OSError:
                pass
            finally:
                self.open -= 1
                close_with_reset(sock)
            self.cuts += 1
            await asyncio.sleep(REOPEN_PAUSE)

    async def wait_open(self, limit):
        """Waits until every connection is open or limit seconds have passed."""
        deadline = time.monotonic() + limit
        while self.open < self.count and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        return self.open

    async def stop(self):
        for task in self.tasks:
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)


def established_on(port):
    """Counts the ESTABLISHED TCP connections whose local port is port (the server's ends)."""
    count = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                count += 1
    return count


async def probe(port, path, expected_length, timeout):
    """One normal request; returns its latency in seconds, or None when not answered in full in time."""
    loop = asyncio.get_running_loop()
    start = time.monotonic()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)

    async def exchange():
        await loop.sock_connect(sock, (HOST, port))
        await loop.sock_sendall(sock, request_bytes("GET", port, path))
        data = bytearray()
        while True:
            chunk = await loop.sock_recv(sock, 65536)
            if not chunk:
                return bytes(data)
            data += chunk

    try:
        data = await asyncio.wait_for(exchange(), timeout)
    except (OSError, asyncio.TimeoutError):
        return None
    finally:
        close_with_reset(sock)
    elapsed = time.monotonic() - start
    status, _, body = parse_answer(data)
    return elapsed if status == 200 and body == expected_length else None


def kept_request(args):
    """The request each held connection makes first: one for the kept cases, none otherwise."""
    return (args.path, args.length) if args.command.startswith("kept-") else None


async def idle_latency(args):
    idle = IdleConnections(args.port, args.idle, kept_request(args))
    idle.start()
    opened_in = time.monotonic()
    held = await idle.wait_open(args.open_timeout)
    opened_in = time.monotonic() - opened_in
    await asyncio.sleep(0.5)
    server_established = established_on(args.port)

    async def spaced(index):
        await asyncio.sleep(index * args.interval)
        return await probe(args.port, args.path, args.length, args.timeout)

    latencies = await asyncio.gather(*(spaced(i) for i in range(args.probes)))
    held_at_end = idle.open
    server_established_at_end = established_on(args.port)
    await idle.stop()
    return {
        "idle": args.idle,
        "held": held,
        "held_at_end": held_at_end,
        "open_seconds": opened_in,
        "server_established": server_established,
        "server_established_at_end": server_established_at_end,
        "cuts": idle.cuts,
        "failed_connects": idle.failed_connects,
        "kept_answers": idle.kept_answers,
        "failed_requests": idle.failed_requests,
        "probes": args.probes,
        "interval": args.interval,
        "timeout": args.timeout,
        "latencies": latencies,
    }


def new_download():
    return {"first_byte": None, "finished": None, "status": None, "content_length": None, "body": 0}


async def download(result, port, path, rate, rcvbuf, start):
    """One paced download; fills result as it goes (so a download cut short still
    shows its first byte): first-byte and finish times relative to start, and lengths."""
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setblocking(False)
    try:
        await asyncio.wait_for(loop.sock_connect(sock, (HOST, port)), CONNECT_TIMEOUT)
        await loop.sock_sendall(sock, request_bytes("GET", port, path))
        received = 0
        head = bytearray()
        paced_from = None
        while True:
            chunk = await loop.sock_recv(sock, 16384)
            if not chunk:
                break
            now = time.monotonic()
            if paced_from is None:
                paced_from = now
                result["first_byte"] = now - start
            received += len(chunk)
            if result["status"] is None:
                head += chunk
                status, length, body = parse_answer(bytes(head))
                if status is not None:
                    result["status"], result["content_length"], result["body"] = status, length, body
                    head = None
            else:
                result["body"] += len(chunk)
            # Never ahead of the rate, counted from the first byte.
            ahead = paced_from + received / rate - time.monotonic()
            if ahead > 0:
                await asyncio.sleep(ahead)
        result["finished"] = time.monotonic() - start
    except (OSError, asyncio.TimeoutError):
        pass
    finally:
        close_with_reset(sock)


async def downloads(args):
    start = time.monotonic()
    clients = [new_download() for _ in range(args.clients)]
    tasks = [
        asyncio.create_task(download(client, args.port, args.path, args.rate * 1024, args.rcvbuf * 1024, start))
        for client in clients
    ]
    _, pending = await asyncio.wait(tasks, timeout=args.timeout)
    for task in pending:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    for client in clients:
        client["complete"] = (client["finished"] is not None and client["status"] == 200
                              and client["content_length"] == args.length
                              and client["body"] == args.length)
    return {
        "clients": clients,
        "length": args.length,
        "rate_kib": args.rate,
        "rcvbuf_kib": args.rcvbuf,
        "timeout": args.timeout,
    }


async def idle_memory(args):
    processes = with_children(args.pids)
    # A few answered requests first, so that what is allocated at the first
    # request is in the figure with none as well.
    for _ in range(4):
        await probe(args.port, args.path, args.length, 10)
    await asyncio.sleep(1)
    rss_none, fds_none = rss_kib(processes), descriptors(processes)
    idle = IdleConnections(args.port, args.connections, kept_request(args))
    idle.start()
    opened_in = time.monotonic()
    held = await idle.wait_open(args.open_timeout)
    opened_in = time.monotonic() - opened_in
    await asyncio.sleep(2)
    processes_held = with_children(args.pids)
    result = {
        "connections": args.connections,
        "held": idle.open,
        "held_after_open": held,
        "open_seconds": opened_in,
        "server_established": established_on(args.port),
        "rss_none_kib": rss_none,
        "rss_held_kib": rss_kib(processes_held),
        "descriptors_none": fds_none,
        "descriptors_held": descriptors(processes_held),
        "cuts": idle.cuts,
        "failed_connects": idle.failed_connects,
        "kept_answers": idle.kept_answers,
        "failed_requests": idle.failed_requests,
        "processes": len(processes_held),
    }
    # Still served: one normal request while they are held (answered or not).
    result["request_while_held"] = await probe(args.port, args.path, args.length, 5)
    await idle.stop()
    return result


# ---------------------------------------------------------------- report


def median_with_unanswered(latencies):
    """Median over every request, an unanswered one counting as infinitely slow."""
    return statistics.median([math.inf if v is None else v for v in latencies])


def show_latency(results, case="idle-latency"):
    points = sorted({r["idle"] for (c, _), r in results.items() if c == case})
    if not points:
        return
    sample = next(r for (c, _), r in results.items() if c == case)
    kept = case == "kept-latency"
    if kept:
        print(f"(d) A normal request (GET, connect to last byte) while K connections are kept idle, "
              f"each after one keep-alive GET")
    else:
        print(f"(a) A normal request (GET, connect to last byte) while K idle connections are held open")
    print(f"    {sample['probes']} requests, one every {sample['interval']} s, each given "
          f"{sample['timeout']} s; cut {'kept' if kept else 'idle'} connections are re-opened")
    rows = []
    figures = {}
    for k in points:
        per = {s: results.get((case, f"{s}-{k}")) for s in ("tolvar", "nginx")}
        def cell(server, what):
            r = per[server]
            if r is None:
                return "no result"
            lat = r["latencies"]
            answered = [v for v in lat if v is not None]
            if what == "answered":
                return f"{len(answered)}/{len(lat)}"
            if what == "median":
                m = median_with_unanswered(lat)
                figures[(server, k)] = (m, len(answered) == len(lat))
                return f"> {r['timeout']} s" if math.isinf(m) else ms(m)
            if what == "max":
                return f"> {r['timeout']} s" if len(answered) < len(lat) else ms(max(answered))
            if what == "held":
                return f"{r['held']} ({r['server_established']})"
            if what == "held_at_end":
                return f"{r['held_at_end']} ({r['server_established_at_end']})"
            if what == "kept_answers":
                return f"{r['kept_answers']} ({r['failed_requests']} failed)"
            if what == "opened":
                return ms(r["open_seconds"])
            if what == "cuts":
                return str(r["cuts"])
        measures = [("held", "idle held (server ESTABLISHED)"), ("answered", "answered"),
                    ("median", "median"), ("max", "max"), ("cuts", "idle cut by server")]
        if kept:
            measures = [("held", "kept held (server ESTABLISHED)"), ("opened", "kept opened in"),
                        ("kept_answers", "answers saying keep-alive"), ("answered", "answered"),
                        ("median", "median"), ("max", "max"),
                        ("held_at_end", "kept held at end (ESTABLISHED)"), ("cuts", "kept cut by server")]
        for index, (what, label) in enumerate(measures):
            t, n = cell("tolvar", what), cell("nginx", what)
            rat = "-"
            if what == "median" and ("tolvar", k) in figures and ("nginx", k) in figures:
                rat = ratio(figures[("tolvar", k)][0], figures[("nginx", k)][0])
            rows.append((f"K={k}" if index == 0 else "", label, t, n, rat))
    table(rows, ("kept" if kept else "idle", "measure", "tolvar", "nginx", "tolvar/nginx"), labels=2)
    top = max(points)
    base, high = figures.get(("tolvar", 0)), figures.get(("tolvar", top))
    if base and high and 0 in points and top > 0:
        met = high[1] and not math.isinf(high[0]) and high[0] <= 2 * base[0]
        print(f"target: median with {top} {'kept' if kept else 'idle'} <= 2 x tolvar's median with none ({ms(base[0])}), "
              f"every request answered: {'met' if met else 'NOT met'} (median {ms(high[0]) if not math.isinf(high[0]) else 'not answered'})")
    print()


def show_downloads(results):
    per = {s: results.get(("downloads", s)) for s in ("tolvar", "nginx")}
    if not any(per.values()):
        return
    sample = next(r for r in per.values() if r)
    n = len(sample["clients"])
    print(f"(b) {n} clients download {sample['length'] // (1024 * 1024)} MiB each at "
          f"{sample['rate_kib']} KiB/s through a {sample['rcvbuf_kib']} KiB receive buffer "
          f"(ideal {sample['length'] / (sample['rate_kib'] * 1024):.1f} s), at most {sample['timeout']} s")
    figures = {}
    for s, r in per.items():
        if r is None:
            continue
        clients = r["clients"]
        first = [c["first_byte"] for c in clients]
        done = [c["finished"] for c in clients]
        figures[s] = {
            "complete": sum(c["complete"] for c in clients),
            "first_max": None if None in first else max(first),
            "first_median": statistics.median([math.inf if v is None else v for v in first]),
            "late_first": sum(1 for v in first if v is None or v > 0.1),
            "all_done": None if None in done or not all(c["complete"] for c in clients) else max(done),
            "timeout": r["timeout"],
        }
    def get(s, key, fmt):
        f = figures.get(s)
        return "no result" if f is None else fmt(f[key], f)
    late = lambda v, f: f"> {f['timeout']} s" if v is None or (isinstance(v, float) and math.isinf(v)) else ms(v)
    rows = [
        ("complete downloads", get("tolvar", "complete", lambda v, f: f"{v}/{n}"),
         get("nginx", "complete", lambda v, f: f"{v}/{n}"), "-"),
        ("first byte, median", get("tolvar", "first_median", late), get("nginx", "first_median", late),
         ratio(*(figures.get(s, {}).get("first_median") for s in ("tolvar", "nginx")))),
        ("first byte, max", get("tolvar", "first_max", late), get("nginx", "first_max", late),
         ratio(*(figures.get(s, {}).get("first_max") for s in ("tolvar", "nginx")))),
        ("first byte later than 100 ms", get("tolvar", "late_first", lambda v, f: str(v)),
         get("nginx", "late_first", lambda v, f: str(v)), "-"),
        ("all finished", get("tolvar", "all_done", late), get("nginx", "all_done", late),
         ratio(*(figures.get(s, {}).get("all_done") for s in ("tolvar", "nginx")))),
    ]
    table(rows, ("measure", "tolvar", "nginx", "tolvar/nginx"))
    t, g = figures.get("tolvar"), figures.get("nginx")
    if t and g:
        met = (t["all_done"] is not None and g["all_done"] is not None
               and t["all_done"] <= 1.1 * g["all_done"] and t["late_first"] == 0)
        print(f"target: all finished <= 1.1 x nginx's, every first byte within 100 ms: "
              f"{'met' if met else 'NOT met'}")
    print()


def show_memory(results, case="idle-memory"):
    per = {s: results.get((case, s)) for s in ("tolvar", "nginx")}
    if not any(per.values()):
        return
    sample = next(r for r in per.values() if r)
    kept = case == "kept-memory"
    # A kept connection holds no read or write buffer between requests, only
    # its place in the event loop: a much tighter bound than a fresh one.
    target_kib = 1 if kept else 16
    if kept:
        print(f"(e) Resident memory with {sample['connections']} connections kept idle on a plain port, "
              f"each after one keep-alive GET (nginx: master and workers summed)")
    else:
        print(f"(c) Resident memory with {sample['connections']} idle connections held on a plain port "
              f"(nginx: master and workers summed)")
    per_connection = {}
    for s, r in per.items():
        if r and r["held"] > 0:
            per_connection[s] = (r["rss_held_kib"] - r["rss_none_kib"]) / r["held"]
    def get(s, fmt):
        r = per.get(s)
        return "no result" if r is None else fmt(r)
    rows = [
        (f"{'kept' if kept else 'idle'} connections held", get("tolvar", lambda r: str(r["held"])),
         get("nginx", lambda r: str(r["held"])), "-"),
        ("ESTABLISHED on the server port", get("tolvar", lambda r: str(r["server_established"])),
         get("nginx", lambda r: str(r["server_established"])), "-"),
        ("server descriptors added", get("tolvar", lambda r: str(r["descriptors_held"] - r["descriptors_none"])),
         get("nginx", lambda r: str(r["descriptors_held"] - r["descriptors_none"])), "-"),
        ("opened in", get("tolvar", lambda r: ms(r["open_seconds"])), get("nginx", lambda r: ms(r["open_seconds"])), "-"),
        ("RSS with none (KiB)", get("tolvar", lambda r: str(r["rss_none_kib"])), get("nginx", lambda r: str(r["rss_none_kib"])),
         ratio(*(per[s]["rss_none_kib"] if per.get(s) else None for s in ("tolvar", "nginx")))),
        ("RSS with them (KiB)", get("tolvar", lambda r: str(r["rss_held_kib"])), get("nginx", lambda r: str(r["rss_held_kib"])),
         ratio(*(per[s]["rss_held_kib"] if per.get(s) else None for s in ("tolvar", "nginx")))),
        (f"KiB per {'kept' if kept else 'idle'} connection", f"{per_connection['tolvar']:.2f}" if "tolvar" in per_connection else "-",
         f"{per_connection['nginx']:.2f}" if "nginx" in per_connection else "-",
         ratio(per_connection.get("tolvar"), per_connection.get("nginx"))),
        ("a normal request meanwhile", get("tolvar", lambda r: ms(r["request_while_held"]) if r["request_while_held"] else "not answered in 5 s"),
         get("nginx", lambda r: ms(r["request_while_held"]) if r["request_while_held"] else "not answered in 5 s"), "-"),
    ]
    if kept:
        rows[1:1] = [("answers saying keep-alive", get("tolvar", lambda r: f"{r['kept_answers']} ({r['failed_requests']} failed)"),
                      get("nginx", lambda r: f"{r['kept_answers']} ({r['failed_requests']} failed)"), "-")]
        rows.append(("kept cut by server", get("tolvar", lambda r: str(r["cuts"])),
                     get("nginx", lambda r: str(r["cuts"])), "-"))
    table(rows, ("measure", "tolvar", "nginx", "tolvar/nginx"))
    if "tolvar" in per_connection:
        r = per["tolvar"]
        met = per_connection["tolvar"] <= target_kib and r["held"] == r["connections"]
        if kept:
            met = met and r["cuts"] == 0
        print(f"target: {'< ' if kept else '<= '}{target_kib} KiB per {'kept' if kept else 'idle'} connection, "
              f"all {r['connections']} held{', none cut' if kept else ''}: {'met' if met else 'NOT met'}")
    print()


def report(args):
    results = load_results(args.directory)
    show_latency(results)
    show_downloads(results)
    show_memory(results)
    show_latency(results, "kept-latency")
    show_memory(results, "kept-memory")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--port", type=int, required=True)
    common.add_argument("--path", required=True)
    common.add_argument("--length", type=int, required=True, help="the document's length in bytes")
    common.add_argument("--out", required=True)
    for name in ("idle-latency", "kept-latency"):
        latency = sub.add_parser(name, parents=[common])
        latency.add_argument("--idle", type=int, default=0, help="connections held")
        latency.add_argument("--probes", type=int, default=24)
        latency.add_argument("--interval", type=float, default=0.25)
        latency.add_argument("--timeout", type=float, default=30)
        latency.add_argument("--open-timeout", type=float, default=60)
    loads = sub.add_parser("downloads", parents=[common])
    loads.add_argument("--clients", type=int, default=16)
    loads.add_argument("--rate", type=int, default=2048, help="KiB/s per client")
    loads.add_argument("--rcvbuf", type=int, default=64, help="KiB")
    loads.add_argument("--timeout", type=float, default=90)
    for name in ("idle-memory", "kept-memory"):
        memory = sub.add_parser(name, parents=[common])
        memory.add_argument("--connections", type=int, default=10000)
        memory.add_argument("--pids", type=int, nargs="+", required=True)
        memory.add_argument("--open-timeout", type=float, default=60)
    show = sub.add_parser("report")
    show.add_argument("directory")
    args = parser.parse_args()

    if args.command == "report":
        report(args)
        return
    limit = raise_descriptor_limit()
    wanted = getattr(args, "idle", 0) + getattr(args, "connections", 0) + 100
    if limit < wanted:
        sys.exit(f"slow_clients: the descriptor hard limit {limit} is below the {wanted} needed")
    run = {"idle-latency": idle_latency, "kept-latency": idle_latency, "downloads": downloads,
           "idle-memory": idle_memory, "kept-memory": idle_memory}[args.command]
    result = asyncio.run(run(args))
    Path(args.out).write_text(json.dumps(result))


if __name__ == "__main__":
    main()
