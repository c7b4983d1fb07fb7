#!/usr/bin/env python3
"""Page load time in headless Chromium through a delay proxy (bench/page_load.sh runs it).

Subcommands:

  site DIR   Writes the generated page into DIR: index.html with 6 stylesheets,
             10 scripts and 24 PNG images of 5 to 60 KiB (about 1 MiB in all),
             the same bytes at every run.
  run        Loads the page --loads times per case and per round-trip time
             (--rtts, in ms), the cases taking turns within each round (who
             goes first rotates). Every load starts a fresh Chromium with a new
             profile (no cache, no TLS sessions) that reaches the server
             through a new delay proxy, and reads the navigation timing's
             loadEventEnd. Prints, per round-trip time, the median of each
             case, its ratio to the case's reference (--case
             NAME,SCHEME,PORT,REFERENCE) and the connections and TLS
             handshakes per load; --out also keeps every load as JSON.

The delay proxy listens on 127.0.0.1 and forwards the bytes of each
connection to 127.0.0.1:PORT unchanged (TLS stays end to end). It adds one
round-trip time to every connection set-up and half of it to every chunk in
each direction: a chunk is delivered RTT/2 after it was read, in order, while
later chunks are already being read, so the delay does not limit throughput
and connections do not wait for each other. It does not model the slow start
of a real path's congestion window, so large answers on new connections are
cheaper here than across a real network.

Chromium is told to resolve the page's host name (--host, the name in the
certificate) to 127.0.0.1 and no other name at all, so nothing leaves the
machine. Every wait is bounded. Standard library only.
"""

import argparse
import asyncio
import fcntl
import json
import os
import random
import shutil
import signal
import statistics
import struct
import sys
import tempfile
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
from benchlib import HOST, table, tls_handshake_bytes  # noqa: E402

# ------------------------------------------------------------ the page

STYLESHEETS_KIB = [6, 8, 10, 12, 14, 16]
SCRIPTS_KIB = [6, 8, 10, 12, 14, 16, 18, 20, 24, 28]
IMAGES = 24
IMAGE_KIB_SMALLEST, IMAGE_KIB_LARGEST = 5, 60
IMAGE_WIDTH = 128
SEED = 20240611


def padded(text, size, comment_open, comment_close):
    """text cut at its last whole line that fits, then a comment up to exactly size bytes."""
    room = size - len(comment_open) - len(comment_close) - 1
    cut = text.encode()[:room]
    cut = cut[: cut.rfind(b"\n") + 1]
    filler = b"-" * (size - len(cut) - len(comment_open) - len(comment_close) - 1)
    return cut + comment_open.encode() + filler + comment_close.encode() + b"\n"


def stylesheet(rng, index, size):
    lines = []
    total = 0
    while total < size:
        colour = rng.getrandbits(24)
        line = (f".s{index}-{len(lines)} {{ margin: {rng.randrange(40)}px; "
                f"color: #{colour:06x}; border-left: {rng.randrange(1, 4)}px solid #{colour ^ 0xFFFFFF:06x}; }}\n")
        lines.append(line)
        total += len(line)
    return padded("".join(lines), size, "/*", "*/")


def script(rng, index, size):
    ending = "window.__scripts = (window.__scripts || 0) + 1;\n"
    lines = [f"var table{index} = [\n"]
    total = len(lines[0])
    while total < size:
        line = f'  "{rng.randbytes(24).hex()}",\n'
        lines.append(line)
        total += len(line)
    body = padded("".join(lines), size - len(ending) - 3, "/*", "*/")
    return body + b"];\n" + ending.encode()


