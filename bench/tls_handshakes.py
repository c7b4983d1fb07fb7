#!/usr/bin/env python3
"""Counts full and resumed TLS 1.2 handshakes of a client run.

Usage: tls_handshakes.py TARGET_PORT SECONDS -- COMMAND...

Starts a relay on a free loopback port that forwards every connection to
127.0.0.1:TARGET_PORT, runs COMMAND with "{port}" replaced by the relay's
port (for instance a short wrk run), stops it after SECONDS at the latest, and
prints one line:

    connections=N full=F resumed=R unknown=U cipher=NAME version=TLSv1.2

The relay reads the server's first flight: before ChangeCipherSpec, TLS 1.2
sends its handshake in the clear, and only a full handshake carries a
Certificate message; a resumed one (session ticket or session id) goes from
ServerHello straight to ChangeCipherSpec. The cipher suite and version come
from the ServerHello. Loopback only; standard library only.
"""

import asyncio
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import tls_handshake_bytes  # noqa: E402

SERVER_HELLO = 2
CERTIFICATE = 11
SUPPORTED_VERSIONS = 0x002B

# The suites either server may pick for an RSA key; others print in hex.
SUITE_NAMES = {
    0xCCA8: "ECDHE-RSA-CHACHA20-POLY1305",
    0xC02F: "ECDHE-RSA-AES128-GCM-SHA256",
    0xC030: "ECDHE-RSA-AES256-GCM-SHA384",
    0x009E: "DHE-RSA-AES128-GCM-SHA256",
    0x009F: "DHE-RSA-AES256-GCM-SHA384",
    0xC027: "ECDHE-RSA-AES128-SHA256",
    0xC013: "ECDHE-RSA-AES128-SHA",
    0xC014: "ECDHE-RSA-AES256-SHA",
    0x009C: "AES128-GCM-SHA256",
    0x1301: "TLS_AES_128_GCM_SHA256",
    0x1302: "TLS_AES_256_GCM_SHA384",
    0x1303: "TLS_CHACHA20_POLY1305_SHA256",
}
VERSION_NAMES = {0x0301: "TLSv1", 0x0302: "TLSv1.1", 0x0303: "TLSv1.2", 0x0304: "TLSv1.3"}

# The first flight of a server is a few KiB; give up classifying after this.
FLIGHT_LIMIT = 64 * 1024


def parse_server_hello(body):
    """Returns (version, suite) of a ServerHello body."""
    version = int.from_bytes(body[0:2], "big")
    at = 2 + 32
    at += 1 + body[at]
    suite = int.from_bytes(body[at : at + 2], "big")
    at += 2 + 1
    if at + 2 <= len(body):
        end = at + 2 + int.from_bytes(body[at : at + 2], "big")
        at += 2
        while at + 4 <= end:
            kind = int.from_bytes(body[at : at + 2], "big")
            length = int.from_bytes(body[at + 2 : at + 4], "big")
            if kind == SUPPORTED_VERSIONS and length == 2:
                version = int.from_bytes(body[at + 4 : at + 6], "big")
            at += 4 + length
    return version, suite


def classify(flight):
    """Returns ("full" | "resumed" | None, version, suite) for the server's first bytes.

    None means the flight is not complete enough (or not TLS 1.2) to tell.
    """
    version = suite = None
    handshake, reached_change_cipher_spec = tls_handshake_bytes(flight)
    seen_certificate = False
    pos = 0
    while pos + 4 <= len(handshake):
        message = handshake[pos]
        length = int.from_bytes(handshake[pos + 1 : pos + 4], "big")
        if pos + 4 + length > len(handshake):
            break
        body = bytes(handshake[pos + 4 : pos + 4 + length])
        if message == SERVER_HELLO:
            version, suite = parse_server_hello(body)
        elif message == CERTIFICATE:
            seen_certificate = True
        pos += 4 + length
    if version != 0x0303:
        return None, version, suite
    if seen_certificate:
        return "full", version, suite
    # Without a Certificate the flight must have reached ChangeCipherSpec.
    return ("resumed" if reached_change_cipher_spec else None), version, suite


class Counts:
    def __init__(self):
        self.connections = 0
        self.kinds = {"full": 0, "resumed": 0, None: 0}
        self.suites = {}
        self.versions = {}


async def pipe(reader, writer, watch=None):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if watch is not None:
                watch(data)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def relay(counts, target_port, client_reader, client_writer):
    counts.connections += 1
    try:
        server_reader, server_writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", target_port), 5
        )
    except (OSError, asyncio.TimeoutError):
        client_writer.close()
        counts.kinds[None] += 1
        return
    flight = bytearray()
    done = False

    def watch(data):
        nonlocal done
        if done:
            return
        flight.extend(data)
        kind, version, suite = classify(flight)
        if kind is not None or len(flight) > FLIGHT_LIMIT:
            done = True
            counts.kinds[kind] += 1
            counts.suites[suite] = counts.suites.get(suite, 0) + 1
            counts.versions[version] = counts.versions.get(version, 0) + 1

    await asyncio.gather(
        pipe(client_reader, server_writer), pipe(server_reader, client_writer, watch)
    )
    if not done:
        counts.kinds[None] += 1


def most_common(table, names):
    if not table:
        return "none"
    key = max(table, key=table.get)
    if key is None:
        return "none"
    return names.get(key, f"0x{key:04X}")


async def main(target_port, seconds, command):
    counts = Counts()
    server = await asyncio.start_server(
        lambda r, w: relay(counts, target_port, r, w), "127.0.0.1", 0
    )
    port = server.sockets[0].getsockname()[1]
    command = [part.replace("{port}", str(port)) for part in command]
    process = await asyncio.create_subprocess_exec(
        *command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        await asyncio.wait_for(process.wait(), seconds)
    except asyncio.TimeoutError:
        process.kill()
        await process.wait()
    server.close()
    # Connections still open at the end are counted as they stand.
    await asyncio.sleep(0.2)
    print(
        f"connections={counts.connections} full={counts.kinds['full']} "
        f"resumed={counts.kinds['resumed']} unknown={counts.kinds[None]} "
        f"cipher={most_common(counts.suites, SUITE_NAMES)} "
        f"version={most_common(counts.versions, VERSION_NAMES)}"
    )


if __name__ == "__main__":
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit(__doc__.split("\n\n")[1])
    asyncio.run(main(int(sys.argv[1]), float(sys.argv[2]), sys.argv[4:]))
