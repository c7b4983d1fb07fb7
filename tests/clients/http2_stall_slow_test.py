"""An HTTP/2 client that keeps its flow-control window at zero holds its
stream, and the connection, no longer than a reader that stops reading over
HTTP/1.1 (write_stall_limit, 30 s without progress), even while it keeps
the connection busy with PINGs; other clients are served meanwhile."""

import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support as support  # noqa: E402
import h2_frames as h2  # noqa: E402
from http2_frames_test import INDEX, NAME, start_server  # noqa: E402

# The stall limit is 30 s; the client gives up well after it.
GIVE_UP_SECONDS = 75


class Http2StallTest(unittest.TestCase):
    def test_a_window_held_at_zero_is_cut_like_a_stalled_reader(self):
        with support.Workspace() as work:
            port = support.free_port()
            server = start_server(work, port)
            stalled = h2.Client(port, NAME)
            stalled.preface((h2.INITIAL_WINDOW_SIZE, 0))
            stalled.send(stalled.request(1, "/large.bin"))
            events = stalled.run(lambda ev: 1 in ev.status)
            self.assertEqual(events.status.get(1), 200)

            started = time.monotonic()
            pings = 0
            served_meanwhile = False
            while not events.closed and time.monotonic() - started < GIVE_UP_SECONDS:
                pings += 1
                stalled.send(h2.frame(h2.PING, 0, 0, pings.to_bytes(8, "big")))
                events = stalled.run(lambda ev: False, limit=5)
                if not served_meanwhile:
                    other = h2.Client(port, NAME)
                    other.preface()
                    other.send(other.request(1, "/index.html"))
                    answer = other.run(lambda ev: 1 in ev.ended)
                    served_meanwhile = answer.body.get(1) == INDEX
                    other.close()
            print(f"stalled stream: closed after {time.monotonic() - started:.0f} s, "
                  f"{events.ping_acks} of {pings} pings answered")
            self.assertTrue(events.closed, "the stalled connection was never closed")
            self.assertGreater(events.ping_acks, 2)
            self.assertNotIn(1, events.body)
            self.assertTrue(served_meanwhile)
            # The log is written by its own thread: the line may land just
            # after the client sees the close.
            line = "HTTP/2 connection closed: idle or stalled too long"
            for _ in range(50):
                if line in server.log():
                    break
                time.sleep(0.1)
            self.assertIn(line, server.log())
            stalled.close()


    def test_a_stalled_stream_is_reset_while_its_connection_goes_on(self):
        # Requests that keep the connection busy do not keep a stalled
        # answer, and its file, alive: each stream is judged by its own
        # progress.
        with support.Workspace() as work:
            port = support.free_port()
            start_server(work, port)
            client = h2.Client(port, NAME)
            client.preface((h2.INITIAL_WINDOW_SIZE, 0))
            client.send(client.request(1, "/large.bin"))
            events = client.run(lambda ev: 1 in ev.status)
            self.assertEqual(events.status.get(1), 200)
            started = time.monotonic()
            stream = 3
            while 1 not in events.resets and not events.closed \
                    and time.monotonic() - started < GIVE_UP_SECONDS:
                # A HEAD has no body: its answer is never held by the window.
                client.send(client.request(stream, "/index.html", method="HEAD"))
                events = client.run(lambda ev, s=stream: s in ev.ended or 1 in ev.resets, limit=10)
                stream += 2
                events = client.run(lambda ev: 1 in ev.resets, limit=2)
            print(f"stalled stream reset after {time.monotonic() - started:.0f} s, "
                  f"{stream // 2 - 1} other requests answered")
            self.assertEqual(events.resets.get(1), h2.CANCEL)
            self.assertFalse(events.closed)
            # The connection still serves.
            client.send(client.request(stream, "/index.html", method="HEAD"))
            events = client.run(lambda ev: stream in ev.ended)
            self.assertEqual(events.status.get(stream), 200)
            client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