def png(rng, size):
    """A PNG of noise (which deflate cannot shrink) of about size bytes."""
    row = 1 + IMAGE_WIDTH * 3
    height = max(1, (size - 80) // row)
    raw = b"".join(b"\0" + rng.randbytes(IMAGE_WIDTH * 3) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", IMAGE_WIDTH, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 1))
            + chunk(b"IEND", b"")), height


def write_site(directory):
    rng = random.Random(SEED)
    root = Path(directory)
    for sub in ("css", "js", "img"):
        (root / sub).mkdir(parents=True, exist_ok=True)
    head, images, scripts = [], [], []
    for i, kib in enumerate(STYLESHEETS_KIB):
        (root / "css" / f"style{i}.css").write_bytes(stylesheet(rng, i, kib * 1024))
        head.append(f'<link rel="stylesheet" href="/css/style{i}.css">')
    for i in range(IMAGES):
        kib = IMAGE_KIB_SMALLEST + (IMAGE_KIB_LARGEST - IMAGE_KIB_SMALLEST) * i / (IMAGES - 1)
        data, height = png(rng, int(kib * 1024))
        (root / "img" / f"picture{i}.png").write_bytes(data)
        images.append(f'<img src="/img/picture{i}.png" width="{IMAGE_WIDTH}" height="{height}" alt="picture {i}">')
    for i, kib in enumerate(SCRIPTS_KIB):
        (root / "js" / f"script{i}.js").write_bytes(script(rng, i, kib * 1024))
        scripts.append(f'<script src="/js/script{i}.js"></script>')
    paragraphs = [f"<p>Paragraph {i}: {rng.randbytes(48).hex()}</p>" for i in range(20)]
    index = "\n".join(["<!doctype html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
                       "<title>page load</title>", '<link rel="icon" href="data:,">', *head, "</head>",
                       "<body>", "<h1>page load</h1>", *paragraphs, *images, *scripts, "</body>", "</html>", ""])
    (root / "index.html").write_text(index)
    total = sum(p.stat().st_size for p in root.rglob("*") if p.is_file())
    print(f"{len(STYLESHEETS_KIB)} stylesheets, {len(SCRIPTS_KIB)} scripts, {IMAGES} images, "
          f"{total // 1024} KiB in all", file=sys.stderr)


EXPECTED = {"resources": len(STYLESHEETS_KIB) + len(SCRIPTS_KIB) + IMAGES, "images": IMAGES,
            "scripts": len(SCRIPTS_KIB), "sheets": len(STYLESHEETS_KIB)}

# What the page reports once loaded: the navigation timing and whether every
# asset arrived (a server that failed some would otherwise look fast).
PAGE_STATE = """JSON.stringify((() => {
  const nav = performance.getEntriesByType("navigation")[0];
  const resources = performance.getEntriesByType("resource");
  return {
    loadEventEnd: nav ? nav.loadEventEnd : 0,
    responseEnd: nav ? nav.responseEnd : 0,
    protocol: nav ? nav.nextHopProtocol : "",
    resources: resources.length,
    failed: resources.filter((r) => r.responseStatus !== 200).length,
    images: [...document.images].filter((i) => i.complete && i.naturalWidth > 0).length,
    scripts: window.__scripts || 0,
    sheets: document.styleSheets.length,
  };
})())"""

# ------------------------------------------------------------ the delay proxy

CHUNK = 64 * 1024
CONNECT_TIMEOUT = 5.0
# The server's first flight fits in this; past it a connection's TLS kind is not looked for.
FLIGHT_LIMIT = 64 * 1024

SERVER_HELLO, NEW_SESSION_TICKET, CERTIFICATE = 2, 4, 11
SUPPORTED_VERSIONS, PRE_SHARED_KEY = 0x002B, 0x0029
TLS12, TLS13 = 0x0303, 0x0304


def server_hello_kind(body):
    """(version, resumed or None) of a ServerHello body; resumed is known here for TLS 1.3 only."""
    version = int.from_bytes(body[0:2], "big")
    at = 2 + 32
    at += 1 + body[at]
    at += 2 + 1
    psk = False
    if at + 2 <= len(body):
        end = at + 2 + int.from_bytes(body[at : at + 2], "big")
        at += 2
        while at + 4 <= end:
            kind = int.from_bytes(body[at : at + 2], "big")
            length = int.from_bytes(body[at + 2 : at + 4], "big")
            if kind == SUPPORTED_VERSIONS and length == 2:
                version = int.from_bytes(body[at + 4 : at + 6], "big")
            elif kind == PRE_SHARED_KEY:
                psk = True
            at += 4 + length
    return version, (psk if version == TLS13 else None)


def tls_kind(flight):
    """("full" | "resumed" | None, version) from the server's first bytes of a connection.

    TLS 1.3 resumes with a pre_shared_key in the ServerHello; TLS 1.2 sends its
    Certificate only in a full handshake, and resumes by going to a session
    ticket or ChangeCipherSpec straight away. None: not known yet.
    """
    handshake, changed_cipher = tls_handshake_bytes(flight)
    version = None
    pos = 0
    while pos + 4 <= len(handshake):
        message = handshake[pos]
        length = int.from_bytes(handshake[pos + 1 : pos + 4], "big")
        if pos + 4 + length > len(handshake):
            break
        body = bytes(handshake[pos + 4 : pos + 4 + length])
        if message == SERVER_HELLO:
            version, resumed = server_hello_kind(body)
            if resumed is not None:
                return ("resumed" if resumed else "full"), version
        elif message == CERTIFICATE:
            return "full", version
        elif message == NEW_SESSION_TICKET:
            return "resumed", version
        pos += 4 + length
    if changed_cipher and version is not None:
        return "resumed", version
    return None, version


class DelayProxy:
    """One load's proxy: counts the connections it accepts and their TLS handshakes."""

    def __init__(self, target_port, rtt, tls):
        self.target_port = target_port
        self.rtt = rtt
        self.tls = tls
        self.connections = 0
        self.handshakes = {"full": 0, "resumed": 0}
        self.versions = {}
        self.failed_connects = 0
        self.tasks = set()
        self.server = None
        self.port = None

    async def start(self):
        self.server = await asyncio.start_server(self.accepted, HOST, 0, limit=CHUNK)
        self.port = self.server.sockets[0].getsockname()[1]

    async def stop(self):
        self.server.close()
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        await self.server.wait_closed()

    async def accepted(self, client_reader, client_writer):
        task = asyncio.current_task()
        self.tasks.add(task)
        try:
            await self.relay(client_reader, client_writer)
        except asyncio.CancelledError:
            # stop() ends the connections still open when the browser is gone.
            pass
        finally:
            self.tasks.discard(task)

    async def relay(self, client_reader, client_writer):
        loop = asyncio.get_running_loop()
        self.connections += 1
        # The client's SYN and the server's SYN-ACK: the client may send only
        # one round trip after it began, so whatever it sent earlier counts
        # from then.
        set_up = loop.time() + self.rtt
        upstream = loop.create_future()

        async def connect():
            await asyncio.sleep(self.rtt)
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(HOST, self.target_port, limit=CHUNK), CONNECT_TIMEOUT)
                upstream.set_result((reader, writer))
            except (OSError, asyncio.TimeoutError) as error:
                upstream.set_exception(ConnectionError(f"connect: {error}"))

        flight = bytearray()
        classified = not self.tls

        def watch(data):
            nonlocal classified
            if classified:
                return
            flight.extend(data)
            kind, version = tls_kind(flight)
            if kind is not None or len(flight) > FLIGHT_LIMIT:
                classified = True
                if kind is not None:
                    self.handshakes[kind] += 1
                    self.versions[version] = self.versions.get(version, 0) + 1

        connecting = asyncio.create_task(connect())
        to_server = asyncio.create_task(self.forward(client_reader, upstream, set_up, None))
        try:
            try:
                server_reader, server_writer = await upstream
            except ConnectionError:
                self.failed_connects += 1
                return
            to_client = asyncio.create_task(
                self.forward(server_reader, self.ready(client_writer), loop.time(), watch))
            await asyncio.gather(to_server, to_client, return_exceptions=True)
            server_writer.close()
        finally:
            for task in (connecting, to_server):
                task.cancel()
            client_writer.close()

    @staticmethod
    def ready(writer):
        future = asyncio.get_running_loop().create_future()
        future.set_result((None, writer))
        return future

    async def forward(self, reader, destination, not_before, watch):
        """Reads chunks as they come and delivers each RTT/2 after it was read (not
        before not_before + RTT/2), in order; the end of the stream the same way."""
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()

        async def deliver():
            _, writer = await destination
            while True:
                at, data = await queue.get()
                wait = at - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    if writer.can_write_eof() and not writer.is_closing():
                        writer.write_eof()
                    return
                if data is False:
                    writer.transport.abort()
                    return
                writer.write(data)
                await writer.drain()

        delivering = asyncio.create_task(deliver())
        try:
            while True:
                try:
                    data = await reader.read(CHUNK)
                except OSError:
                    # A reset travels on like the data: the other side sees it late too.
                    queue.put_nowait((max(loop.time(), not_before) + self.rtt / 2, False))
                    break
                at = max(loop.time(), not_before) + self.rtt / 2
                if not data:
                    queue.put_nowait((at, None))
                    break
                if watch is not None:
                    watch(data)
                queue.put_nowait((at, data))
            await delivering
        except (OSError, ConnectionError):
            pass
        finally:
            delivering.cancel()


