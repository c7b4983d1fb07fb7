#!/usr/bin/env python3
"""A generated static site browsed in headless Chromium (bench/site_browser.sh runs it).

Subcommands:

  site DIR   Writes a site generator's kind of output into DIR: 50 pages, each
             an index.html in a folder of its own, nested up to three deep
             (/, /posts/p01/ ... /posts/2026/p40/ ...), linked to each other
             with relative and absolute links, some written without their
             trailing slash; one stylesheet, one script, one SVG logo and one
             PNG per page, each CSS, JS, SVG and HTML file with a .gz and (with
             the brotli tool) a .br sibling.
  run        Opens the home page on http://HOST:PORT/ in a fresh Chromium,
             follows every link of every page (breadth first, bounded by the
             page count), then loads every page a second time in the same
             browser. Checks on each page that its script ran, that the
             stylesheet applied and that both images decoded; counts, from
             the DevTools network events, the answers by status, the encoded
             ones by coding, and on the second pass the assets served from the
             browser's cache or revalidated with 304. Prints the figures and
             exits 1 when a check failed.

Chromium resolves HOST to 127.0.0.1 and no other name at all, so nothing
leaves the machine. Every wait is bounded. Standard library only.
"""

import argparse
import asyncio
import gzip
import json
import os
import shutil
import subprocess
import sys
import zlib
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_load import Browser, LOAD_TIMEOUT  # noqa: E402

PAGE_COUNT = 50
ENCODED_SUFFIXES = (".html", ".css", ".js", ".svg")


def page_paths():
    """The folder of every page: the home page, then posts at three depths."""
    paths = ["/"]
    for i in range(1, PAGE_COUNT):
        if i % 3 == 0:
            paths.append(f"/posts/{2020 + i % 7}/p{i:02d}/")
        elif i % 3 == 1:
            paths.append(f"/posts/p{i:02d}/")
        else:
            paths.append(f"/topics/t{i % 5}/p{i:02d}/")
    return paths


def relative(source, target):
    return os.path.relpath(target, source) + "/" if target != source else "./"


def png(width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")
    row = b"\0" + bytes(rgb) * width
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + b"\x08\x02\0\0\0"
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(row * height, 9)) + chunk(b"IEND", b""))


def write_site(directory):
    root = Path(directory)
    paths = page_paths()
    (root / "assets/img").mkdir(parents=True, exist_ok=True)
    rules = "".join(f".c{i} {{ margin: {i % 9}px; padding: {i % 7}px; }}\n" for i in range(3000))
    (root / "assets/site.css").write_text(
        "body { font-family: sans-serif; }\n#mark { color: rgb(1, 2, 3); }\n" + rules)
    helpers = "".join(f"function helper{i}(x) {{ return x * {i} + {i % 13}; }}\n" for i in range(1500))
    (root / "assets/app.js").write_text(
        helpers + "document.addEventListener('DOMContentLoaded', () => {\n"
        "  document.getElementById('ran').textContent = 'script ran ' + helper3(2);\n});\n")
    (root / "assets/img/logo.svg").write_text(
        "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='40'>"
        + "".join(f"<circle cx='20' cy='20' r='{r}' fill='none' stroke='#0{r % 10}0'/>" for r in range(1, 20))
        + "</svg>\n")
    for index, path in enumerate(paths):
        folder = root / path.lstrip("/")
        folder.mkdir(parents=True, exist_ok=True)
        (root / f"assets/img/p{index:02d}.png").write_bytes(png(16, 16, (index * 5 % 256, 80, 160)))
        links = []
        following = paths[(index + 1) % len(paths)]
        previous = paths[index - 1]
        links.append(relative(path, following))  # relative, with its slash
        links.append(previous.rstrip("/") or "/")  # absolute, without the slash: a 301 first
        links.append("/")
        body = "".join(f'<li><a href="{link}">{link}</a></li>\n' for link in links)
        (folder / "index.html").write_text(
            "<!doctype html>\n<html lang='en'><head><meta charset='utf-8'>"
            f"<title>page {index}</title><link rel='icon' href='data:,'>"
            "<link rel='stylesheet' href='/assets/site.css'>"
            "<script src='/assets/app.js' defer></script></head>\n<body>\n"
            f"<h1 id='mark'>page {index}</h1><p id='ran'>script did not run</p>\n"
            f"<img id='logo' src='/assets/img/logo.svg' alt=''> <img id='photo' src='/assets/img/p{index:02d}.png' alt=''>\n"
            f"<ul>\n{body}</ul>\n" + "<p>" + "filler text " * 200 + "</p>\n</body></html>\n")
    has_brotli = shutil.which("brotli") is not None
    for file in sorted(root.rglob("*")):
        if file.is_file() and file.suffix in ENCODED_SUFFIXES:
            data = file.read_bytes()
            Path(str(file) + ".gz").write_bytes(gzip.compress(data, 9, mtime=0))
            if has_brotli:
                subprocess.run(["brotli", "-k", "-f", str(file)], check=True, timeout=60)
    print(f"wrote {len(paths)} pages into {directory} (brotli siblings: {'yes' if has_brotli else 'no'})")


