"""HTTP/2 streams share the server's resources as HTTP/1.1 requests do: a
document's tag is read once, by the hashing pool (never on a connection
worker, so cold large files do not hold the port), and work for streams
whose clients have gone is dropped; each answer's file takes its place in
the descriptor budget before it is opened (a stream beyond it is refused),
and idle HTTP/2 connections give way to new clients at the budget."""

import os
import socket
import ssl
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support as support  # noqa: E402
import h2_frames as h2  # noqa: E402
from http2_frames_test import INDEX, NAME, start_server  # noqa: E402

GIB = 1024 * 1024 * 1024
MIB = 1024 * 1024


def sparse_file(work, relative, size):
    """A file of `size` bytes that takes no room on the disk."""
    path = work.write(relative, b"")
    with open(path, "r+b") as out:
        out.truncate(size)
    return path


def bytes_read(pid):
    """What process `pid` has read so far by read(2), pread(2) and the like."""
    with open(f"/proc/{pid}/io", encoding="ascii") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise RuntimeError("no rchar")


def http1_get(port, target, limit=10):
    """The whole answer to GET `target` over HTTP/1.1 on the TLS port."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as raw:
        with context.wrap_socket(raw, server_hostname=NAME) as sock:
            sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {NAME}:{port}\r\nConnection: close\r\n\r\n"
                         .encode())
            answer = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return answer
                answer += chunk


def settled():
    """Files younger than a second have tags that are not remembered."""
    time.sleep(1.1)


class Http2TagsTest(unittest.TestCase):
    """One server whose hashing is watched through what it reads."""

    @classmethod
    def setUpClass(cls):
        cls.work = support.Workspace()
        cls.port = support.free_port()
        cls.server = start_server(cls.work, cls.port)
        sparse_file(cls.work, "www/repeated.bin", 64 * MIB)
        sparse_file(cls.work, "www/abandoned.bin", 256 * MIB)
        settled()

    @classmethod
    def tearDownClass(cls):
        cls.work.__exit__(None, None, None)

    def client(self):
        client = h2.Client(self.port, NAME)
        self.addCleanup(client.close)
        client.preface()
        return client

    def test_a_tag_read_for_a_stream_is_remembered(self):
        client = self.client()
        client.send(client.request(1, "/repeated.bin", method="HEAD"))
        events = client.run(lambda ev: 1 in ev.ended, limit=60)
        self.assertEqual(events.status.get(1), 200)
        before = bytes_read(self.server.process.pid)
        client.send(client.request(3, "/repeated.bin", method="HEAD"))
        events = client.run(lambda ev: 3 in ev.ended, limit=60)
        self.assertEqual(events.status.get(3), 200)
        read = bytes_read(self.server.process.pid) - before
        print(f"second HEAD of a 64 MiB file: {read} bytes read")
        self.assertLess(read, MIB, "the file was hashed again")

    def test_work_for_clients_that_went_away_is_dropped(self):
        before = bytes_read(self.server.process.pid)
        for _ in range(5):
            client = h2.Client(self.port, NAME)
            client.preface()
            client.send(*[client.request(1 + 2 * i, "/abandoned.bin", method="HEAD") for i in range(100)])
            client.run(lambda ev: False, limit=0.1)
            client.close()
        # Whatever was started has time to end; what nobody waits for any
        # more never starts.
        time.sleep(3)
        read = bytes_read(self.server.process.pid) - before
        print(f"500 abandoned HEADs of a 256 MiB file: {read // MIB} MiB read")
        self.assertLess(read, 2 * 256 * MIB)
        answer = http1_get(self.port, "/index.html")
        self.assertTrue(answer.endswith(INDEX))


class Http2ColdFilesTest(unittest.TestCase):
    """Large files whose tags are not known yet, on a server of their own:
    their hashing goes on after the test."""

    def setUp(self):
        self.work = support.Workspace()
        self.addCleanup(self.work.__exit__, None, None, None)
        self.port = support.free_port()
        self.server = start_server(self.work, self.port)
        for i in range(4):
            sparse_file(self.work, f"www/cold{i}.bin", 2 * GIB)
        settled()

    def test_streams_waiting_for_tags_of_cold_files_hold_no_worker(self):
        client = h2.Client(self.port, NAME)
        self.addCleanup(client.close)
        client.preface()
        # More streams than the port has workers, each for a file that takes
        # seconds to hash.
        client.send(*[client.request(1 + 2 * i, f"/cold{i}.bin", method="HEAD") for i in range(4)])
        time.sleep(0.2)
        answer = http1_get(self.port, "/index.html")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
        self.assertTrue(answer.endswith(INDEX))
        events = client.run(lambda ev: False, limit=0.01)
        self.assertEqual(events.status, {}, "the small document waited for the hashes")



class Http2DescriptorBudgetTest(unittest.TestCase):
    """A server with 64 descriptors: a connection budget of 32."""

    BUDGET = 32

    def setUp(self):
        self.work = support.Workspace()
        self.addCleanup(self.work.__exit__, None, None, None)
        self.port = support.free_port()
        self.server = start_server(self.work, self.port, descriptors=64)

    def test_streams_beyond_the_budget_are_refused(self):
        held = h2.Client(self.port, NAME)
        self.addCleanup(held.close)
        held.preface((h2.INITIAL_WINDOW_SIZE, 0))
        streams = [1 + 2 * i for i in range(self.BUDGET + 8)]
        held.send(*[held.request(stream, "/large.bin") for stream in streams])
        events = held.run(lambda ev: len(ev.status) + len(ev.resets) == len(streams))
        answered = [s for s in streams if s in events.status]
        refused = [s for s in streams if events.resets.get(s) == h2.REFUSED_STREAM]
        print(f"{len(answered)} answered, {len(refused)} refused")
        # The connection holds one place, each answer's file one more.
        self.assertEqual(len(answered), self.BUDGET - 1)
        self.assertEqual(len(refused), len(streams) - len(answered))
        # Cancelled, the answers give their places back: a new client is served.
        held.send(*[h2.rst_stream(stream, h2.CANCEL) for stream in answered])
        answer = http1_get(self.port, "/index.html")
        self.assertTrue(answer.endswith(INDEX))

    def test_idle_connections_make_room_for_new_clients(self):
        idle = []
        for _ in range(self.BUDGET):
            client = h2.Client(self.port, NAME)
            self.addCleanup(client.close)
            client.preface()
            client.send(client.request(1, "/index.html"))
            self.assertEqual(client.run(lambda ev: 1 in ev.ended).body.get(1), INDEX)
            idle.append(client)
        # Idle connections are closed for 60 s; the new client is served now.
        answer = http1_get(self.port, "/index.html", limit=10)
        self.assertTrue(answer.endswith(INDEX))
        closed = sum(1 for client in idle if client.run(lambda ev: False, limit=0.05).closed)
        self.assertGreaterEqual(closed, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
