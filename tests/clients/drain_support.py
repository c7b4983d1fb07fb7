"""Clients for the tests of stopping and reloading: downloads read slowly
enough to stay in progress, a bounded stream of requests that records every
failure, and waiting on processes."""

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
