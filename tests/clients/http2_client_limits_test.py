"""Limits per client on an HTTP/2 port: every stream is a request of its
client, weighed against client_rate and client_burst over all its
connections (beyond them: 429 with Retry-After, the connection going on),
and a connection beyond client_connections is closed before its
handshake."""

import os
import ssl
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support as support  # noqa: E402
import h2_frames as h2  # noqa: E402
from http2_frames_test import INDEX, NAME, start_server  # noqa: E402


class Http2ClientLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.Workspace()
        cls.port = support.free_port()
        cls.server = start_server(cls.work, cls.port, extra=f"""keepalive_timeout: 15
ports:
  {cls.port}: {{client_connections: 2, client_rate: 1, client_burst: 2}}
""")

    @classmethod
    def tearDownClass(cls):
        cls.work.__exit__(None, None, None)

    def connect(self):
        client = h2.Client(self.port, NAME)
        self.addCleanup(client.close)
        self.assertEqual(client.protocol(), "h2")
        client.preface()
        return client

    def test_streams_beyond_the_burst_are_answered_429(self):
        client = self.connect()
        client.send(client.request(1, "/index.html"), client.request(3, "/index.html"),
                    client.request(5, "/index.html"))
        events = client.run(lambda ev: {1, 3, 5} <= ev.ended)
        self.assertEqual(sorted(events.status.items()), [(1, 200), (3, 200), (5, 429)])
        self.assertEqual(events.body.get(1), INDEX)
        self.assertEqual(events.fields[5].get("retry-after"), "1")
        self.assertNotIn("retry-after", events.fields[1])
        self.assertEqual(events.body.get(5), b"429 Too Many Requests - Tolvar 2")
        self.assertIsNone(events.goaway)
        self.assertFalse(events.closed)

        # The client's other connection draws on the same bucket, and the
        # refused one goes on serving.
        other = self.connect()
        other.send(other.request(1, "/index.html", method="HEAD"))
        answered = other.run(lambda ev: 1 in ev.ended)
        self.assertEqual(answered.status.get(1), 429)
        self.assertEqual(answered.fields[1].get("retry-after"), "1")
        self.assertIsNone(answered.body.get(1))

        # A third connection of the client is closed before its handshake.
        with self.assertRaises(OSError):
            third = h2.Client(self.port, NAME)
            third.close()


if __name__ == "__main__":
    unittest.main()
