"""Python's http.client, strict about response framing, reads a 200, a 304,
a 401, a 404 and a HEAD answer from tolvar, and makes two requests in a row
through one HTTPConnection (which must reconnect, since every answer says
"Connection: close")."""

import base64
import hashlib
import http.client
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support as support  # noqa: E402

INDEX = b"<!doctype html>\n<p>hello from tolvar</p>\n"
SECRET = b"for alice only\n"
MTIME = 784887151  # Tue, 15 Nov 1994 08:12:31 GMT


class HttpClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.Workspace()
        cls.port = support.free_port()
        cls.host = f"site.test:{cls.port}"
        cls.private = f"private.test:{cls.port}"
        index = cls.work.write("www/index.html", INDEX)
        os.utime(index, (MTIME, MTIME))
        cls.work.write("private/secret.txt", SECRET)
        password = base64.b64encode(b"open sesame").decode()
        cls.work.write("users", f"alice:{password}\n")
        cls.work.write("tolvar.yaml", support.yaml_config([
            (cls.host, {"root": "www"}),
            (cls.private, {"root": "private", "authfile": "users"}),
        ]))
        cls.server = cls.work.start(["-f", "tolvar.yaml"])
        cls.server.wait_listening(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.work.__exit__(None, None, None)

    def request(self, method, target, host, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request(method, target, headers={"Host": host, **(headers or {})})
            response = connection.getresponse()
            return response, response.read()
        finally:
            connection.close()

    def test_200(self):
        response, body = self.request("GET", "/", self.host)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.reason, "OK")
        self.assertEqual(response.version, 11)
        self.assertEqual(body, INDEX)
        self.assertEqual(response.getheader("Content-Length"), str(len(INDEX)))
        self.assertEqual(response.getheader("ETag"), '"' + hashlib.sha256(INDEX).hexdigest() + '"')
        self.assertEqual(response.getheader("Last-Modified"), "Tue, 15 Nov 1994 08:12:31 GMT")
        self.assertEqual(response.getheader("Content-Type"), "text/html")
        self.assertEqual(response.getheader("Connection"), "close")
        self.assertTrue(response.will_close)
        self.assertEqual(response.getheader("Server"), "tolvar/2")

    def test_304(self):
        etag = '"' + hashlib.sha256(INDEX).hexdigest() + '"'
        response, body = self.request("GET", "/index.html", self.host, {"If-None-Match": etag})
        self.assertEqual(response.status, 304)
        self.assertEqual(response.reason, "Not Modified")
        self.assertEqual(body, b"")
        self.assertEqual(response.getheader("ETag"), etag)
        self.assertIsNone(response.getheader("Content-Length"))
        response, body = self.request("GET", "/index.html", self.host,
                                      {"If-Modified-Since": "Tue, 15 Nov 1994 08:12:31 GMT"})
        self.assertEqual((response.status, body), (304, b""))

    def test_401(self):
        response, body = self.request("GET", "/secret.txt", self.private)
        self.assertEqual(response.status, 401)
        self.assertEqual(response.reason, "Unauthorized")
        self.assertEqual(response.getheader("WWW-Authenticate"), "Basic realm=User Visible Realm")
        self.assertEqual(body, b"401 Unauthorized - Tolvar 2")
        credentials = base64.b64encode(b"alice:open sesame").decode()
        response, body = self.request("GET", "/secret.txt", self.private,
                                      {"Authorization": "Basic " + credentials})
        self.assertEqual((response.status, body), (200, SECRET))

    def test_404(self):
        response, body = self.request("GET", "/nothing-here.html", self.host)
        self.assertEqual(response.status, 404)
        self.assertEqual(response.reason, "Not Found")
        self.assertEqual(body, b"404 Not Found - Tolvar 2")
        self.assertEqual(response.getheader("Content-Length"), str(len(body)))

    def test_head(self):
        response, body = self.request("HEAD", "/", self.host)
        self.assertEqual(response.status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(response.getheader("Content-Length"), str(len(INDEX)))

    def test_two_requests_through_one_connection_object(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            bodies = []
            for _ in range(2):
                connection.request("GET", "/", headers={"Host": self.host})
                response = connection.getresponse()
                self.assertEqual(response.status, 200)
                self.assertTrue(response.will_close)
                bodies.append(response.read())
                # The answer said "Connection: close": the object dropped its
                # socket and opens a new one for the next request.
                self.assertIsNone(connection.sock)
            self.assertEqual(bodies, [INDEX, INDEX])
        finally:
            connection.close()

    def test_zz_server_wrote_no_errors(self):
        self.assertTrue(self.server.alive())
        self.assertEqual(self.server.errors(), "")
        self.assertNotIn("open sesame", self.server.log())


if __name__ == "__main__":
    support.env("TOLVAR_BINARY")
    unittest.main(verbosity=2)
