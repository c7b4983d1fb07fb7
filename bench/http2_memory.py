"""Memory of many HTTP/2 connections whose streams are stalled by flow
control: opens CONNECTIONS connections over TLS to each server, each asking
for STREAMS copies of a 1 MiB document with its window at zero (so every
answer waits, holding whatever the server keeps for it), then reads the
server's resident memory (VmRSS of every process of the server) and times a
normal request (curl --http2, a fresh connection) while they are held.
Prints KiB per connection over the same server with none held."""

import argparse
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "clients"))
import h2_frames as h2  # noqa: E402


def processes(pid):
    """`pid` and its children."""
    found = [pid]
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def rss_kib(pid):
    total = 0
    for p in processes(pid):
        try:
            for line in Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def probe(port, name, path):
    started = time.monotonic()
    done = subprocess.run(["curl", "-sk", "--http2", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                           "--resolve", f"{name}:{port}:127.0.0.1", f"https://{name}:{port}{path}"],
                          capture_output=True, text=True)
    return time.monotonic() - started, done.stdout


def measure(server, pid, port, name, connections, streams):
    time.sleep(0.5)
    base = rss_kib(pid)
    idle_probe = probe(port, name, "/1k.html")
    held = []
    heads = 0
    for _ in range(connections):
        client = h2.Client(port, name)
        client.preface((h2.INITIAL_WINDOW_SIZE, 0))
        client.send(*[client.request(1 + 2 * i, "/1m.bin") for i in range(streams)])
        held.append(client)
    for client in held:
        events = client.run(lambda ev: len(ev.status) == streams, limit=10)
        heads += sum(1 for status in events.status.values() if status == 200)
    time.sleep(0.5)
    loaded = rss_kib(pid)
    busy_probe = probe(port, name, "/1k.html")
    still_open = sum(1 for client in held if not client.events.closed)
    for client in held:
        client.close()
    per = (loaded - base) / connections
    print(f"{server:7s} {base:9d} {loaded:11d} {per:10.1f} {heads:>7d}/{connections * streams:<7d} "
          f"{still_open:>5d} {idle_probe[0] * 1000:8.1f} {busy_probe[0] * 1000:8.1f}  {busy_probe[1]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", action="append", required=True, help="NAME,PID,PORT")
    parser.add_argument("--name", default="127.0.0.1")
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--streams", type=int, default=3)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"{args.connections} HTTP/2 connections over TLS, {args.streams} streams each for a 1 MiB document, "
          "windows at zero")
    print(f"{'server':7s} {'RSS KiB':>9s} {'held KiB':>11s} {'KiB/conn':>10s} {'200 heads':>15s} {'open':>5s} "
          f"{'probe ms':>8s} {'held ms':>8s}  probe")
    for text in args.server:
        server, pid, port = text.split(",")
        measure(server, int(pid), int(port), args.name, args.connections, args.streams)
    return 0


if __name__ == "__main__":
    sys.exit(main())
