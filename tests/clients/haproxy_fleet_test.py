"""HAProxy from Debian in front of two tolvar instances, as an operator runs
them: one instance is stopped with SIGTERM during paced downloads and a
stream of requests through the balancer (no download is cut, no request
fails); the other is reloaded with a new document root while requests
stream (none fails, the new root answers), then with a broken file (the old
configuration serves on). Skipped when haproxy is not installed."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support as support  # noqa: E402
from drain_support import PacedDownload, RequestStream, alive, wait_for  # noqa: E402

# More than the balancer's and both connections' socket buffers hold, so
# that a download stays in progress at the instance while read at RATE.
LARGE = bytes(range(256)) * (32 * 4096)  # 32 MiB
RATE = 6 * 1024 * 1024
OLD = b"old root\n"
NEW = b"new root\n"

HAPROXY_CONFIG = """\
global
    maxconn 512

defaults
    mode http
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    retries 3
    option redispatch
    retry-on conn-failure empty-response response-timeout

frontend site
    bind 127.0.0.1:{front}
    default_backend instances

backend instances
    balance roundrobin
    option httpchk
    http-check send meth GET uri /health.txt ver HTTP/1.1 hdr Host health.check
    http-check expect status 200
    default-server inter 200ms fall 1 rise 2
    server a 127.0.0.1:{a} check
    server b 127.0.0.1:{b} check
"""


class HaproxyFleetTest(unittest.TestCase):
    def setUp(self):
        self.haproxy = shutil.which("haproxy") or (
            "/usr/sbin/haproxy" if os.access("/usr/sbin/haproxy", os.X_OK) else None)
        if self.haproxy is None:
            self.skipTest("haproxy is not installed")
        self.work = support.Workspace()
        self.copies = []
        self.balancer = None
        self.front, self.port_a, self.port_b = (support.free_port() for _ in range(3))
        for root, index in (("a", OLD), ("b", OLD), ("new", NEW)):
            self.work.write(f"{root}/index.html", index)
            self.work.write(f"{root}/health.txt", b"ok\n")
            self.work.write(f"{root}/who.txt", root.encode())
            self.work.write(f"{root}/large.bin", LARGE)

    def tearDown(self):
        if self.balancer is not None and self.balancer.poll() is None:
            os.kill(self.balancer.pid, signal.SIGKILL)
            self.balancer.wait(10)
        for pid in self.copies:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.work.__exit__(None, None, None)

    def config(self, port, root):
        return (f'hosts:\n  "127.0.0.1:{port}":\n    root: "{root}"\n'
                "ssl: {}\nloglevel: info\nkeepalive_timeout: 5\ndrain_timeout: 20\n")

    def start_instance(self, name, port):
        self.work.write(f"{name}.yaml", self.config(port, name))
        server = self.work.start(["-f", f"{name}.yaml"], name=name)
        server.wait_listening(port)
        return server

    def start_balancer(self):
        path = self.work.write("haproxy.cfg", HAPROXY_CONFIG.format(
            front=self.front, a=self.port_a, b=self.port_b))
        check = subprocess.run([self.haproxy, "-c", "-f", path], capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stderr.decode())
        with open(os.path.join(self.work.path, "haproxy.out"), "wb") as out:
            self.balancer = subprocess.Popen([self.haproxy, "-db", "-f", path],
                                             stdout=out, stderr=subprocess.STDOUT)

    def answering(self):
        """Who answers /who.txt through the balancer, for a few requests."""
        seen = set()
        for _ in range(6):
            probe = RequestStream(self.front, limit=1, target="/who.txt")
            probe.run()
            seen.update(probe.bodies)
        return seen

    def test_the_contributed_configuration_is_valid(self):
        source = os.path.join(support.env("TOLVAR_SOURCE_DIR"), "contrib", "haproxy.cfg")
        with open(source, encoding="utf-8") as original:
            text = original.read()
        self.assertIn("crt /etc/haproxy/site.pem", text)
        # Its certificate, made here; the rest exactly as an operator copies it.
        key, cert = (os.path.join(self.work.path, name) for name in ("site.key", "site.crt"))
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=site"],
                              capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        with open(cert, "rb") as first, open(key, "rb") as second:
            pem = self.work.write("site.pem", first.read() + second.read())
        path = self.work.write("contrib.cfg", text.replace("/etc/haproxy/site.pem", pem))
        check = subprocess.run([self.haproxy, "-c", "-f", path], capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())

    def test_stop_and_reloads_behind_the_balancer(self):
        a = self.start_instance("a", self.port_a)
        b = self.start_instance("b", self.port_b)
        self.start_balancer()
        # Both instances pass their health checks and take requests.
        self.assertTrue(wait_for(lambda: self.answering() == {b"a", b"b"}, 15))

        # One instance stops during downloads and a stream of requests.
        downloads = [PacedDownload(self.front, "/large.bin", RATE) for _ in range(4)]
        for download in downloads:
            download.start()
        for download in downloads:
            self.assertTrue(download.started_reading.wait(10))
        stream = RequestStream(self.front)
        stream.start()
        self.assertTrue(wait_for(lambda: len(stream.bodies) >= 20))
        os.kill(a.process.pid, signal.SIGTERM)
        self.assertEqual(a.process.wait(timeout=40), 0)
        in_progress = int(re.search(r"Stopping: (\d+) connections in progress", a.log()).group(1))
        self.assertGreaterEqual(in_progress, 1, "no download went to the stopped instance")
        self.assertNotIn("Drain time over", a.log())
        count = len(stream.bodies)
        self.assertTrue(wait_for(lambda: len(stream.bodies) >= count + 20))
        for download in downloads:
            download.join(60)
            self.assertIsNone(download.error)
            self.assertEqual(hashlib.sha256(download.body).digest(),
                             hashlib.sha256(LARGE).digest())

        # The other is reloaded with a new root while requests stream.
        self.work.write("b.yaml", self.config(self.port_b, "new"))
        os.kill(b.process.pid, signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "Reloaded: process" in b.log()))
        copy = int(re.search(r"Reloaded: process (\d+) serves", b.log()).group(1))
        self.copies.append(copy)
        self.assertEqual(b.process.wait(timeout=40), 0)
        count = len(stream.bodies)
        self.assertTrue(wait_for(lambda: len(stream.bodies) >= count + 20))
        self.assertEqual(set(stream.bodies[count:]), {NEW})

        # A broken file: the running configuration serves on.
        self.work.write("b.yaml", "hosts: [\n")
        os.kill(copy, signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "Reload failed: b.yaml: invalid YAML" in b.log()))
        count = len(stream.bodies)
        self.assertTrue(wait_for(lambda: len(stream.bodies) >= count + 20))
        stream.finish()
        self.assertEqual(stream.failures, [])
        self.assertEqual(set(stream.bodies[count:]), {NEW})
        self.assertTrue(alive(copy))


if __name__ == "__main__":
    unittest.main()
