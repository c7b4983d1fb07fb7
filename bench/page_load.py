#!/usr/bin/env python3
"""Page load time in headless Chromium through a delay proxy (bench/page_load.sh runs it).

Subcommands:

  site DIR   Writes the generated page into DIR, the same bytes at every run.
             --page assets (the default): index.html with 6 stylesheets, 10
             scripts and 24 PNG images of 5 to 60 KiB (about 1 MiB in all).
             --page text: about 2 MiB of compressible text, a 320 KiB
             index.html with 4 stylesheets (448 KiB) and 6 scripts (1232
             KiB), generated from vocabularies of words and identifiers so
             that it compresses about as much as real markup and code does
             (gzip -6: about 3.6 times for the page and the scripts, 5 to
             6 times for the stylesheets).
  run        Loads the page --loads times per case and per round-trip time
             (--rtts, in ms), the cases taking turns within each round (who
             goes first rotates). Every load starts a fresh Chromium with a new
             profile (no cache, no TLS sessions) that reaches the server
             through a new delay proxy, and reads the navigation timing's
             loadEventEnd. Prints, per round-trip time, the median of each
             case, its ratio to the case's reference (--case
             NAME,SCHEME,PORT,REFERENCE), when the page's last answer ended,
             the connections and TLS handshakes per load and the bytes the
             proxy passed each way; --out also keeps every load as JSON.
             --page names the page the servers serve (what every load is
             checked for: each asset arrived and, on the text page, each
             document to its end); --rate limits the link (below).

The delay proxy listens on 127.0.0.1 and forwards the bytes of each
connection to 127.0.0.1:PORT unchanged (TLS stays end to end). It adds one
round-trip time to every connection set-up and half of it to every chunk in
each direction: a chunk is delivered RTT/2 after it was read, in order, while
later chunks are already being read, so the delay does not limit throughput
and connections do not wait for each other. It does not model the slow start
of a real path's congestion window, so large answers on new connections are
cheaper here than across a real network.

--rate BYTES (default 0: not limited) models the user's link as well: one
token bucket per direction, shared by every connection of a load as a
browser's connections share one link, lets bytes through no faster than
BYTES per second (beyond a burst of 16 KiB after the link was idle). Each
connection passes its bytes in slices of 4 KiB; a slice waits for its turn
on the link (the slices of all connections in the order they came), holds
it size/BYTES seconds, and is delivered RTT/2 after it has gone through. A
connection reads its next slice only once the last one went through, and
the proxy's socket to the server is given a small receive buffer, so a
server that sends faster than the link is held back by TCP's flow control
(as behind a real bottleneck) and the bytes waiting in the proxy stay
bounded. The bytes counted each way are those the proxy passed, TLS
records included. The proxy runs in this process beside Chromium: on a
machine short of processor time it wakes late and the link passes less than
BYTES per second (a late slice catches up at most the bucket's 16 KiB), so
limited runs want an otherwise idle machine.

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
import socket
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


# ------------------------------------------------------------ the text page
# About 2 MiB of text that compresses as real sites do: prose drawn from a
# vocabulary of common English words (common ones more often), markup with a
# design system's repeated class names, stylesheets of component rules and
# scripts of small functions over a vocabulary of identifiers. Each document
# ends with what proves it arrived whole: the page an element with id
# page-end, stylesheet i a rule giving that element --end-i, each script (one
# function around it, so a cut script does not run) a count in
# window.__scripts.

TEXT_PAGE_KIB = 320
TEXT_STYLESHEETS_KIB = [24, 48, 96, 280]
TEXT_SCRIPTS_KIB = [32, 64, 96, 160, 320, 560]

WORDS = """the of and to in is it you that he was for on are with as his they be at one have this from or had
by word but what some we can out other were all there when up use your how said an each she which do their
time if will way about many then them write would like so these her long make thing see him two has look
more day could go come did number sound no most people my over know water than call first who may down side
been now find any new work part take get place made live where after back little only round man year came show
every good me give our under name very through just form sentence great think say help low line differ turn
cause much mean before move right boy old too same tell does set three want air well also play small end put
home read hand port large spell add even land here must big high such follow act why ask men change went light
kind off need house picture try us again animal point mother world near build self earth father head stand own
page should country found answer school grow study still learn plant cover food sun four between state keep eye
never last let thought city tree cross farm hard start might story saw far sea draw left late run while press
close night real life few north open seem together next white children begin got walk example ease paper group
always music those both mark often letter until mile river car feet care second book carry took science eat room
friend began idea fish mountain stop once base hear horse cut sure watch color face wood main enough plain girl
usual young ready above ever red list though feel talk bird soon body dog family direct pose leave song measure
door product black short numeral class wind question happen complete ship area half rock order fire south problem
piece told knew pass since top whole king space heard best hour better true during hundred five remember step
early hold west ground interest reach fast verb sing listen six table travel less morning ten simple several vowel
toward war lay against pattern slow center love person money serve appear road map rain rule govern pull cold
notice voice unit power town fine certain fly fall lead cry dark machine note wait plan figure star box noun field
rest correct able pound done beauty drive stood contain front teach week final gave green quick develop ocean warm
free minute strong special mind behind clear tail produce fact street inch multiply nothing course stay wheel full
force blue object decide surface deep moon island foot system busy test record boat common gold possible plane
stead dry wonder laugh thousand ago ran check game shape equate miss brought heat snow tire bring yes distant fill
east paint language among""".split()

# Words of identifiers and class names (none a reserved word of JavaScript).
CODE_WORDS = """value item list index count state config options event handler result data node element target
source user account session token request response error status message queue buffer cache store entry key map
render update create remove insert fetch load save parse format build resolve reject emit listen dispatch
subscribe notify validate filter sort group merge split join apply bind call wrap init start stop reset child
parent root tree path route view model component context provider layout panel button input field label form
menu header footer title content text style theme color size width height offset position scroll visible hidden
active selected enabled disabled pending ready loaded current next previous first last total max min""".split()

PALETTE = ["#1a1a2e", "#16213e", "#0f3460", "#e94560", "#f5f5f5", "#333333", "#777777", "#ffffff", "#000000",
           "#2563eb", "#1d4ed8", "#dbeafe", "#16a34a", "#dcfce7", "#dc2626", "#fee2e2", "#f59e0b", "#fef3c7",
           "#6b7280", "#e5e7eb", "#f9fafb", "#111827", "#374151", "#9ca3af"]


def common_word(rng):
    """A word of WORDS by rank, rank r about as likely as 1/r (Zipf): common words repeat."""
    return WORDS[int(len(WORDS) ** rng.random()) - 1]


def sentence(rng, fewest=6, most=18):
    words = [common_word(rng) for _ in range(rng.randint(fewest, most))]
    return " ".join([words[0].capitalize(), *words[1:]]) + rng.choice(".....?!")


def identifier(rng, fewest=1, most=3):
    words = [rng.choice(CODE_WORDS) for _ in range(rng.randint(fewest, most))]
    return words[0] + "".join(w.capitalize() for w in words[1:])


def class_name(rng):
    name = rng.choice(CODE_WORDS)
    if rng.random() < 0.6:
        name += "__" + rng.choice(CODE_WORDS)
    if rng.random() < 0.3:
        name += "--" + rng.choice(["primary", "secondary", "muted", "large", "small", "active", "compact"])
    return name


def css_declaration(rng):
    kind = rng.randrange(12)
    if kind == 0:
        return f"display: {rng.choice(['block', 'flex', 'grid', 'inline-block', 'none', 'inline-flex'])};"
    if kind == 1:
        return f"margin: {rng.randrange(0, 48, 4)}px {rng.choice(['0', 'auto', f'{rng.randrange(0, 32, 2)}px'])};"
    if kind == 2:
        return f"padding: {rng.randrange(0, 32, 2)}px {rng.randrange(0, 48, 4)}px;"
    if kind == 3:
        return f"color: {rng.choice(PALETTE)};"
    if kind == 4:
        return f"background-color: {rng.choice(PALETTE)};"
    if kind == 5:
        return f"border: {rng.randrange(1, 4)}px solid {rng.choice(PALETTE)};"
    if kind == 6:
        return f"font-size: {rng.choice(['0.75rem', '0.875rem', '1rem', '1.125rem', '1.25rem', '1.5rem', '2rem'])};"
    if kind == 7:
        return f"line-height: {rng.choice(['1', '1.25', '1.4', '1.5', '1.75'])};"
    if kind == 8:
        return f"border-radius: {rng.choice([2, 4, 6, 8, 12, 9999])}px;"
    if kind == 9:
        return (f"transition: {rng.choice(['color', 'opacity', 'transform', 'background-color'])} "
                f"{rng.choice([100, 150, 200, 300])}ms ease-in-out;")
    if kind == 10:
        y, blur, alpha = rng.randrange(1, 8), rng.randrange(2, 24), rng.randrange(5, 30)
        return f"box-shadow: 0 {y}px {blur}px rgba(0, 0, 0, 0.{alpha:02d});"
    if rng.random() < 0.5:
        return f"align-items: {rng.choice(['center', 'flex-start', 'flex-end', 'stretch'])};"
    return f"justify-content: {rng.choice(['center', 'flex-start', 'flex-end', 'space-between'])};"


def text_stylesheet(rng, index, size):
    parts = [f"/* {sentence(rng)} */\n"]
    total = len(parts[0])
    while total < size:
        selectors = ", ".join("." + class_name(rng) + rng.choice(["", "", ":hover", " > a", "::before"])
                              for _ in range(rng.randint(1, 3)))
        body = "".join(f"  {css_declaration(rng)}\n" for _ in range(rng.randint(2, 7)))
        rule = f"{selectors} {{\n{body}}}\n"
        if rng.random() < 0.08:
            rule = f"@media (max-width: {rng.choice([480, 640, 768, 1024, 1280])}px) {{\n{rule}}}\n"
        elif rng.random() < 0.05:
            rule = f"\n/* {sentence(rng)} */\n" + rule
        parts.append(rule)
        total += len(rule)
    parts.append(f"#page-end {{ --end-{index}: 1; }}\n")
    return "".join(parts).encode()


class Names:
    """Identifiers new within one function (a second const of a name is an error)."""

    def __init__(self, rng):
        self.rng = rng
        self.taken = set()

    def new(self, fewest=1, most=2):
        name = identifier(self.rng, fewest, most)
        while name in self.taken:
            name += str(len(self.taken))
        self.taken.add(name)
        return name


def js_statements(rng, names, known, depth):
    """A few statements of a function body over the names known, indented by depth."""
    pad = "  " * depth
    kind = rng.randrange(9 if depth < 4 else 5)
    a = rng.choice(known)
    prop = identifier(rng, 1, 2)
    if kind == 0:
        name = names.new()
        known.append(name)
        fallback = rng.choice(["null", "[]", "{}", str(rng.randrange(100)), repr(rng.choice(CODE_WORDS))])
        return f"{pad}const {name} = {a}.{prop} || {fallback};\n"
    if kind == 1:
        function, argument = identifier(rng, 2, 3), rng.choice(known)
        number = f"{rng.choice(CODE_WORDS)}: {rng.randrange(1000)}"
        text = f'{rng.choice(CODE_WORDS)}: "{rng.choice(CODE_WORDS)}"'
        return f"{pad}{a}.{prop} = {function}({argument}, {{ {number}, {text} }});\n"
    if kind == 2:
        return f"{pad}// {sentence(rng, 4, 12)}\n"
    if kind == 3:
        return f"{pad}if (!{a}) {{\n{pad}  throw new Error(\"{sentence(rng, 3, 8)}\");\n{pad}}}\n"
    if kind == 4:
        receiver, method = rng.choice(known), rng.choice(["push", "emit", "set", "add", "dispatch"])
        return f"{pad}{receiver}.{method}({a}.{prop}, {rng.randrange(64)});\n"
    inner = [*known]
    # A name new to the function, before the block's body: forEach's parameter
    # (in the other blocks, one more name their statements use).
    each = names.new()
    inner.append(each)
    body = "".join(js_statements(rng, names, inner, depth + 1) for _ in range(rng.randint(1, 3)))
    if kind == 5:
        operator = rng.choice(["===", "!==", ">", "<="])
        operand = rng.choice(["null", "0", repr(rng.choice(CODE_WORDS))])
        return f"{pad}if ({a}.{prop} {operator} {operand}) {{\n{body}{pad}}}\n"
    if kind == 6:
        i = names.new(1, 1) + "Index"
        names.taken.add(i)
        return (f"{pad}for (let {i} = 0; {i} < {a}.length; {i} += 1) {{\n"
                f"{pad}  {rng.choice(known)}.push({a}[{i}]);\n{body}{pad}}}\n")
    if kind == 7:
        return (f"{pad}try {{\n{body}{pad}}} catch (caught) {{\n"
                f"{pad}  console.warn(\"{sentence(rng, 3, 8)}\", caught);\n{pad}}}\n")
    return f"{pad}{a}.forEach(({each}) => {{\n{body}{pad}}});\n"


def text_script(rng, size):
    ending = "  window.__scripts = (window.__scripts || 0) + 1;\n})();\n"
    parts = [f"/* {sentence(rng)}\n * {sentence(rng)}\n */\n(function () {{\n  \"use strict\";\n"]
    total = len(parts[0]) + len(ending)
    functions = 0
    while total < size:
        names = Names(rng)
        params = [names.new() for _ in range(rng.randint(1, 3))]
        known = list(params)
        body = "".join(js_statements(rng, names, known, 2) for _ in range(rng.randint(3, 9)))
        result = f"    return {rng.choice(known)};\n"
        function = (f"  /** {sentence(rng, 4, 12)} */\n"
                    f"  function {identifier(rng, 2, 3)}{functions}({', '.join(params)}) {{\n{body}{result}  }}\n\n")
        functions += 1
        parts.append(function)
        total += len(function)
    parts.append(ending)
    return "".join(parts).encode()


def html_block(rng):
    kind = rng.randrange(6)
    if kind <= 1:
        return f'<p class="{class_name(rng)}">{" ".join(sentence(rng) for _ in range(rng.randint(2, 6)))}</p>\n'
    if kind == 2:
        items = "".join(f'  <li class="{class_name(rng)}"><a href="/docs/{rng.choice(WORDS)}-{rng.choice(WORDS)}.html" '
                        f'class="link link--{rng.choice(["muted", "primary"])}">{sentence(rng, 2, 6)}</a></li>\n'
                        for _ in range(rng.randint(3, 10)))
        return f'<ul class="{class_name(rng)}">\n{items}</ul>\n'
    if kind == 3:
        def cell():
            return f"<td>{rng.choice([rng.randrange(10000), common_word(rng), f'{rng.random() * 100:.2f}'])}</td>"
        rows = "".join("  <tr>" + "".join(cell() for _ in range(5)) + "</tr>\n" for _ in range(rng.randint(3, 12)))
        head = "".join(f"<th>{common_word(rng).capitalize()}</th>" for _ in range(5))
        return f'<table class="data-table">\n  <tr>{head}</tr>\n{rows}</table>\n'
    if kind == 4:
        names = Names(rng)
        known = [names.new()]
        code = "".join(js_statements(rng, names, known, 0) for _ in range(rng.randint(2, 6)))
        code = code.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        return f'<pre class="code"><code>{code}</code></pre>\n'
    return (f'<div class="card card--{rng.choice(["primary", "muted", "compact"])}">\n'
            f'  <h3 class="card__title">{sentence(rng, 2, 5)}</h3>\n'
            f'  <p class="card__text">{sentence(rng)}</p>\n'
            f'  <a class="button button--{rng.choice(["primary", "secondary"])}" href="#{rng.choice(WORDS)}">'
            f'{common_word(rng).capitalize()}</a>\n</div>\n')


def text_index(rng, size, head, scripts):
    nav = "".join(f'  <a class="nav__link" href="/docs/{w}.html">{w.capitalize()}</a>\n'
                  for w in (rng.choice(WORDS) for _ in range(40)))
    start = "\n".join(["<!doctype html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
                       "<title>text page</title>", '<link rel="icon" href="data:,">', *head, "</head>",
                       "<body>", f'<header class="site-header">\n<nav class="nav">\n{nav}</nav>\n</header>',
                       '<main class="content">', ""])
    end = "\n".join(["</main>", '<footer class="site-footer"><p id="page-end">end of the page</p></footer>',
                     *scripts, "</body>", "</html>", ""])
    parts = [start]
    total = len(start) + len(end)
    section = 0
    while total < size:
        blocks = "".join(html_block(rng) for _ in range(rng.randint(3, 8)))
        part = (f'<section id="section-{section}" class="doc-section">\n'
                f'<h2>{sentence(rng, 3, 8)}</h2>\n{blocks}</section>\n')
        section += 1
        parts.append(part)
        total += len(part)
    parts.append(end)
    return "".join(parts).encode()


def write_text_site(directory):
    rng = random.Random(SEED)
    root = Path(directory)
    for sub in ("css", "js"):
        (root / sub).mkdir(parents=True, exist_ok=True)
    head, scripts = [], []
    for i, kib in enumerate(TEXT_STYLESHEETS_KIB):
        (root / "css" / f"style{i}.css").write_bytes(text_stylesheet(rng, i, kib * 1024))
        head.append(f'<link rel="stylesheet" href="/css/style{i}.css">')
    for i, kib in enumerate(TEXT_SCRIPTS_KIB):
        (root / "js" / f"script{i}.js").write_bytes(text_script(rng, kib * 1024))
        scripts.append(f'<script src="/js/script{i}.js"></script>')
    (root / "index.html").write_bytes(text_index(rng, TEXT_PAGE_KIB * 1024, head, scripts))
    total = sum(p.stat().st_size for p in root.rglob("*") if p.is_file())
    print(f"a {TEXT_PAGE_KIB} KiB page, {len(TEXT_STYLESHEETS_KIB)} stylesheets, {len(TEXT_SCRIPTS_KIB)} scripts, "
          f"{total // 1024} KiB in all", file=sys.stderr)


# What a load of each page must show: every asset arrived (a server that
# failed some would otherwise look fast).
EXPECTED = {
    "assets": {"resources": len(STYLESHEETS_KIB) + len(SCRIPTS_KIB) + IMAGES, "images": IMAGES,
               "scripts": len(SCRIPTS_KIB), "sheets": len(STYLESHEETS_KIB)},
    "text": {"resources": len(TEXT_STYLESHEETS_KIB) + len(TEXT_SCRIPTS_KIB), "images": 0,
             "scripts": len(TEXT_SCRIPTS_KIB), "sheets": len(TEXT_STYLESHEETS_KIB), "ended": True,
             "sheetEnds": len(TEXT_STYLESHEETS_KIB)},
}
WRITERS = {"assets": write_site, "text": write_text_site}

# What the page reports once loaded: the navigation timing and whether every
# asset arrived (a server that failed some would otherwise look fast).
PAGE_STATE = """JSON.stringify((() => {
  const nav = performance.getEntriesByType("navigation")[0];
  const resources = performance.getEntriesByType("resource");
  return {
    loadEventEnd: nav ? nav.loadEventEnd : 0,
    responseEnd: nav ? nav.responseEnd : 0,
    lastResponseEnd: Math.max(nav ? nav.responseEnd : 0, ...resources.map((r) => r.responseEnd)),
    protocol: nav ? nav.nextHopProtocol : "",
    resources: resources.length,
    failed: resources.filter((r) => r.responseStatus !== 200).length,
    images: [...document.images].filter((i) => i.complete && i.naturalWidth > 0).length,
    scripts: window.__scripts || 0,
    sheets: document.styleSheets.length,
    ended: document.getElementById("page-end") !== null,
    sheetEnds: (() => {
      const end = document.getElementById("page-end");
      if (!end) return 0;
      const style = getComputedStyle(end);
      let found = 0;
      for (let i = 0; i < 64; i++) found += style.getPropertyValue("--end-" + i).trim() === "1" ? 1 : 0;
      return found;
    })(),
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


# A limited link passes bytes in slices of at most this many (at 500,000
# bytes/s one takes 8 ms), so the connections sharing it take turns finely.
SLICE = 4096
# What the proxy's socket to the server may hold while a limited link is
# busy: the server is held back by TCP's flow control, as behind a real
# link's bottleneck, rather than filling the proxy's buffers.
UPSTREAM_BUFFER = 64 * 1024


# The depth of a limited link's token bucket: a sender that wakes up late
# catches up this much, so the time the event loop takes to wake it is not
# lost to the link.
BUCKET = 4 * SLICE


class Link:
    """One direction of the user's link, shared by every connection of a load.

    A token bucket filled at rate bytes per second, BUCKET deep, kept in its
    virtual-scheduling form: the time the link is next free. A slice of n
    bytes waits until then (and until not_before), then holds the link n/rate
    seconds; slices take turns in the order they came, whatever their
    connection. A link left idle starts again from up to BUCKET bytes' time
    ago.
    """

    def __init__(self, rate):
        self.rate = rate
        self.free_at = 0.0

    async def send(self, size, not_before):
        """Waits until the slice of size bytes has gone through; returns that time."""
        loop = asyncio.get_running_loop()
        start = max(loop.time() - BUCKET / self.rate, not_before, self.free_at)
        self.free_at = start + size / self.rate
        done = self.free_at
        wait = done - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)
        return done


class DelayProxy:
    """One load's proxy: counts the connections it accepts, their TLS handshakes
    and the bytes each way; rate (bytes per second, 0: unlimited) limits each
    direction of the link all its connections share."""

    def __init__(self, target_port, rtt, tls, rate=0):
        self.target_port = target_port
        self.rtt = rtt
        self.tls = tls
        self.rate = rate
        self.links = {"up": Link(rate), "down": Link(rate)} if rate > 0 else None
        self.bytes = {"up": 0, "down": 0}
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
                reader, writer = await asyncio.wait_for(self.open_upstream(), CONNECT_TIMEOUT)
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
        to_server = asyncio.create_task(self.forward(client_reader, upstream, set_up, None, "up"))
        try:
            try:
                server_reader, server_writer = await upstream
            except ConnectionError:
                self.failed_connects += 1
                return
            to_client = asyncio.create_task(
                self.forward(server_reader, self.ready(client_writer), loop.time(), watch, "down"))
            await asyncio.gather(to_server, to_client, return_exceptions=True)
            server_writer.close()
        finally:
            for task in (connecting, to_server):
                task.cancel()
            client_writer.close()

    async def open_upstream(self):
        if not self.links:
            return await asyncio.open_connection(HOST, self.target_port, limit=CHUNK)
        # Set before connecting, so that the window the proxy offers the server stays small.
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, UPSTREAM_BUFFER)
            sock.setblocking(False)
            await asyncio.get_running_loop().sock_connect(sock, (HOST, self.target_port))
        except BaseException:
            sock.close()
            raise
        return await asyncio.open_connection(sock=sock, limit=SLICE)

    @staticmethod
    def ready(writer):
        future = asyncio.get_running_loop().create_future()
        future.set_result((None, writer))
        return future

    async def forward(self, reader, destination, not_before, watch, direction):
        """Reads chunks as they come and delivers each RTT/2 after it was read (not
        before not_before + RTT/2), in order; the end of the stream the same way.
        With a limited link a chunk is a slice, read once the one before has
        gone through the link, and delivered RTT/2 after that."""
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()
        link = self.links[direction] if self.links else None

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
                    data = await reader.read(SLICE if link else CHUNK)
                except OSError:
                    # A reset travels on like the data: the other side sees it late too.
                    queue.put_nowait((max(loop.time(), not_before) + self.rtt / 2, False))
                    break
                if not data:
                    queue.put_nowait((max(loop.time(), not_before) + self.rtt / 2, None))
                    break
                self.bytes[direction] += len(data)
                if watch is not None:
                    watch(data)
                sent = await link.send(len(data), not_before) if link else max(loop.time(), not_before)
                queue.put_nowait((sent + self.rtt / 2, data))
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
    proxy = DelayProxy(case.port, rtt_ms / 1000.0, case.scheme == "https", args.rate)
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
        problems = [f"{key} {state.get(key)} of {want}" for key, want in EXPECTED[args.page].items()
                    if state.get(key) != want]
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
                  bytes_up=proxy.bytes["up"], bytes_down=proxy.bytes["down"],
                  tls_versions={hex(k): v for k, v in proxy.versions.items() if k is not None},
                  wall=time.monotonic() - started)
    return result


def median_or_none(values):
    return statistics.median(values) if values else None


def link_text(rate):
    if not rate:
        return "link not limited"
    return f"link limited to {rate} bytes/s ({rate * 8 / 1e6:g} Mbit/s) each way"


def report(results, cases, rtts, loads, rate):
    by = {}
    for r in results:
        by.setdefault((r["case"], r["rtt"]), []).append(r)
    names = {hex(TLS12): "TLSv1.2", hex(TLS13): "TLSv1.3"}
    protocols = sorted({r.get("protocol") for r in results if r.get("protocol")})
    browsers = sorted({r.get("browser") for r in results if r.get("browser")})
    print(f"page load (loadEventEnd) in headless {', '.join(browsers) or 'Chromium'}, fresh profile per load, "
          f"{loads} loads per case and round-trip time; application protocol: {', '.join(protocols) or '-'}; "
          f"{link_text(rate)}")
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
                "-" if not good else f"{median_or_none([r.get('lastResponseEnd', 0) for r in good]):.0f}",
                "-" if not good else f"{median_or_none([r['connections'] for r in good]):g}",
                handshakes,
                " ".join(seen) or "-",
                " ".join(spoken) or "-",
                "-" if not good else f"{median_or_none([r['bytes_down'] for r in good]):.0f}",
                "-" if not good else f"{median_or_none([r['bytes_up'] for r in good]):.0f}",
            ])
        table(rows, ["case", "loads ok", "median ms", "range ms", "ratio", "last byte ms", "conns/load",
                     "handshakes/load", "TLS seen", "HTTP", "bytes down", "bytes up"])
    references = sorted({c.reference for c in cases})
    print()
    print(f"ratio: median over the median of the case's reference ({', '.join(references)}) at the same "
          "round-trip time; last byte ms: when the page's last answer ended (the greatest responseEnd), "
          "median; conns/load: connections the proxy accepted per load (median); handshakes/load: "
          "TLS handshakes seen per load (median), full ones in brackets; TLS seen: the versions the "
          "handshakes used; HTTP: the page's nextHopProtocol; bytes down, bytes up: what the proxy passed "
          "to the browser and to the server per load (median), TLS records and all")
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
    report(results, args.case, args.rtts, args.loads, args.rate)
    return 0 if all("error" not in r for r in results) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    site = sub.add_parser("site", help="write the generated page")
    site.add_argument("directory")
    site.add_argument("--page", choices=sorted(WRITERS), default="assets", help="which page (default assets)")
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
    runner.add_argument("--page", choices=sorted(EXPECTED), default="assets",
                        help="which page the servers serve, for the checks of each load (default assets)")
    runner.add_argument("--rate", type=int, default=0,
                        help="bytes per second of each direction of the link a load's connections share "
                             "(default 0: not limited)")
    args = parser.parse_args()
    if args.command == "site":
        WRITERS[args.page](args.directory)
        return 0
    if args.rate < 0:
        parser.error("--rate must be 0 (not limited) or more")
    if args.browser_log is None:
        args.browser_log = open(os.devnull, "ab")
    if args.loads < 1:
        parser.error("--loads must be at least 1")
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
