"""Clients for the tests of stopping and reloading: downloads read slowly
enough to stay in progress, a bounded stream of requests that records every
failure, waiting on processes, the sockets a process listens on, and a
FIFO fed to whoever reads it."""

import errno
import http.client
import os
import re
import socket
import threading
import time


class PacedDownload(threading.Thread):
    """GET `target` on a socket with a small receive buffer, read at about
    `rate` bytes a second, so the answer stays in progress for a while."""

    def __init__(self, port, target, rate=2 * 1024 * 1024):
        super().__init__(daemon=True)
        self.port, self.target, self.rate = port, target, rate
        self.started_reading = threading.Event()
        self.body = None
        self.error = None

    def run(self):
        try:
            with socket.socket() as client:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
                client.settimeout(20)
                client.connect(("127.0.0.1", self.port))
                client.sendall(f"GET {self.target} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                               "Connection: close\r\n\r\n".encode())
                data = bytearray()
                chunk = 16 * 1024
                for _ in range(100_000):  # far more rounds than any answer needs
                    piece = client.recv(chunk)
                    if not piece:
                        break
                    data += piece
                    self.started_reading.set()
                    time.sleep(chunk / self.rate)
                head, _, body = bytes(data).partition(b"\r\n\r\n")
                length = re.search(rb"content-length: (\d+)", head, re.IGNORECASE)
                if not head.startswith(b"HTTP/1.1 200") or not length or \
                        int(length.group(1)) != len(body):
                    self.error = f"cut or failed: {head[:60]!r}, {len(body)} body bytes"
                self.body = body
        except OSError as error:
            self.error = str(error)
        finally:
            self.started_reading.set()


class RequestStream(threading.Thread):
    """Requests for `target` one after another, each on a new
    connection, until stopped (at most `limit` of them); every answer that
    is not a 200 with one of the expected bodies is a failure."""

    def __init__(self, port, limit=100_000, target="/index.html"):
        super().__init__(daemon=True)
        self.port, self.limit, self.target = port, limit, target
        self.halt = threading.Event()
        self.bodies = []
        self.failures = []

    def run(self):
        for _ in range(self.limit):
            if self.halt.is_set():
                return
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                connection.request("GET", self.target)
                response = connection.getresponse()
                body = response.read()
                connection.close()
                if response.status != 200:
                    self.failures.append(f"status {response.status}")
                self.bodies.append(body)
            except (OSError, http.client.HTTPException) as error:
                self.failures.append(repr(error))

    def finish(self):
        self.halt.set()
        self.join(30)


def wait_for(condition, limit=15.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def process_exit(pid, limit=15.0):
    """The exit status of a child of this process (None while it runs)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    return None


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as stat:
        return not stat.read().rsplit(") ", 1)[1].startswith("Z")


def _proc_address(text):
    """An address of /proc/net/tcp or tcp6 ("0100007F"): 32-bit words in
    the host's byte order, as text."""
    raw = bytes.fromhex(text)
    ordered = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    family = socket.AF_INET if len(ordered) == 4 else socket.AF_INET6
    return socket.inet_ntop(family, ordered)


def listening_sockets(port):
    """(address, inode) of every socket listening on `port` in this network
    namespace, IPv4 and IPv6."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as lines:
                rows = lines.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            address, _, hex_port = fields[1].partition(":")
            if int(hex_port, 16) == port and fields[3] == "0A":
                found.add((_proc_address(address), int(fields[9])))
    return found


def socket_inodes(pid):
    """The inodes of the sockets process `pid` holds open."""
    inodes = set()
    try:
        entries = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for entry in entries:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{entry}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[len("socket:["):-1]))
    return inodes


def listening_addresses(pid, port):
    """The addresses process `pid` listens on at `port`."""
    held = socket_inodes(pid)
    return {address for address, inode in listening_sockets(port) if inode in held}


def feed_fifo(path, data, limit=15.0):
    """Writes `data` to the FIFO at `path` once a reader has opened it;
    False when none did within `limit` seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
            time.sleep(0.05)
            continue
        try:
            os.set_blocking(fd, True)
            os.write(fd, data)
        finally:
            os.close(fd)
        return True
    return False


def descendants_of(pid):
    """Every process below `pid`, children first."""
    found, queue = [], [pid]
    for _ in range(1000):  # far more generations than a test makes
        if not queue:
            break
        children = children_of(queue.pop(0))
        found.extend(children)
        queue.extend(children)
    return found
