"""The real binary under SIGTERM and SIGHUP: a stop finishes the downloads
in progress and exits 0, its limit cuts and counts what is left, a reload
serves a new document root without a failed request meanwhile, a broken
configuration or a copy that dies keeps the old process serving, a SIGHUP
while a reload starts is ignored and one before a copy serves is deferred,
a reload follows a changed listen address and PROXY setting, a SIGTERM
during the drain after a reload lets it finish, the service manager hears
of the copy before the old process does, tags survive a reload, and the
PID file names the process that serves."""

import hashlib
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support as support  # noqa: E402
from drain_support import (  # noqa: E402
    PacedDownload, RequestStream, alive, children_of, descendants_of, feed_fifo,
    listening_addresses, listening_sockets, wait_for)

# More than the sockets of a loopback connection hold, so that it stays in
# progress while read at PacedDownload's rate.
LARGE = bytes(range(256)) * (8 * 4096)  # 8 MiB
OLD = b"old root\n"
NEW = b"new root\n"


class StopAndReloadTest(unittest.TestCase):
    def setUp(self):
        self.work = support.Workspace()
        self.port = support.free_port()
        self.work.write("old/index.html", OLD)
        self.work.write("old/large.bin", LARGE)
        self.work.write("new/index.html", NEW)
        self.copies = []  # processes started by reloads, killed at the end by PID

    def tearDown(self):
        # Copies of copies too, found before any is ended (orphans would be
        # adopted elsewhere).
        for server in self.work.servers:
            self.copies.extend(descendants_of(server.process.pid))
        for pid in list(self.copies):
            self.copies.extend(descendants_of(pid))
        for pid in self.copies:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.work.__exit__(None, None, None)

    def config(self, root, extra=""):
        return (f'hosts:\n  "127.0.0.1:{self.port}":\n    root: "{root}"\n'
                f"ssl: {{}}\nloglevel: info\n{extra}")

    def start(self, extra=""):
        self.work.write("tolvar.yaml", self.config("old", extra))
        server = self.work.start(["-f", "tolvar.yaml"])
        server.wait_listening(self.port)
        return server

    def get(self, target="/index.html"):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request("GET", target)
        response = connection.getresponse()
        return response.status, response.read()

    def reloaded_by(self, server, count=1):
        """The PIDs of the processes that took over, as the log names them."""
        found = []
        wait_for(lambda: len(re.findall(r"Reloaded: process (\d+) serves", server.log())) >= count)
        for pid in re.findall(r"Reloaded: process (\d+) serves", server.log()):
            found.append(int(pid))
            if int(pid) not in self.copies:
                self.copies.append(int(pid))
        return found

    def test_a_stop_finishes_the_downloads_in_progress_and_exits_zero(self):
        # With kept connections a port has a loop per processor: each loop's
        # downloads finish, whichever loop ends first.
        for extra, count in (("", 3), ("keepalive_timeout: 5\n", 6)):
            with self.subTest(extra=extra):
                self.port = support.free_port()
                server = self.start(extra)
                downloads = [PacedDownload(self.port, "/large.bin") for _ in range(count)]
                for download in downloads:
                    download.start()
                for download in downloads:
                    self.assertTrue(download.started_reading.wait(10))
                os.kill(server.process.pid, signal.SIGTERM)
                self.assertTrue(wait_for(lambda: not support.is_listening(self.port), 5))
                for download in downloads:
                    download.join(60)
                    self.assertIsNone(download.error)
                    self.assertEqual(hashlib.sha256(download.body).digest(),
                                     hashlib.sha256(LARGE).digest())
                self.assertEqual(server.process.wait(timeout=30), 0)
                log = server.log()
                self.assertIn("[info]", log)
                self.assertIn(f"]: Stopping: {count} connections in progress\n", log)
                self.assertTrue(log.endswith("]: Stopped\n"), log[-300:])
                self.assertNotIn("Drain time over", log)

    def test_a_stop_lets_http2_streams_finish(self):
        self.make_tls_pair()
        self.work.write("tolvar.yaml", (
            f'hosts:\n  "127.0.0.1:{self.port}":\n    root: "old"\nssl:\n  {self.port}: '
            "{key: site.key, cert: site.crt, http2: true, protocols: [TLSv1.2, TLSv1.3]}\n"
            "loglevel: debug\nkeepalive_timeout: 5\n"))
        server = self.work.start(["-f", "tolvar.yaml"])
        server.wait_listening(self.port)
        # curl reads at its rate; the streams outlast the sockets' buffers.
        downloads = [subprocess.Popen(
            ["curl", "-sk", "--http2", "--limit-rate", "4M", "--max-time", "60", "-o", "-",
             "-w", "%{http_version} %{http_code}", f"https://127.0.0.1:{self.port}/large.bin"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
        self.assertTrue(wait_for(lambda: server.log().count("GET-Request: /large.bin") == 2))
        os.kill(server.process.pid, signal.SIGTERM)
        for download in downloads:
            out, err = download.communicate(timeout=60)
            self.assertEqual(download.returncode, 0, err.decode())
            self.assertEqual(out, LARGE + b"2 200")
        self.assertEqual(server.process.wait(timeout=30), 0)
        self.assertIn("]: Stopping: 2 connections in progress\n", server.log())

    def test_the_drain_limit_cuts_and_counts(self):
        server = self.start("drain_timeout: 1\n")
        stalled = [socket.socket() for _ in range(2)]
        self.addCleanup(lambda: [client.close() for client in stalled])
        for client in stalled:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect(("127.0.0.1", self.port))
            client.sendall(b"GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(client.recv(100))
        os.kill(server.process.pid, signal.SIGTERM)
        self.assertEqual(server.process.wait(timeout=20), 0)
        log = server.log()
        self.assertIn("]: Stopping: 2 connections in progress\n", log)
        self.assertRegex(log, r"\[warning\] [^\n]*\]: Drain time over: 2 connections cut")
        self.assertTrue(log.endswith("]: Stopped\n"))

    def test_a_reload_serves_the_new_root_without_a_failed_request(self):
        server = self.start("keepalive_timeout: 5\n")
        download = PacedDownload(self.port, "/large.bin")
        download.start()
        self.assertTrue(download.started_reading.wait(10))
        stream = RequestStream(self.port)
        stream.start()
        self.assertTrue(wait_for(lambda: len(stream.bodies) >= 20))
        self.work.write("tolvar.yaml", self.config("new", "keepalive_timeout: 5\n"))
        os.kill(server.process.pid, signal.SIGHUP)
        [copy] = self.reloaded_by(server)
        self.assertNotEqual(copy, server.process.pid)
        # The download that began before the reload ends whole, from the old
        # process, which then exits 0.
        download.join(60)
        self.assertIsNone(download.error)
        self.assertEqual(download.body, LARGE)
        self.assertEqual(server.process.wait(timeout=30), 0)
        # From then on only the new root answers.
        count = len(stream.bodies)
        self.assertTrue(wait_for(lambda: len(stream.bodies) >= count + 20),
                        (count, len(stream.bodies), stream.failures[:5], server.log()[-800:]))
        stream.finish()
        self.assertEqual(stream.failures, [])
        self.assertEqual(set(stream.bodies[:20]), {OLD})
        self.assertEqual(set(stream.bodies[count:]), {NEW})
        self.assertIn("]: Reloading: starting a new process\n", server.log())
        self.assertEqual(server.log().count("Listening on normal port: "), 2)
        self.assertTrue(alive(copy))
        self.assertEqual(self.get(), (200, NEW))
        # The copy stops like the first process did.
        os.kill(copy, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(copy)))
        self.assertTrue(server.log().endswith("]: Stopped\n"))

    def test_a_broken_configuration_keeps_the_old_one_serving(self):
        server = self.start()
        cases = [
            ("hosts: [\n", "Reload failed: tolvar.yaml: invalid YAML at line 2, column 1"),
            (self.config("new", "drain_timeout: -3\n"),
             'Reload failed: tolvar.yaml: "drain_timeout" must be an integer from 0 to 86400'),
        ]
        for round_number, (text, line) in enumerate(cases, start=1):
            with self.subTest(line=line):
                self.work.write("tolvar.yaml", text)
                os.kill(server.process.pid, signal.SIGHUP)
                self.assertTrue(wait_for(lambda: server.log().count("Reload failed: ")
                                         >= round_number), server.log())
                self.assertRegex(server.log(), r"\[warning\] [^\n]*\]: " + re.escape(line))
                # The copy's message also reaches standard error, as usual.
                self.assertIn(line.removeprefix("Reload failed: "), server.errors())
                self.assertTrue(server.alive())
                self.assertEqual(self.get(), (200, OLD))
        self.assertNotIn("Reloaded:", server.log())

    def test_a_hangup_while_a_reload_starts_is_ignored(self):
        server = self.start()
        # The copy waits to read its configuration from a pipe: its reload is
        # starting until the test writes it.
        os.remove(os.path.join(self.work.path, "tolvar.yaml"))
        os.mkfifo(os.path.join(self.work.path, "tolvar.yaml"))
        os.kill(server.process.pid, signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "Reloading: starting" in server.log()))
        os.kill(server.process.pid, signal.SIGHUP)
        self.assertTrue(wait_for(
            lambda: "]: Signal SIGHUP ignored: a reload is starting\n" in server.log()))
        self.assertEqual(server.log().count("Reloading: starting"), 1)
        self.assertEqual(self.get(), (200, OLD))
        with open(os.path.join(self.work.path, "tolvar.yaml"), "w") as pipe:
            pipe.write(self.config("new"))
        [copy] = self.reloaded_by(server)
        self.assertEqual(server.process.wait(timeout=30), 0)
        self.assertEqual(self.get(), (200, NEW))
        os.kill(copy, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(copy)))

    def test_a_copy_that_dies_before_it_serves_is_a_failed_reload(self):
        server = self.start()
        os.remove(os.path.join(self.work.path, "tolvar.yaml"))
        os.mkfifo(os.path.join(self.work.path, "tolvar.yaml"))
        os.kill(server.process.pid, signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "Reloading: starting" in server.log()))
        children = []
        self.assertTrue(wait_for(lambda: children.extend(children_of(server.process.pid))
                                 or children))
        # The one child a reload starts; this test ended it itself.
        os.kill(children[0], signal.SIGKILL)
        self.assertTrue(wait_for(lambda: "Reload failed: " in server.log()))
        self.assertIn("]: Reload failed: the new process was ended by signal 9", server.log())
        self.assertTrue(server.alive())
        self.assertEqual(self.get(), (200, OLD))

    def make_tls_pair(self):
        key, cert = (os.path.join(self.work.path, name) for name in ("site.key", "site.crt"))
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=site"],
                              capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        return key, cert

    def exchange(self, data):
        """Sends `data` on a new connection and reads until the server
        closes (a reset, when it left bytes unread, ends it too)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as client:
            client.sendall(data)
            received = b""
            for _ in range(1000):  # far more reads than any answer here takes
                try:
                    piece = client.recv(65536)
                except ConnectionResetError:
                    break
                if not piece:
                    break
                received += piece
            return received

    def test_a_reload_follows_a_changed_listen_address_and_proxy_setting(self):
        plain = b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        cases = [
            # (the port's entry before and after, the address listened on
            # before and after, whether the port then wants a PROXY header)
            ("", "address: 127.0.0.1, proxy_protocol: true", "0.0.0.0", "127.0.0.1", True),
            ('address: "::"', "address: 127.0.0.1, proxy_protocol: true", "::", "127.0.0.1",
             True),
            ("address: 127.0.0.1, proxy_protocol: true", "address: 127.0.0.1", "127.0.0.1",
             "127.0.0.1", False),
        ]
        for number, (before, after, old, new, proxied) in enumerate(cases):
            with self.subTest(before=before, after=after):
                self.port = support.free_port()
                self.work.write("tolvar.yaml", self.config(
                    "old", f"ports:\n  {self.port}: {{{before}}}\n"))
                server = self.work.start(["-f", "tolvar.yaml"], name=f"tolvar{number}")
                self.assertTrue(wait_for(
                    lambda: listening_addresses(server.process.pid, self.port) == {old}),
                    server.errors())
                self.work.write("tolvar.yaml", self.config(
                    "new", f"ports:\n  {self.port}: {{{after}}}\n"))
                os.kill(server.process.pid, signal.SIGHUP)
                [copy] = self.reloaded_by(server)
                self.assertEqual(server.process.wait(timeout=30), 0)
                # The old process is gone: only the new address listens.
                self.assertEqual({address for address, _ in listening_sockets(self.port)}, {new})
                self.assertEqual(listening_addresses(copy, self.port), {new})
                line = (f"]: Port {self.port}: listen address changed from {old} to {new}, "
                        "new socket opened\n")
                self.assertEqual(server.log().count(line), 1 if old != new else 0, server.log())
                self.assertEqual(server.log().count("listen address changed"),
                                 1 if old != new else 0)
                if proxied:
                    header = f"PROXY TCP4 192.0.2.7 127.0.0.1 40000 {self.port}\r\n".encode()
                    self.assertTrue(self.exchange(header + plain).endswith(b"\r\n\r\n" + NEW))
                    self.assertEqual(self.exchange(plain), b"")
                else:
                    self.assertTrue(self.exchange(plain).endswith(b"\r\n\r\n" + NEW))
                os.kill(copy, signal.SIGTERM)
                self.assertTrue(wait_for(lambda: not alive(copy)))

    def test_a_hangup_before_a_copy_serves_is_deferred_until_it_does(self):
        key, _ = self.make_tls_pair()
        with open(key, "rb") as source:
            key_bytes = source.read()
        fifo = os.path.join(self.work.path, "fifo.key")
        os.mkfifo(fifo)
        tls_port = support.free_port()

        def config(root):
            return (f'hosts:\n  "127.0.0.1:{self.port}":\n    root: "{root}"\n'
                    f'  "127.0.0.1:{tls_port}":\n    root: "{root}"\n'
                    f"ssl:\n  {tls_port}: {{key: fifo.key, cert: site.crt}}\nloglevel: info\n")

        # Every process reads its TLS key from the FIFO, so it serves only
        # once the test has fed it; its plain port opens meanwhile.
        self.work.write("tolvar.yaml", config("old"))
        server = self.work.start(["-f", "tolvar.yaml"])
        self.assertTrue(feed_fifo(fifo, key_bytes))
        server.wait_listening(self.port, tls_port)
        self.work.write("tolvar.yaml", config("new"))
        os.kill(server.process.pid, signal.SIGHUP)
        # The copy has started (and holds its signals) but does not listen
        # on the TLS port before it has its key.
        self.assertTrue(wait_for(lambda: server.log().count("Starting tolvar/") == 2))
        self.assertEqual(server.log().count("Listening on ssl port: "), 1)
        children = []
        self.assertTrue(wait_for(lambda: children.extend(children_of(server.process.pid))
                                 or children))
        first = children[0]
        self.copies.append(first)
        # What "kill -HUP $(pidof tolvar)" does: both processes get it,
        # while the copy still waits for its key.
        os.kill(server.process.pid, signal.SIGHUP)
        os.kill(first, signal.SIGHUP)
        self.assertTrue(wait_for(
            lambda: "]: Signal SIGHUP deferred: the server is starting\n" in server.log()),
            server.log()[-1500:])
        self.assertTrue(wait_for(
            lambda: "]: Signal SIGHUP ignored: a reload is starting\n" in server.log()))
        self.assertEqual(server.log().count("Reloading: starting a new process"), 1)
        # Once it serves, the copy reloads once more, with every socket. (The
        # next copy's key is fed once it asks: a reader that already has its
        # key would take the bytes too.)
        self.assertTrue(feed_fifo(fifo, key_bytes))
        self.assertTrue(wait_for(lambda: server.log().count("Starting tolvar/") == 3))
        self.assertTrue(feed_fifo(fifo, key_bytes))
        reloads = self.reloaded_by(server, 2)
        self.assertEqual(len(reloads), 2, server.log()[-2000:])
        self.assertEqual(reloads[0], first)
        second = reloads[1]
        self.assertEqual(server.process.wait(timeout=30), 0)
        self.assertTrue(wait_for(lambda: not alive(first)))
        self.assertEqual(server.log().count("Reloading: starting a new process"), 2)
        self.assertEqual(server.log().count("Signal SIGHUP deferred"), 1)
        for port in (self.port, tls_port):
            self.assertEqual(listening_addresses(second, port), {"0.0.0.0"})
            self.assertEqual(len(listening_sockets(port)), 1)
        self.assertEqual(self.get(), (200, NEW))
        os.kill(second, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(second)))

    def test_a_terminate_during_the_drain_after_a_reload_lets_it_finish(self):
        # (SIGTERMs the old process gets, how it ends, whether the download
        # ends whole)
        for number, (terms, status, whole) in enumerate(((1, 0, True),
                                                         (2, -signal.SIGTERM, False))):
            with self.subTest(terms=terms):
                self.port = support.free_port()
                self.work.write("tolvar.yaml", self.config("old"))
                server = self.work.start(["-f", "tolvar.yaml"], name=f"tolvar{number}")
                server.wait_listening(self.port)
                download = PacedDownload(self.port, "/large.bin")
                download.start()
                self.assertTrue(download.started_reading.wait(10))
                os.kill(server.process.pid, signal.SIGHUP)
                [copy] = self.reloaded_by(server)
                # What "systemctl stop" does: every process of the unit gets it.
                os.kill(copy, signal.SIGTERM)
                os.kill(server.process.pid, signal.SIGTERM)
                line = "]: Signal SIGTERM: the drain after the reload goes on as a stop\n"
                self.assertTrue(wait_for(lambda: line in server.log()), server.log()[-800:])
                if terms > 1:
                    os.kill(server.process.pid, signal.SIGTERM)
                self.assertEqual(server.process.wait(timeout=30), status)
                download.join(60)
                self.assertEqual(download.error is None, whole, download.error)
                if whole:
                    self.assertEqual(download.body, LARGE)
                self.assertEqual(server.log().count(line), 1)
                self.assertTrue(wait_for(lambda: not alive(copy)))

    def fill_datagram_queue(self, path):
        """Sends datagrams to `path` until its queue is full, which a fresh
        sender refused at once shows; how many were sent."""
        sent = 0
        for _ in range(64):
            sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.addCleanup(sender.close)
            sender.setblocking(False)
            refused_at_once = True
            for _ in range(10_000):
                try:
                    sender.sendto(b"FILLER=1", path)
                except BlockingIOError:
                    break
                sent += 1
                refused_at_once = False
            if refused_at_once:
                return sent
        self.fail("the datagram queue never filled")

    def test_the_service_manager_hears_of_a_copy_before_the_old_process(self):
        path = os.path.join(self.work.path, "notify.sock")
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        manager.bind(path)
        manager.settimeout(15)
        self.work.write("tolvar.yaml", self.config("old"))
        server = self.work.start(["-f", "tolvar.yaml"], extra_env={"NOTIFY_SOCKET": path})
        self.assertEqual(manager.recv(4096), f"MAINPID={server.process.pid}\nREADY=1".encode())
        # With the queue full the copy's message waits until the test reads.
        fillers = self.fill_datagram_queue(path)
        self.work.write("tolvar.yaml", self.config("new"))
        os.kill(server.process.pid, signal.SIGHUP)
        self.assertTrue(wait_for(lambda: server.log().count("Listening on normal port: ") == 2))
        self.assertFalse(wait_for(lambda: "Reloaded:" in server.log(), 1.0), server.log())
        messages = [manager.recv(4096) for _ in range(fillers + 1)]
        self.assertEqual(set(messages[:fillers]), {b"FILLER=1"})
        [copy] = self.reloaded_by(server)
        self.assertEqual(messages[-1], f"MAINPID={copy}\nREADY=1".encode())
        self.assertEqual(server.process.wait(timeout=30), 0)
        os.kill(copy, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(copy)))

    def test_tags_survive_a_reload(self):
        # Settled versions (changed over a second ago), whose tags are kept.
        for name in ("old/index.html", "old/large.bin"):
            os.utime(os.path.join(self.work.path, name), (1_700_000_000, 1_700_000_000))
        time.sleep(1.1)
        config = (f'hosts:\n  "127.0.0.1:{self.port}":\n    root: "old"\n    prehash: true\n'
                  "ssl: {}\nloglevel: info\n")
        self.work.write("tolvar.yaml", config)
        server = self.work.start(["-f", "tolvar.yaml"])
        server.wait_listening(self.port)
        done = f"127.0.0.1:{self.port}: Prehash done: "
        self.assertTrue(wait_for(lambda: done in server.log()), server.log())
        self.assertIn(done + f"2 files, {len(OLD) + len(LARGE)} bytes hashed in ", server.log())
        os.kill(server.process.pid, signal.SIGHUP)
        [copy] = self.reloaded_by(server)
        self.assertTrue(wait_for(lambda: server.log().count(done) == 2), server.log())
        # The copy's walk found every tag known already, and the copy keeps
        # no descriptor of the memory file that brought them.
        self.assertIn(done + "0 files, 0 bytes hashed in ", server.log())
        descriptors = os.listdir(f"/proc/{copy}/fd")
        self.assertNotIn("memfd:tolvar-tags", " ".join(
            os.readlink(f"/proc/{copy}/fd/{fd}") for fd in descriptors
            if os.path.lexists(f"/proc/{copy}/fd/{fd}")))
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request("HEAD", "/large.bin")
        self.assertEqual(connection.getresponse().getheader("ETag"),
                         '"' + hashlib.sha256(LARGE).hexdigest() + '"')
        connection.close()
        self.assertEqual(server.process.wait(timeout=30), 0)
        os.kill(copy, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(copy)))

    def test_the_pid_file_names_the_serving_process(self):
        # Written once the server serves, rewritten by a reload's copy (the
        # old process, exiting, leaves the copy's file), removed at a stop.
        pid_file = os.path.join(self.work.path, "run", "tolvar.pid")
        os.mkdir(os.path.dirname(pid_file))
        server = self.start("pid_file: run/tolvar.pid\n")

        def names():
            try:
                with open(pid_file, encoding="ascii") as file:
                    return file.read()
            except FileNotFoundError:
                return None

        self.assertTrue(wait_for(lambda: names() is not None))
        self.assertEqual(names(), f"{server.process.pid}\n")
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(os.stat(pid_file).st_mode & 0o777, 0o644 & ~umask)
        os.kill(server.process.pid, signal.SIGHUP)
        [copy] = self.reloaded_by(server)
        self.assertEqual(server.process.wait(timeout=30), 0)
        self.assertEqual(names(), f"{copy}\n")
        self.assertEqual(os.listdir(os.path.dirname(pid_file)), ["tolvar.pid"])
        os.kill(copy, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(copy)))
        self.assertIsNone(names())

    def test_a_pid_file_that_cannot_be_written_is_a_configuration_error(self):
        self.work.write("tolvar.yaml", self.config("old", "pid_file: missing/tolvar.pid\n"))
        server = self.work.start(["-f", "tolvar.yaml"])
        self.assertEqual(server.process.wait(timeout=10), 1)
        self.assertEqual(server.errors(), 'tolvar.yaml: "pid_file" cannot be written: '
                         "missing/tolvar.pid: No such file or directory\n")
        self.assertEqual(server.log(), "")


if __name__ == "__main__":
    unittest.main()
