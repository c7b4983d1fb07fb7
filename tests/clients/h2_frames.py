"""A bare HTTP/2 client for tests: it sends the frames it is told to, right
or wrong, and reports what the server sent back. Framing is done here (nine
bytes of header per frame); header blocks are coded with the hpack module
(Debian's python3-hpack)."""

import os
import socket
import ssl
import struct
import sys
import time

try:
    import hpack
except ImportError:  # a Python of its own beside Debian's modules
    sys.path.append("/usr/lib/python3/dist-packages")
    import hpack

MAGIC = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0x0, 0x1, 0x2, 0x3
STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL = 0x5, 0x6, 0x7, 0x8
COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 0x9, 0xB
INITIAL_WINDOW_SIZE = 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def rst_stream(stream, code):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def hpack_integer(value, prefix_bits, flags):
    """An HPACK integer with a prefix of `prefix_bits` after `flags`."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([flags | value])
    out = [flags | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal_indexed_name_new(name, value):
    """A literal field with incremental indexing and a new name, no Huffman."""
    return (hpack_integer(0, 6, 0x40) + hpack_integer(len(name), 7, 0) + name
            + hpack_integer(len(value), 7, 0) + value)


class Events:
    """What the server sent: statuses, bodies and ends per stream, resets,
    the GOAWAY, pings acknowledged, whether the connection closed."""

    def __init__(self):
        self.status = {}
        self.fields = {}  # the answer's header fields per stream, by name
        self.body = {}
        self.ended = set()
        self.resets = {}
        self.goaway = None  # (last stream id, error code)
        self.ping_acks = 0
        self.closed = False
        self.frames = 0


class Client:
    def __init__(self, port, server_name, alpn=("h2",)):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(list(alpn))
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = context.wrap_socket(raw, server_hostname=server_name)
        self.authority = f"{server_name}:{port}"
        self.buffer = b""
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.events = Events()

    def protocol(self):
        return self.sock.selected_alpn_protocol()

    def close(self):
        self.sock.close()

    def send(self, *frames):
        try:
            self.sock.sendall(b"".join(frames))
            return True
        except OSError:
            return False

    def preface(self, *pairs):
        self.send(MAGIC + settings(*pairs))

    def block(self, path, method="GET", extra=()):
        return self.encoder.encode([(":method", method), (":scheme", "https"),
                                    (":authority", self.authority), (":path", path), *extra],
                                   huffman=False)

    def request(self, stream, path, method="GET", extra=()):
        return frame(HEADERS, END_STREAM | END_HEADERS, stream, self.block(path, method, extra))

    def _read(self, until):
        """Reads one frame (or None at the end) waiting at most until `until`."""
        while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
            left = until - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except (ssl.SSLError, OSError):
                chunk = b""
            if not chunk:
                self.events.closed = True
                return None
            self.buffer += chunk
        length = int.from_bytes(self.buffer[:3], "big")
        kind, flags = self.buffer[3], self.buffer[4]
        stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
        payload = self.buffer[9:9 + length]
        self.buffer = self.buffer[9 + length:]
        return kind, flags, stream, payload

    def _take(self, kind, flags, stream, payload):
        ev = self.events
        ev.frames += 1
        if kind == HEADERS:
            fields = dict(self.decoder.decode(payload, raw=False))
            ev.status[stream] = int(fields[":status"])
            ev.fields[stream] = fields
        elif kind == DATA:
            ev.body[stream] = ev.body.get(stream, b"") + payload
        elif kind == RST_STREAM:
            ev.resets[stream] = int.from_bytes(payload[:4], "big")
        elif kind == GOAWAY:
            ev.goaway = (int.from_bytes(payload[:4], "big") & 0x7FFFFFFF, int.from_bytes(payload[4:8], "big"))
        elif kind == PING and flags & ACK:
            ev.ping_acks += 1
        elif kind == SETTINGS and not flags & ACK:
            self.send(frame(SETTINGS, ACK, 0))
        if kind in (HEADERS, DATA) and flags & END_STREAM:
            ev.ended.add(stream)

    def run(self, done, limit=10.0):
        """Reads until done(events) holds, the connection ends or `limit`
        seconds pass; returns the events."""
        until = time.monotonic() + limit
        while not done(self.events) and not self.events.closed:
            got = self._read(until)
            if got is None:
                if time.monotonic() >= until:
                    break
                continue
            self._take(*got)
        return self.events

    def run_to_end(self, limit=10.0):
        return self.run(lambda ev: False, limit)


def cpu_seconds(pid):
    """User and system time of process `pid` so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
