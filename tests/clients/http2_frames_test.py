"""Frames a client should not send, sent to tolvar's HTTP/2 port over TLS
by a bare client: each ends the stream or the connection with the error
code the protocol gives, and floods end the connection after a bounded
number of frames while other clients are served. Awkward request targets
get over HTTP/2 the status they get over HTTP/1.1."""

import os
import ssl
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support as support  # noqa: E402
import h2_frames as h2  # noqa: E402
from h2_frames import frame  # noqa: E402

NAME = "h2.example.test"
INDEX = b"<!doctype html>\n<p>home</p>\n"


def start_server(work, port, extra="", descriptors=None):
    """tolvar with HTTP/2 on TLS port `port`; `descriptors` sets its
    descriptor limit."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={NAME}", "-addext", f"subjectAltName=DNS:{NAME}",
                    "-keyout", "tls.key", "-out", "tls.crt"],
                   cwd=work.path, check=True, capture_output=True)
    work.write("www/index.html", INDEX)
    work.write("www/large.bin", bytes(range(256)) * 4096)
    work.write("tolvar.yaml", f"""hosts:
  "{NAME}:{port}":
    root: www
ssl:
  {port}:
    key: tls.key
    cert: tls.crt
    protocols: [TLSv1.2, TLSv1.3]
    http2: true