# ------------------------------------------------------------ Chromium over its debugging pipe

BROWSER_START_TIMEOUT = 30.0
LOAD_TIMEOUT = 60.0
CLOSE_TIMEOUT = 10.0
PROFILE_REMOVAL_TRIES = 5
# loadEventEnd is set once the load event's handlers have returned, shortly
# after Page.loadEventFired: asked again this often at most.
STATE_TRIES, STATE_PAUSE = 100, 0.02


class Browser:
    """A headless Chromium with a fresh profile, driven through the DevTools
    protocol on its pipe (descriptors 3 and 4 of the child, messages ended by NUL)."""

    def __init__(self, binary, host, log):
        self.binary = binary
        self.host = host
        self.log = log
        self.profile = None
        self.process = None
        self.reader = None
        self.command_fd = None
        self.next_id = 0
        self.pending = {}
        self.events = asyncio.Queue()
        self.reading = None
        self.version = None

    async def start(self):
        self.profile = tempfile.mkdtemp(prefix="tolvar-page-load-profile-")
        command_read, self.command_fd = os.pipe()
        answer_read, answer_write = os.pipe()

        def descriptors_3_and_4():
            # Above 4 first, so neither copy overwrites the other's source.
            a = fcntl.fcntl(command_read, fcntl.F_DUPFD, 10)
            b = fcntl.fcntl(answer_write, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        flags = [
            "--headless", "--no-sandbox", "--remote-debugging-pipe", f"--user-data-dir={self.profile}",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-extensions", "--disable-default-apps",
            "--disable-features=HttpsUpgrades,MediaRouter,OptimizationHints,Translate",
            "--ignore-certificate-errors",
            # The page's host goes to the proxy; every other name fails, so
            # nothing leaves the machine.
            f"--host-resolver-rules=MAP {self.host} {HOST},MAP * ~NOTFOUND",
            "about:blank",
        ]
        self.process = await asyncio.create_subprocess_exec(
            self.binary, *flags, stdin=asyncio.subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            preexec_fn=descriptors_3_and_4, close_fds=False, start_new_session=True)
        os.close(command_read)
        os.close(answer_write)
        loop = asyncio.get_running_loop()
        self.reader = asyncio.StreamReader(limit=16 * 1024 * 1024)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(self.reader),
                                     os.fdopen(answer_read, "rb", buffering=0))
        self.reading = asyncio.create_task(self.read_messages())
        # The browser answers once it is up; the load's timing starts later.
        self.version = (await self.call("Browser.getVersion"))["product"]

    async def read_messages(self):
        try:
            while True:
                message = await self.reader.readuntil(b"\0")
                parsed = json.loads(message[:-1])
                if "id" in parsed and parsed["id"] in self.pending:
                    self.pending.pop(parsed["id"]).set_result(parsed)
                elif "method" in parsed:
                    self.events.put_nowait(parsed)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            for future in self.pending.values():
                if not future.done():
                    future.set_exception(ConnectionError("the browser closed its pipe"))

    async def call(self, method, params=None, session=None, timeout=BROWSER_START_TIMEOUT):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        future = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = future
        os.write(self.command_fd, json.dumps(message).encode() + b"\0")
        answer = await asyncio.wait_for(future, timeout)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]

    async def event(self, method, session, deadline):
        loop = asyncio.get_running_loop()
        while True:
            parsed = await asyncio.wait_for(self.events.get(), max(0.0, deadline - loop.time()))
            if parsed["method"] == method and parsed.get("sessionId") == session:
                return parsed

    async def load(self, url):
        """Opens url in a new tab; returns the page's state once loadEventEnd is set."""
        loop = asyncio.get_running_loop()
        target = (await self.call("Target.createTarget", {"url": "about:blank"}))["targetId"]
        session = (await self.call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
        await self.call("Page.enable", session=session)
        deadline = loop.time() + LOAD_TIMEOUT
        navigation = await self.call("Page.navigate", {"url": url}, session=session, timeout=LOAD_TIMEOUT)
        if navigation.get("errorText"):
            raise RuntimeError(f"navigation failed: {navigation['errorText']}")
        await self.event("Page.loadEventFired", session, deadline)
        state = {}
        for _ in range(STATE_TRIES):
            result = await self.call("Runtime.evaluate", {"expression": PAGE_STATE, "returnByValue": True},
                                     session=session)
            state = json.loads(result["result"]["value"])
            if state["loadEventEnd"] > 0:
                break
            await asyncio.sleep(STATE_PAUSE)
        return state

    async def close(self):
        # The browser was started in a process group of its own, so the group
        # is this browser and its helpers alone. SIGTERM ends it in a fraction
        # of the second Browser.close takes, which adds up over many loads.
        try:
            if self.process and self.process.returncode is None:
                try:
                    os.killpg(self.process.pid, signal.SIGTERM)
                    await asyncio.wait_for(self.process.wait(), CLOSE_TIMEOUT)
                except asyncio.TimeoutError:
                    os.killpg(self.process.pid, signal.SIGKILL)
                    await self.process.wait()
                except ProcessLookupError:
                    pass
        finally:
            if self.reading:
                self.reading.cancel()
            if self.command_fd is not None:
                os.close(self.command_fd)
            # A helper of the browser may still be writing the profile as it
            # ends: a few bounded tries.
            for _ in range(PROFILE_REMOVAL_TRIES):
                if not self.profile or not os.path.exists(self.profile):
                    break
                shutil.rmtree(self.profile, ignore_errors=True)
                await asyncio.sleep(0.1)


# ------------------------------------------------------------ the run


class Case:
    def __init__(self, text):
        parts = text.split(",")
        if len(parts) != 4 or parts[1] not in ("http", "https") or not parts[2].isdigit():
            raise argparse.ArgumentTypeError(f"--case wants NAME,http|https,PORT,REFERENCE, not {text!r}")
        self.name, self.scheme, port, self.reference = parts
        self.port = int(port)


async def one_load(args, case, rtt_ms):
    proxy = DelayProxy(case.port, rtt_ms / 1000.0, case.scheme == "https")
    await proxy.start()
    browser = Browser(args.browser, args.host, args.browser_log)
    result = {"case": case.name, "rtt": rtt_ms}
    started = time.monotonic()
    try:
        await browser.start()
        result["ready"] = time.monotonic() - started
        result["browser"] = browser.version
        state = await browser.load(f"{case.scheme}://{args.host}:{proxy.port}/index.html")
        result.update(state)
        problems = [f"{key} {state.get(key)} of {want}" for key, want in EXPECTED.items() if state.get(key) != want]
        if state.get("failed"):
            problems.append(f"{state['failed']} answers not 200")
        if state.get("loadEventEnd", 0) <= 0:
            problems.append("no loadEventEnd")
        if problems:
            result["error"] = ", ".join(problems)
    except (RuntimeError, ConnectionError, OSError, asyncio.TimeoutError, json.JSONDecodeError, KeyError) as error:
        result["error"] = f"{type(error).__name__}: {error}"
    finally:
        result["loaded"] = time.monotonic() - started
        await browser.close()
        await proxy.stop()
    result.update(connections=proxy.connections, full=proxy.handshakes["full"],
                  resumed=proxy.handshakes["resumed"], failed_connects=proxy.failed_connects,
                  tls_versions={hex(k): v for k, v in proxy.versions.items() if k is not None},
                  wall=time.monotonic() - started)
    return result


def median_or_none(values):
    return statistics.median(values) if values else None


def report(results, cases, rtts, loads):
    by = {}
    for r in results:
        by.setdefault((r["case"], r["rtt"]), []).append(r)
    names = {hex(TLS12): "TLSv1.2", hex(TLS13): "TLSv1.3"}
    protocols = sorted({r.get("protocol") for r in results if r.get("protocol")})
    browsers = sorted({r.get("browser") for r in results if r.get("browser")})
    print(f"page load (loadEventEnd) in headless {', '.join(browsers) or 'Chromium'}, fresh profile per load, "
          f"{loads} loads per case and round-trip time; application protocol: {', '.join(protocols) or '-'}")
    for rtt in rtts:
        print()
        print(f"round-trip time {rtt} ms")
        rows = []
        medians = {}
        for case in cases:
            good = [r for r in by.get((case.name, rtt), []) if "error" not in r]
            medians[case.name] = median_or_none([r["loadEventEnd"] for r in good])
        for case in cases:
            runs = by.get((case.name, rtt), [])
            good = [r for r in runs if "error" not in r]
            times = [r["loadEventEnd"] for r in good]
            m = medians[case.name]
            ref = medians.get(case.reference)
            handshakes = "-"
            if case.scheme == "https" and good:
                full = median_or_none([r["full"] for r in good])
                total = median_or_none([r["full"] + r["resumed"] for r in good])
                handshakes = f"{total:g} ({full:g} full)"
            seen = sorted({names.get(v, v) for r in good for v in r.get("tls_versions", {})})
            spoken = sorted({r.get("protocol") for r in good if r.get("protocol")})
            rows.append([
                case.name,
                f"{len(good)}/{len(runs)}",
                "-" if m is None else f"{m:.0f}",
                "-" if not times else f"{min(times):.0f}-{max(times):.0f}",
                "-" if m is None or not ref else f"{m / ref:.2f}",
                "-" if not good else f"{median_or_none([r['connections'] for r in good]):g}",
                handshakes,
                " ".join(seen) or "-",
                " ".join(spoken) or "-",
            ])
        table(rows, ["case", "loads ok", "median ms", "range ms", "ratio", "conns/load",
                     "handshakes/load", "TLS seen", "HTTP"])
    references = sorted({c.reference for c in cases})
    print()
    print(f"ratio: median over the median of the case's reference ({', '.join(references)}) at the same "
          "round-trip time; conns/load: connections the proxy accepted per load (median); handshakes/load: "
          "TLS handshakes seen per load (median), full ones in brackets; TLS seen: the versions the "
          "handshakes used; HTTP: the page's nextHopProtocol")
    failures = [r for r in results if "error" in r]
    for r in failures[:20]:
        print(f"failed load: {r['case']} at {r['rtt']} ms: {r['error']}")
    if len(failures) > 20:
        print(f"... and {len(failures) - 20} more failed loads")


async def run(args):
    results = []
    for rtt in args.rtts:
        for round_index in range(args.loads):
            shift = round_index % len(args.case)
            order = args.case[shift:] + args.case[:shift]
            for case in order:
                result = await one_load(args, case, rtt)
                results.append(result)
                status = result.get("error") or f"{result['loadEventEnd']:.0f} ms"
                print(f"rtt {rtt} ms, load {round_index + 1}/{args.loads}, {case.name}: {status}, "
                      f"{result['connections']} connections (browser up {result.get('ready', 0):.1f} s, "
                      f"loaded {result.get('loaded', 0):.1f} s, done {result['wall']:.1f} s)",
                      file=sys.stderr, flush=True)
    if args.out:
        Path(args.out).write_text(json.dumps(results, indent=1))
    report(results, args.case, args.rtts, args.loads)
    return 0 if all("error" not in r for r in results) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    site = sub.add_parser("site", help="write the generated page")
    site.add_argument("directory")
    runner = sub.add_parser("run", help="load the page in Chromium through the delay proxy")
    runner.add_argument("--case", type=Case, action="append", required=True,
                        help="NAME,http|https,PORT,REFERENCE (REFERENCE: the case its ratio is to)")
    runner.add_argument("--rtts", type=lambda s: [int(x) for x in s.replace(",", " ").split()],
                        default=[0, 20, 50, 100], help="round-trip times in ms")
    runner.add_argument("--loads", type=int, default=7, help="loads per case and round-trip time")
    runner.add_argument("--host", default="site.test", help="the page's host name (the certificate's)")
    runner.add_argument("--browser", default="/usr/bin/chromium")
    runner.add_argument("--browser-log", type=argparse.FileType("ab"), default=None,
                        help="file for Chromium's output (default: discarded)")
    runner.add_argument("--out", help="file for every load's figures (JSON)")
    args = parser.parse_args()
    if args.command == "site":
        write_site(args.directory)
        return 0
    if args.browser_log is None:
        args.browser_log = open(os.devnull, "ab")
    if args.loads < 1:
        parser.error("--loads must be at least 1")
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