PAGE_CHECK = """JSON.stringify({
  ran: document.getElementById('ran') ? document.getElementById('ran').textContent : '',
  color: document.getElementById('mark') ? getComputedStyle(document.getElementById('mark')).color : '',
  images: Array.from(document.images).map(i => i.complete && i.naturalWidth > 0),
  links: Array.from(document.querySelectorAll('a')).map(a => a.href),
  path: location.pathname
})"""


def drain(browser, session, log):
    """Moves the network events of the session that arrived so far into log."""
    kept = []
    while not browser.events.empty():
        event = browser.events.get_nowait()
        if event.get("sessionId") == session and event["method"].startswith("Network."):
            log.append(event)
        elif event.get("sessionId") != session:
            kept.append(event)
    for event in kept:
        browser.events.put_nowait(event)


async def visit(browser, session, url):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + LOAD_TIMEOUT
    navigation = await browser.call("Page.navigate", {"url": url}, session=session, timeout=LOAD_TIMEOUT)
    if navigation.get("errorText"):
        raise RuntimeError(f"{url}: {navigation['errorText']}")
    events = []
    while True:
        event = await asyncio.wait_for(browser.events.get(), max(0.0, deadline - loop.time()))
        if event.get("sessionId") != session:
            continue
        if event["method"].startswith("Network."):
            events.append(event)
        if event["method"] == "Page.loadEventFired":
            break
    # Late images and the script's write: a few bounded tries.
    state = {}
    for _ in range(50):
        result = await browser.call("Runtime.evaluate", {"expression": PAGE_CHECK, "returnByValue": True},
                                    session=session)
        state = json.loads(result["result"]["value"])
        if state["ran"].startswith("script ran") and all(state["images"]):
            break
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.1)
    drain(browser, session, events)
    return state, events


def summarize(events):
    """Per request: final status, coding, from cache."""
    answers = {}
    cached = set()
    # What came over the wire: a revalidated answer shows its cached 200 in
    # responseReceived and the 304 only here.
    raw_status = {}
    for event in events:
        if event["method"] == "Network.responseReceivedExtraInfo":
            raw_status[event["params"]["requestId"]] = event["params"].get("statusCode")
    for event in events:
        params = event["params"]
        if event["method"] == "Network.responseReceived":
            response = params["response"]
            headers = {k.lower(): v for k, v in response.get("headers", {}).items()}
            answers[params["requestId"]] = {
                "url": response["url"], "status": response["status"],
                "coding": headers.get("content-encoding", ""),
                "cache": response.get("fromDiskCache") or response.get("fromMemoryCache") or False,
            }
        elif event["method"] == "Network.requestServedFromCache":
            cached.add(params["requestId"])
        elif event["method"] == "Network.requestWillBeSent" and params.get("redirectResponse"):
            redirect = params["redirectResponse"]
            answers[params["requestId"] + "-redirect-" + redirect["url"]] = {
                "url": redirect["url"], "status": redirect["status"], "coding": "", "cache": False}
    for request_id in cached:
        if request_id in answers:
            answers[request_id]["cache"] = True
    for request_id, status in raw_status.items():
        if request_id in answers and status == 304:
            answers[request_id]["status"] = 304
    return list(answers.values())