loglevel: debug
{extra}""")
    server = work.start(["-f", "tolvar.yaml"], descriptors=descriptors)
    server.wait_listening(port)
    return server


class Http2FramesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.Workspace()
        cls.port = support.free_port()
        cls.server = start_server(cls.work, cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.work.__exit__(None, None, None)

    def connect(self):
        client = h2.Client(self.port, NAME)
        self.addCleanup(client.close)
        self.assertEqual(client.protocol(), "h2")
        return client

    def started(self, *pairs):
        client = self.connect()
        client.preface(*pairs)
        return client

    def assert_served(self):
        """A fresh connection is answered normally."""
        client = self.started()
        client.send(client.request(1, "/index.html"))
        events = client.run(lambda ev: 1 in ev.ended)
        self.assertEqual(events.status.get(1), 200)
        self.assertEqual(events.body.get(1), INDEX)

    def test_a_request_is_answered(self):
        self.assert_served()

    def test_connection_errors_end_with_goaway(self):
        def continuation_flood(client):
            block = client.block("/index.html", extra=[("x-filler", "f" * 2000)])
            pieces = [block[i:i + 100] for i in range(0, len(block), 100)]
            frames = [frame(h2.HEADERS, h2.END_STREAM, 1, pieces[0])]
            frames += [frame(h2.CONTINUATION, 0, 1, piece) for piece in pieces[1:]]
            return b"".join(frames)

        cases = [
            # name, frames after the preface, GOAWAY error code
            ("frame beyond the maximum size", lambda c: frame(h2.HEADERS, h2.END_HEADERS, 1, b"\0" * 16385),
             h2.FRAME_SIZE_ERROR),
            ("DATA on stream 0", lambda c: frame(h2.DATA, 0, 0, b"x"), h2.PROTOCOL_ERROR),
            ("DATA on a stream never opened", lambda c: frame(h2.DATA, 0, 5, b"x"), h2.PROTOCOL_ERROR),
            ("a header index beyond both tables",
             lambda c: frame(h2.HEADERS, h2.END_STREAM | h2.END_HEADERS, 1, b"\xff\x80\x10"),
             h2.COMPRESSION_ERROR),
            ("SETTINGS of a length not a multiple of six", lambda c: frame(h2.SETTINGS, 0, 0, b"\0" * 7),
             h2.FRAME_SIZE_ERROR),
            ("a window update of nothing", lambda c: frame(h2.WINDOW_UPDATE, 0, 0, b"\0\0\0\0"),
             h2.PROTOCOL_ERROR),
            ("PUSH_PROMISE from a client", lambda c: frame(h2.PUSH_PROMISE, h2.END_HEADERS, 1, b"\0\0\0\2"),
             h2.PROTOCOL_ERROR),
            ("HEADERS and CONTINUATION without end", continuation_flood, h2.ENHANCE_YOUR_CALM),
        ]
        for name, bad, code in cases:
            with self.subTest(name):
                client = self.started()
                client.send(bad(client))
                events = client.run_to_end()
                self.assertIsNotNone(events.goaway, "no GOAWAY")
                self.assertEqual(events.goaway[1], code)
                self.assertTrue(events.closed, "the connection stayed open")
        self.assert_served()

    def test_frames_on_a_stream_already_closed_are_ignored(self):
        # The protocol lets a server ignore them (they may have crossed the
        # stream's end on the wire); the connection goes on.
        client = self.started()
        client.send(client.request(1, "/index.html"))
        client.run(lambda ev: 1 in ev.ended)
        client.send(frame(h2.DATA, h2.END_STREAM, 1, b"late"), client.request(1, "/again"),
                    client.request(3, "/index.html"))
        events = client.run(lambda ev: 3 in ev.ended)
        self.assertEqual(events.status, {1: 200, 3: 200})
        self.assertEqual(events.body.get(1), INDEX)
        self.assertIsNone(events.goaway)
        self.assertEqual(events.resets, {})

    def test_a_wrong_preface_gets_goaway(self):
        client = self.connect()
        client.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        events = client.run_to_end()
        self.assertTrue(events.closed)
        self.assertEqual(events.goaway and events.goaway[1], h2.PROTOCOL_ERROR)

    def test_a_header_list_that_expands_beyond_the_limit_resets_its_stream_only(self):
        client = self.started()
        # One 4000-byte field put into the table, then named again ten times:
        # a few dozen bytes that decode to some 44 KB.
        block = client.block("/index.html")
        bomb = h2.literal_indexed_name_new(b"x-bomb", b"b" * 4000) + b"\xbe" * 10
        # Our coder's table must hold what the server's now holds.
        client.encoder.header_table.add(b"x-bomb", b"b" * 4000)
        client.send(frame(h2.HEADERS, h2.END_STREAM | h2.END_HEADERS, 1, block + bomb))
        client.send(client.request(3, "/index.html"))
        events = client.run(lambda ev: 3 in ev.ended)
        self.assertNotIn(1, events.status)
        self.assertIn(1, events.resets)
        self.assertEqual(events.status.get(3), 200)
        self.assertIsNone(events.goaway)

    def test_rapid_reset_is_cut_after_a_bounded_number_while_others_are_served(self):
        client = self.started()
        before = h2.cpu_seconds(self.server.process.pid)
        stream = 1
        batches = 0
        while client.events.goaway is None and not client.events.closed and batches < 100:
            frames = []
            for _ in range(100):
                frames.append(client.request(stream, "/large.bin"))
                frames.append(h2.rst_stream(stream, h2.CANCEL))
                stream += 2
            if not client.send(*frames):
                break
            batches += 1
            client.run(lambda ev: False, limit=0.01)
        events = client.run(lambda ev: ev.goaway is not None, limit=10)
        used = h2.cpu_seconds(self.server.process.pid) - before
        print(f"rapid reset: {stream // 2} streams opened and cancelled, GOAWAY {events.goaway}, "
              f"server CPU {used:.2f} s")
        self.assertIsNotNone(events.goaway)
        # The code is the library's choice: INTERNAL_ERROR in the versions
        # Debian ships, ENHANCE_YOUR_CALM would say the same.
        self.assertIn(events.goaway[1], (h2.INTERNAL_ERROR, h2.ENHANCE_YOUR_CALM))
        self.assertLess(stream // 2, 5000)
        self.assert_served()

    def test_control_frame_floods_are_cut_even_when_every_answer_is_read(self):
        cases = [
            ("PING", lambda i: frame(h2.PING, 0, 0, i.to_bytes(8, "big"))),
            ("SETTINGS", lambda i: h2.settings((h2.INITIAL_WINDOW_SIZE, 65535))),
            ("WINDOW_UPDATE", lambda i: frame(h2.WINDOW_UPDATE, 0, 0, (1).to_bytes(4, "big"))),
            ("PRIORITY", lambda i: frame(h2.PRIORITY, 0, 3, b"\0\0\0\0\x10")),
        ]
        for name, make in cases:
            with self.subTest(name):
                client = self.started()
                sent = 0
                # Far beyond any allowance, read as it comes, so that no bound
                # on unread acknowledgements is what ends it.
                while sent < 20000 and client.events.goaway is None and not client.events.closed:
                    if not client.send(*[make(sent + i) for i in range(100)]):
                        break
                    sent += 100
                    client.run(lambda ev: False, limit=0.005)
                events = client.run(lambda ev: ev.goaway is not None)
                self.assertIsNotNone(events.goaway, f"not cut after {sent} frames")
                self.assertEqual(events.goaway[1], h2.ENHANCE_YOUR_CALM)
                self.assertLess(sent, 5000)
        self.assert_served()

    def test_a_host_field_that_names_another_authority_is_malformed(self):
        client = self.started()
        client.send(client.request(1, "/index.html", extra=[("host", "other.example.test")]))
        client.send(client.request(3, "/index.html", extra=[("host", client.authority.upper())]))
        events = client.run(lambda ev: 3 in ev.ended)
        self.assertEqual(events.resets.get(1), h2.PROTOCOL_ERROR)
        self.assertNotIn(1, events.status)
        self.assertEqual(events.status.get(3), 200)

    def test_awkward_targets_get_the_status_they_get_over_http1(self):
        targets = ["/index.html", "/a/../index.html", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd",
                   "/ind%65x.html", "/%00", "/%zz", "/index.html?x=%00", "/missing", "//index.html",
                   "/" + "a" * 3000]
        client = self.started()
        for i, target in enumerate(targets):
            client.send(client.request(1 + 2 * i, target))
        events = client.run(lambda ev: len(ev.status) + len(ev.resets) == len(targets))
        for i, target in enumerate(targets):
            with self.subTest(target[:40]):
                self.assertEqual(events.status.get(1 + 2 * i), http1_status(self.port, target))

    def test_a_nul_in_a_field_is_a_malformed_request(self):
        # HTTP/2 forbids it in any field value; the stream is reset and the
        # connection goes on.
        client = self.started()
        client.send(client.request(1, "/index.html", extra=[("x-nul", "a\0b")]))
        client.send(client.request(3, "/index.html"))
        events = client.run(lambda ev: 3 in ev.ended)
        self.assertEqual(events.resets.get(1), h2.PROTOCOL_ERROR)
        self.assertEqual(events.status.get(3), 200)


def http1_status(port, target):
    """The status of GET `target` over HTTP/1.1 on the same TLS port."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=NAME) as sock:
            sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {NAME}:{port}\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while b"\r\n" not in answer:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
    return int(answer.split(b" ", 2)[1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
