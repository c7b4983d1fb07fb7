"""What the loopback benchmark clients (bench/slow_clients.py, bench/large_files.py,
bench/page_load.py) share: requests and answer heads, the server processes as
/proc shows them, and the report's formatting. Standard library only."""

import json
import math
import os
import resource
from pathlib import Path

HOST = "127.0.0.1"
CONNECT_TIMEOUT = 5.0


def raise_descriptor_limit():
    """Raises this process's RLIMIT_NOFILE soft limit to the hard limit; returns it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def request_bytes(method, port, path, host=None, authorization=None, close=True):
    """An HTTP/1.1 request head; close=False leaves out Connection: close, so
    that a server which keeps connections keeps this one."""
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host or f'{HOST}:{port}'}"]
    if close:
        lines.append("Connection: close")
    if authorization:
        lines.append(f"Authorization: {authorization}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def parse_head(head):
    """Returns (status, fields with lower-case names) of a response head."""
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ")
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower().decode("latin-1")] = value.strip().decode("latin-1")
    return status, fields


# ------------------------------------------------------------ server processes
# A process may end while it is read (an nginx worker replaced, a server that
# crashed): the readers skip it rather than lose the whole measurement.


def with_children(pids):
    """The given processes and their direct children (nginx's workers)."""
    found = list(pids)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The parent follows the command name, which is in parentheses.
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if parent in pids:
            found.append(int(entry))
    return found


def rss_kib(pids):
    """The processes' resident memory (VmRSS) summed, in KiB."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def descriptors(pids):
    """The processes' open descriptors summed."""
    total = 0
    for pid in pids:
        try:
            total += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            pass
    return total


# ------------------------------------------------------------ report


def load_results(directory):
    """Every result of a run: {(case, rest of the file name): figures} from directory/case_rest.json."""
    results = {}
    for path in sorted(Path(directory).glob("*.json")):
        case, _, rest = path.stem.partition("_")
        results[(case, rest)] = json.loads(path.read_text())
    return results


def ms(seconds):
    if seconds is None:
        return "-"
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def ratio(a, b):
    if a is None or b is None or b == 0 or math.isinf(a) or math.isinf(b):
        return "-"
    return f"{a / b:.2f}"


def table(rows, header, labels=1):
    """Prints rows under header; the first labels columns are left-aligned, the figures right-aligned."""
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    line = lambda row: "  ".join(str(c).ljust(w) if i < labels else str(c).rjust(w)
                                 for i, (c, w) in enumerate(zip(row, widths)))
    print(line(header))
    for row in rows:
        print(line(row))


TLS_CHANGE_CIPHER_SPEC_RECORD = 20
TLS_HANDSHAKE_RECORD = 22


def tls_handshake_bytes(flight):
    """The handshake messages carried by the whole TLS records at the start of a
    server's first flight, and whether a ChangeCipherSpec record came after them."""
    handshake = bytearray()
    at = 0
    while at + 5 <= len(flight):
        kind = flight[at]
        length = int.from_bytes(flight[at + 3 : at + 5], "big")
        if at + 5 + length > len(flight):
            break
        if kind == TLS_CHANGE_CIPHER_SPEC_RECORD:
            return handshake, True
        if kind == TLS_HANDSHAKE_RECORD:
            handshake += flight[at + 5 : at + 5 + length]
        at += 5 + length
    return handshake, False