async def run(args):
    origin = f"http://{args.host}:{args.port}"
    log = open(os.devnull, "wb")
    browser = Browser(args.browser, args.host, log)
    failures = []
    figures = {"pages": 0, "statuses": {}, "codings": {}, "second_pass": {}}
    distinct = []
    try:
        await browser.start()
        target = (await browser.call("Target.createTarget", {"url": "about:blank"}))["targetId"]
        session = (await browser.call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
        await browser.call("Page.enable", session=session)
        await browser.call("Network.enable", session=session)

        queue, seen, order = [origin + "/"], set(), []
        while queue and len(order) < PAGE_COUNT * 2:
            url = queue.pop(0)
            if url in seen:
                continue
            seen.add(url)
            state, events = await visit(browser, session, url)
            order.append(origin + state["path"])
            figures["pages"] += 1
            if not state["ran"].startswith("script ran"):
                failures.append(f"{url}: the script did not run")
            if state["color"] != "rgb(1, 2, 3)":
                failures.append(f"{url}: the stylesheet did not apply ({state['color']})")
            if not state["images"] or not all(state["images"]):
                failures.append(f"{url}: an image did not decode")
            for answer in summarize(events):
                status = str(answer["status"])
                figures["statuses"][status] = figures["statuses"].get(status, 0) + 1
                if answer["status"] >= 400:
                    failures.append(f"{answer['url']}: {answer['status']}")
                if answer["coding"]:
                    figures["codings"][answer["coding"]] = figures["codings"].get(answer["coding"], 0) + 1
            for link in state["links"]:
                if link.startswith(origin) and link not in seen:
                    queue.append(link)
        distinct = sorted(set(order))
        if len(distinct) != PAGE_COUNT:
            failures.append(f"reached {len(distinct)} distinct pages by links, not {PAGE_COUNT}")

        second = figures["second_pass"]
        for url in distinct:
            _, events = await visit(browser, session, url)
            for answer in summarize(events):
                is_asset = "/assets/" in answer["url"]
                key = ("asset " if is_asset else "page ") + (
                    "from cache" if answer["cache"] else str(answer["status"]))
                second[key] = second.get(key, 0) + 1
                if is_asset and not answer["cache"] and answer["status"] != 304:
                    failures.append(f"second load: {answer['url']} answered {answer['status']} again")
    finally:
        await browser.close()
        log.close()
    print(f"browser: {browser.version}")
    print(f"navigations by following links: {figures['pages']} ({len(distinct)} distinct pages)")
    print("first pass, answers by status: " + json.dumps(figures["statuses"], sort_keys=True))
    print("first pass, encoded answers by coding: " + json.dumps(figures["codings"], sort_keys=True))
    print("second pass: " + json.dumps(figures["second_pass"], sort_keys=True))
    if not figures["codings"]:
        failures.append("no answer arrived encoded")
    for failure in failures[:20]:
        print("FAIL: " + failure)
    print("result: " + ("all checks passed" if not failures else f"{len(failures)} check(s) failed"))
    return 0 if not failures else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    site = sub.add_parser("site")
    site.add_argument("directory")
    runner = sub.add_parser("run")
    runner.add_argument("--port", type=int, required=True)
    runner.add_argument("--host", default="site.example.test")
    runner.add_argument("--browser", default="/usr/bin/chromium")
    args = parser.parse_args()
    if args.command == "site":
        write_site(args.directory)
        return 0
    return asyncio.run(asyncio.wait_for(run(args), 600))


if __name__ == "__main__":
    sys.exit(main())
