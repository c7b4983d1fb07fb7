#!/usr/bin/env python3
"""Large files, HEAD storms, a large authentication file and a small descriptor
limit against one server on loopback (bench/large_files.sh runs it).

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
  make-authfile  Writes an authentication file of about --size-mib MiB of
                 random users, with --user:--password as its last line.
  report         Prints the tables of every result in a directory.

Every wait is bounded. Standard library only; loopback only.
"""

import argparse
import base64
import hashlib
import json
import multiprocessing
import os
import queue
import socket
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
    run = {"requests": cmd_requests, "storm": cmd_storm, "auth-rate": cmd_auth_rate, "burst": cmd_burst}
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
