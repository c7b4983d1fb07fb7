"""Datagrams that reach tolvar's HTTP/3 port before any connection exists,
sent by a bare UDP client: an unknown QUIC version gets Version
Negotiation (only when the datagram is as large as a first one must be),
an Initial without a token gets a Retry and no connection, one with a
forged token gets a CONNECTION_CLOSE, and a short-header packet of a
connection it does not know gets a stateless reset smaller than itself
(none to a packet too small to be answered so). The server stays up and
keeps no connection for any of them."""

import os
import struct
import socket
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support as support  # noqa: E402

NAME = "h3.example.test"
DCID = bytes(range(1, 9))
SCID = bytes(range(11, 19))


def varint2(value):
    """A QUIC variable-length integer in two bytes."""
    return struct.pack(">H", 0x4000 | value)


def long_packet(version, first=0xC0, token=b"", size=1200):
    """A long-header packet (Initial by default) of `size` bytes, its
    payload zeros: enough for a header to be read, never decrypted."""
    head = bytes([first]) + struct.pack(">I", version) + bytes([len(DCID)]) + DCID
    head += bytes([len(SCID)]) + SCID + bytes([len(token)]) + token
    rest = size - len(head) - 2
    return head + varint2(rest) + bytes(rest)


def short_packet(size):
    """A short-header packet for a connection id the server never made."""
    return bytes([0x40]) + bytes(range(100, 118)) + bytes(size - 19)


class Http3PacketsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.Workspace()
        cls.port = support.free_port()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", f"/CN={NAME}", "-keyout", "tls.key", "-out", "tls.crt"],
                       cwd=cls.work.path, check=True, capture_output=True)
        cls.work.write("www/index.html", "home\n")
        cls.work.write("tolvar.yaml", f"""hosts:
  "{NAME}:{cls.port}":
    root: www
ssl:
  {cls.port}:
    key: tls.key
    cert: tls.crt
    protocols: [TLSv1.3]
    http3: true
loglevel: debug
""")
        cls.server = cls.work.start(["-f", "tolvar.yaml"])
        cls.server.wait_listening(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.work.__exit__(None, None, None)

    def exchange(self, datagram, wait=1.0):
        """Sends one datagram; the answer, or None when none came in `wait`
        seconds."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.settimeout(wait)
            client.sendto(datagram, ("127.0.0.1", self.port))
            try:
                return client.recv(65536)
            except socket.timeout:
                return None

    def test_an_unknown_version_gets_version_negotiation(self):
        answer = self.exchange(long_packet(0x1A2A3A4A))
        self.assertIsNotNone(answer)
        self.assertEqual(answer[0] & 0x80, 0x80)
        self.assertEqual(answer[1:5], b"\0\0\0\0", "version 0 marks Version Negotiation")
        # Its ids are ours swapped, then the versions served: QUIC v1.
        self.assertEqual(answer[5], len(SCID))
        self.assertEqual(answer[6:6 + len(SCID)], SCID)
        at = 6 + len(SCID)
        self.assertEqual(answer[at + 1:at + 1 + answer[at]], DCID)
        versions = answer[at + 1 + answer[at]:]
        self.assertIn(b"\0\0\0\1", [versions[i:i + 4] for i in range(0, len(versions), 4)])

    def test_a_small_datagram_of_an_unknown_version_is_not_answered(self):
        self.assertIsNone(self.exchange(long_packet(0x1A2A3A4A, size=200), wait=0.5))

    def test_an_initial_without_a_token_gets_a_retry(self):
        answer = self.exchange(long_packet(1))
        self.assertIsNotNone(answer)
        self.assertEqual(answer[0] & 0xF0, 0xF0, "a long header of type Retry")
        self.assertEqual(answer[1:5], b"\0\0\0\1")
        self.assertEqual(answer[5], len(SCID))
        self.assertEqual(answer[6:6 + len(SCID)], SCID)
        # Small: a Retry never amplifies what came.
        self.assertLess(len(answer), 200)

    def test_a_forged_token_gets_a_connection_close(self):
        forged = bytes([0xB6]) + bytes(60)
        answer = self.exchange(long_packet(1, token=forged))
        self.assertIsNotNone(answer)
        self.assertEqual(answer[0] & 0xB0, 0x80, "a long header of type Initial")
        self.assertEqual(answer[1:5], b"\0\0\0\1")

    def test_an_unknown_connection_gets_a_stateless_reset(self):
        answer = self.exchange(short_packet(80))
        self.assertIsNotNone(answer)
        self.assertEqual(answer[0] & 0xC0, 0x40, "a short header with the fixed bit")
        self.assertLess(len(answer), 80)
        self.assertGreaterEqual(len(answer), 21)

    def test_a_tiny_packet_of_an_unknown_connection_is_not_answered(self):
        self.assertIsNone(self.exchange(short_packet(22), wait=0.5))

    def test_none_of_it_keeps_a_connection_or_harms_the_server(self):
        for datagram in (long_packet(1), short_packet(80), long_packet(0x1A2A3A4A)):
            self.exchange(datagram, wait=0.2)
        self.assertTrue(self.server.alive())
        self.assertEqual(self.server.errors(), "")
        self.assertNotIn("HTTP/3 connection", self.server.log())


if __name__ == "__main__":
    if not support.shutil.which("openssl"):
        print("skipped: openssl is not installed")
        sys.exit(support.SKIP)
    unittest.main()
