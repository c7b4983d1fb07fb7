"""scripts/tolvar-passwd: the auth file line it prints, what it refuses,
that a terminal never shows the password, and that its line lets the user
log in to a running tolvar."""

import base64
import http.client
import os
import pty
import re
import select
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support as support  # noqa: E402

SCRIPT = os.path.join(support.env("TOLVAR_SOURCE_DIR"), "scripts", "tolvar-passwd")


def run(args, stdin):
    return subprocess.run([SCRIPT, *args], input=stdin, capture_output=True, timeout=10)


def run_on_terminal(user, typed_lines, limit=10.0):
    """Runs the script with a pseudo-terminal as standard input, standard
    output and standard error, types each line when the script asks, and
    returns (exit status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(SCRIPT, [SCRIPT, user])
    shown = b""
    pending = list(typed_lines)
    end = time.monotonic() + limit
    try:
        while time.monotonic() < end:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:  # the script ended and the terminal closed
                    break
                if not chunk:
                    break
                shown += chunk
                if pending and shown.rstrip().endswith(b":"):
                    os.write(fd, pending.pop(0) + b"\n")
    finally:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            os.kill(pid, 9)
            _, status = os.waitpid(pid, 0)
        os.close(fd)
    return os.waitstatus_to_exitcode(status), shown


class PasswdTest(unittest.TestCase):
    def test_line_for_a_password_from_standard_input(self):
        cases = [
            # name, user, standard input, expected line
            ("plain", "alice", b"wonderland\n", b"alice:d29uZGVybGFuZA==\n"),
            ("no final line feed", "alice", b"wonderland", b"alice:d29uZGVybGFuZA==\n"),
            ("spaces kept", "bob", b" two words \n", b"bob:" + base64.b64encode(b" two words ") + b"\n"),
            ("backslash kept", "bob", b"a\\nb\n", b"bob:" + base64.b64encode(b"a\\nb") + b"\n"),
            ("only the first line", "bob", b"first\nsecond\n", b"bob:Zmlyc3Q=\n"),
            ("UTF-8", "jörg", "pässwörd\n".encode(),
             "jörg:".encode() + base64.b64encode("pässwörd".encode()) + b"\n"),
        ]
        for name, user, stdin, expected in cases:
            with self.subTest(name):
                result = run([user], stdin)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected)
                self.assertEqual(result.stderr, b"")

    def test_refusals(self):
        cases = [
            # name, user, standard input, words the message must hold
            ("colon in user", "al:ice", b"pw\n", b"user name must not contain \":\""),
            ("CR in user", "al\rice", b"pw\n", b"carriage return or line feed"),
            ("LF in user", "al\nice", b"pw\n", b"carriage return or line feed"),
            ("empty user", "", b"pw\n", b"user name is empty"),
            ("colon in password", "alice", b"pass:word\n", b"password must not contain \":\""),
            ("CR in password", "alice", b"password\r\n", b"carriage return"),
            ("empty password", "alice", b"\n", b"password is empty"),
            ("no input", "alice", b"", b"no password"),
            ("password not UTF-8", "alice", b"p\xffw\n", b"not valid UTF-8"),
        ]
        for name, user, stdin, words in cases:
            with self.subTest(name):
                result = run([user], stdin)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertIn(words, result.stderr)
                self.assertTrue(result.stderr.startswith(b"tolvar-passwd: "))

    def test_usage(self):
        for args in ([], ["a", "b"]):
            with self.subTest(args=args):
                result = run(args, b"pw\n")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"usage: tolvar-passwd USER", result.stderr)

    def test_terminal_asks_twice_without_echo(self):
        status, shown = run_on_terminal("alice", [b"wonderland", b"wonderland"])
        self.assertEqual(status, 0, shown)
        self.assertNotIn(b"wonderland", shown)
        self.assertIn(b"Password for alice:", shown)
        self.assertIn(b"alice:d29uZGVybGFuZA==\r\n", shown)

    def test_terminal_refuses_two_different_passwords(self):
        status, shown = run_on_terminal("alice", [b"wonderland", b"wunderland"])
        self.assertEqual(status, 1, shown)
        self.assertIn(b"the passwords differ", shown)
        self.assertNotIn(b"alice:", shown.split(b"Password for alice:")[-1])

    def test_line_logs_in_to_a_running_server(self):
        with support.Workspace() as work:
            port = support.free_port()
            host = f"members.test:{port}"
            work.write("private/index.html", b"welcome, member\n")
            line = run(["carol"], b"s3cret pass\n").stdout
            # The operator appends the line to the host's auth file.
            work.write("users", b"alice:d29uZGVybGFuZA==\n" + line)
            work.write("tolvar.yaml", support.yaml_config(
                [(host, {"root": "private", "authfile": "users"})], loglevel="info"))
            server = work.start(["-f", "tolvar.yaml"])
            server.wait_listening(port)

            def get(credentials):
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                headers = {"Host": host}
                if credentials:
                    headers["Authorization"] = "Basic " + base64.b64encode(credentials).decode()
                connection.request("GET", "/", headers=headers)
                response = connection.getresponse()
                result = (response.status, response.read())
                connection.close()
                return result

            self.assertEqual(get(b"carol:s3cret pass"), (200, b"welcome, member\n"))
            self.assertEqual(get(b"carol:s3cret")[0], 401)
            self.assertEqual(get(None)[0], 401)
            self.assertEqual(server.errors(), "")


    def test_bcrypt_line(self):
        first = run(["--bcrypt", "alice"], b"wonderland\n")
        second = run(["--bcrypt", "alice"], b"wonderland\n")
        for result in (first, second):
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertRegex(result.stdout, re.compile(rb"^alice:\$2y\$10\$[./A-Za-z0-9]{53}\n$"))
            self.assertNotIn(b"wonderland", result.stdout)
        # A fresh salt each time: equal passwords never give equal lines.
        self.assertNotEqual(first.stdout, second.stdout)

    def test_bcrypt_refusals(self):
        cases = [
            # name, standard input, exit status, words the message must hold
            ("73 bytes", b"a" * 73 + b"\n", 1, b"longer than 72 bytes"),
            ("colon in password", b"pass:word\n", 1, b"password must not contain \":\""),
            ("no user", None, 2, b"usage: tolvar-passwd USER"),
        ]
        for name, stdin, status, words in cases:
            with self.subTest(name):
                args = ["--bcrypt"] if stdin is None else ["--bcrypt", "alice"]
                result = run(args, stdin or b"pw\n")
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout, b"")
                self.assertIn(words, result.stderr)
        self.assertEqual(run(["--bcrypt", "alice"], b"a" * 72 + b"\n").returncode, 0)

    def test_bcrypt_line_logs_in_beside_a_base64_line(self):
        with support.Workspace() as work:
            port = support.free_port()
            host = f"members.test:{port}"
            work.write("private/index.html", b"welcome, member\n")
            plain = run(["carol"], b"s3cret pass\n").stdout
            hashed = run(["--bcrypt", "dave"], b"d4ve pass\n").stdout
            work.write("users", plain + hashed)
            work.write("tolvar.yaml", support.yaml_config(
                [(host, {"root": "private", "authfile": "users"})], loglevel="info"))
            server = work.start(["-f", "tolvar.yaml"])
            server.wait_listening(port)

            def status_for(credentials):
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                connection.request("GET", "/", headers={
                    "Host": host,
                    "Authorization": "Basic " + base64.b64encode(credentials).decode()})
                status = connection.getresponse().status
                connection.close()
                return status

            cases = [
                (b"carol:s3cret pass", 200), (b"dave:d4ve pass", 200), (b"dave:d4ve pass", 200),
                (b"dave:d4ve", 401), (b"carol:d4ve pass", 401),
            ]
            for credentials, status in cases:
                with self.subTest(credentials=credentials):
                    self.assertEqual(status_for(credentials), status)
            self.assertEqual(server.errors(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
