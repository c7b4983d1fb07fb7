"""The metrics address (metrics: 127.0.0.1:PORT): curl's requests over
HTTP/1.1 and HTTP/2 are counted by host, status class and protocol; the
text passes promtool's check; a real Prometheus scrapes it and a query
returns the count curl produced."""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client_support import SKIP, Workspace, free_port  # noqa: E402

failures = []


def check(name, condition, detail=""):
    print(("ok: " if condition else "FAIL: ") + name + ("" if condition else f" ({detail})"))
    if not condition:
        failures.append(name)


def samples(text):
    """name{labels} -> value of every sample line."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            found[key] = float(value)
    return found


def curl(*args):
    return subprocess.run(["curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", *args],
                          capture_output=True, text=True, timeout=30, check=False).stdout


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.status, answer.headers.get("Content-Type"), answer.read().decode()


def main():
    if shutil.which("curl") is None or shutil.which("openssl") is None:
        print("curl or openssl is not installed")
        return SKIP
    with Workspace() as space:
        space.write("site/index.html", "hello\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", os.path.join(space.path, "key.pem"),
                        "-out", os.path.join(space.path, "cert.pem")],
                       check=True, capture_output=True, timeout=60)
        plain, secure, metrics = free_port(), free_port(), free_port()
        space.write("tolvar.yaml", f"""hosts:
  "www:{plain}": {{root: site}}
  "secure:{secure}": {{root: site}}
ssl:
  {secure}: {{key: key.pem, cert: cert.pem, protocols: [TLSv1.3], http2: true}}
keepalive_timeout: 5
metrics: 127.0.0.1:{metrics}
loglevel: info
""")
        server = space.start(["-f", "tolvar.yaml"])
        server.wait_listening(plain, secure)
        deadline = time.monotonic() + 10
        while f"Metrics on 127.0.0.1:{metrics}/metrics" not in server.log():
            if time.monotonic() > deadline:
                check("the metrics address is logged", False, server.log() + server.errors())
                return 1
            time.sleep(0.05)

        base = f"http://127.0.0.1:{plain}"
        codes = [curl("-H", "Host: www", base + "/") for _ in range(3)]
        codes += [curl("-H", "Host: www", base + "/missing") for _ in range(2)]
        codes += [curl("--http2", f"https://127.0.0.1:{secure}/") for _ in range(2)]
        check("curl's answers", codes == ["200"] * 3 + ["404"] * 2 + ["200"] * 2, codes)

        status, content_type, text = fetch(f"http://127.0.0.1:{metrics}/metrics")
        check("200 with the exposition format's type",
              status == 200 and content_type == "text/plain; version=0.0.4; charset=utf-8",
              f"{status} {content_type}")
        found = samples(text)
        expected = {
            f'tolvar_requests_total{{host="www:{plain}",code="2xx",protocol="HTTP/1.1"}}': 3,
            f'tolvar_requests_total{{host="www:{plain}",code="4xx",protocol="HTTP/1.1"}}': 2,
            f'tolvar_requests_total{{host="secure:{secure}",code="2xx",protocol="HTTP/2"}}': 2,
            "tolvar_tls_handshakes_total": 2,
            "tolvar_connections_accepted_total": 7,
        }
        for key, value in expected.items():
            check(key, found.get(key) == value, found.get(key))
        check("bytes sent are counted", found.get("tolvar_sent_bytes_total", 0) > 7 * 6,
              found.get("tolvar_sent_bytes_total"))
        check("the start time is now",
              abs(found.get("tolvar_start_time_seconds", 0) - time.time()) < 300,
              found.get("tolvar_start_time_seconds"))
        check("other paths are not the metrics",
              curl(f"http://127.0.0.1:{metrics}/") == "404")

        # A client that has not finished its head keeps nobody else waiting,
        # and is still answered once it does.
        with socket.create_connection(("127.0.0.1", metrics), timeout=10) as idle:
            idle.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
            status, _, _ = fetch(f"http://127.0.0.1:{metrics}/metrics")
            check("a scrape beside a client that is still sending its head", status == 200)
            idle.sendall(b"\r\n")
            answer = idle.recv(64)
            check("the slow client's answer once its head is complete",
                  answer.startswith(b"HTTP/1.1 200 OK"), answer)

        promtool = shutil.which("promtool")
        if promtool is None:
            print("note: promtool is not installed; the format is not checked by it")
        else:
            checked = subprocess.run([promtool, "check", "metrics"], input=text,
                                     capture_output=True, text=True, timeout=60, check=False)
            check("promtool check metrics", checked.returncode == 0,
                  checked.stdout + checked.stderr)

        prometheus = shutil.which("prometheus")
        if prometheus is None:
            print("note: prometheus is not installed; no real scrape")
        else:
            check("a real Prometheus scrapes the count curl produced",
                  scraped_count(space, prometheus, metrics, plain) == 3)

        check("nothing on standard error", server.errors() == "", server.errors())
    return 1 if failures else 0


def scraped_count(space, prometheus, metrics, plain):
    """The 2xx count of host www that Prometheus's query API returns once it
    has scraped tolvar (None when it never does within the time)."""
    web = free_port()
    config = space.write("prometheus.yml", f"""global:
  scrape_interval: 1s
scrape_configs:
  - job_name: tolvar
    static_configs:
      - targets: ["127.0.0.1:{metrics}"]
""")
    log = open(os.path.join(space.path, "prometheus.log"), "wb")
    process = subprocess.Popen(
        [prometheus, f"--config.file={config}",
         f"--storage.tsdb.path={os.path.join(space.path, 'tsdb')}",
         f"--web.listen-address=127.0.0.1:{web}"],
        stdout=log, stderr=subprocess.STDOUT, cwd=space.path)
    query = ("http://127.0.0.1:%d/api/v1/query?query=" % web +
             urllib.request.quote(f'tolvar_requests_total{{host="www:{plain}",code="2xx"}}'))
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            try:
                _, _, answer = fetch(query)
                match = re.search(r'"value":\[[0-9.]+,"([0-9.]+)"\]', answer)
                if match:
                    return float(match.group(1))
            except OSError:
                pass
            time.sleep(0.5)
        with open(os.path.join(space.path, "prometheus.log"), "rb") as out:
            print(out.read().decode("utf-8", "replace")[-2000:])
        return None
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=10)
        log.close()


if __name__ == "__main__":
    sys.exit(main())
