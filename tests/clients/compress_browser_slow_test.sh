#!/usr/bin/env bash
# Headless Chromium loads a text-heavy page from tolvar with compress: true:
# an HTML page, a stylesheet, a script and a JSON document the script
# fetches, each a few tens of KiB of generated text. The script, run once the
# page has loaded, writes into the DOM what it found: the stylesheet's first
# and last rules applied, the page's row count and last element, a sum over
# the script's own table and its last statement, the JSON's items; then, for
# each of the four, the Content-Encoding, length and FNV-1a hash of the bytes
# a fetch without cache gets, and the encoded and decoded body sizes of the
# page's own load (resource timing). The test compares them with what it
# computes from the files: every document must arrive decoded to its exact
# bytes, and encoded (fewer bytes on the wire than decoded). Over HTTPS,
# HTTP/2 and HTTP/1.1, Chromium offers br, zstd and gzip at equal weight and
# tolvar must choose br; over plain HTTP to a host name (plain.test, which
# Chromium is told is 127.0.0.1) Chromium offers gzip and deflate only, so
# tolvar must send gzip (to 127.0.0.1 itself, a trustworthy origin, it offers
# br as over HTTPS). TOLVAR_CHROMIUM names another browser
# binary (default /usr/bin/chromium); without one the test reports itself
# skipped, with the reason.
source "$(dirname "$0")/client_support.sh"

browser=${TOLVAR_CHROMIUM:-/usr/bin/chromium}
[ -x "$browser" ] || { echo "skipped: $browser is missing (Debian package chromium not installed)"; exit "$SKIP"; }
command -v openssl >/dev/null || { echo "skipped: openssl is not installed"; exit "$SKIP"; }

site="$WORK/site"
mkdir -p "$site/css" "$site/js" "$site/data"

# The script's last statements: once the page has loaded, what it found goes
# into <pre id="report">, one "name: value" a line.
cat >"$WORK/checks.js" <<'JS'
const DOCUMENTS = [["page", "/index.html"], ["stylesheet", "/css/site.css"], ["script", "/js/app.js"],
  ["json", "/data/items.json"]];

function fnv1a(bytes) {
  let hash = 0x811c9dc5;
  for (const byte of bytes) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
  return hash.toString(16).padStart(8, "0");
}

async function checks() {
  const out = [];
  const color = (id) => getComputedStyle(document.getElementById(id)).color;
  out.push("rows: " + document.querySelectorAll("#rows > li.row").length);
  out.push("first rule: " + color("first-styled"));
  out.push("last rule: " + color("last-styled"));
  out.push("last element: " + document.getElementById("last-styled").textContent);
  out.push("script sum: " + TABLE.reduce((sum, n) => sum + n, 0));
  out.push("script end: " + (SCRIPT_END ? "reached" : "not reached"));
  const parsed = await (await fetch("/data/items.json")).json();
  out.push(`json: ${parsed.items.length} items, id sum ${parsed.items.reduce((sum, item) => sum + item.id, 0)}`);
  for (const [name, path] of DOCUMENTS) {
    const again = await fetch(path, { cache: "no-store" });
    const bytes = new Uint8Array(await again.arrayBuffer());
    out.push(`${name} bytes: ${bytes.length} ${fnv1a(bytes)}`);
    out.push(`${name} coding: ${again.headers.get("content-encoding") || "none"}`);
  }
  // The page's own load: the first entry of each document.
  const entries = [...performance.getEntriesByType("navigation"), ...performance.getEntriesByType("resource")];
  for (const [name, path] of DOCUMENTS) {
    const entry = entries.find((e) => new URL(e.name).pathname === path);
    if (!entry) {
      out.push(`${name} timing: missing`);
      continue;
    }
    out.push(`${name} timing: decoded ${entry.decodedBodySize}`);
    const smaller = entry.encodedBodySize > 0 && entry.encodedBodySize < entry.decodedBodySize;
    out.push(`${name} wire: ${smaller ? "smaller" : "not smaller"} (${entry.encodedBodySize} of ${entry.decodedBodySize})`);
    out.push(`${name} protocol: ${entry.nextHopProtocol}`);
  }
  return out;
}

window.addEventListener("load", () => {
  checks().catch((error) => ["error: " + error]).then((out) => {
    document.getElementById("report").textContent = out.join("\n");
  });
});
// A script cut short before this line reports an error (or does not run at all).
const SCRIPT_END = true;
JS

# The documents, and in expected.txt the lines the page must report for
# them whatever the protocol. Words and numbers come from a seeded generator:
# the same bytes at every run, text that compresses as markup and code do
# rather than runs of one byte.
python3 - "$site" "$WORK/checks.js" "$WORK/expected.txt" <<'PY'
import json, random, sys
from pathlib import Path

site, checks, expected_path = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
rng = random.Random(20240611)
words = ("value item list index count state config event handler result data node element target source "
         "user account session token request response error status message queue buffer cache store entry "
         "render update create remove insert fetch load save parse format build resolve").split()
palette = ["#1a1a2e", "#16213e", "#0f3460", "#e94560", "#f5f5f5", "#333333", "#2563eb", "#16a34a"]
ROWS = 400

def phrase(fewest, most):
    return " ".join(rng.choice(words) for _ in range(rng.randint(fewest, most)))

# The stylesheet: its first and its last rule each give an element a colour of its own.
rules = ["#first-styled { color: rgb(12, 34, 56); }"]
for i in range(600):
    rules.append(f".{rng.choice(words)}-{rng.choice(words)}-{i} {{ margin: {rng.randrange(0, 40, 2)}px; "
                 f"color: {rng.choice(palette)}; border: {rng.randrange(1, 4)}px solid {rng.choice(palette)}; }}")
rules.append("#last-styled { color: rgb(65, 43, 21); }")
(site / "css/site.css").write_text("\n".join(rules) + "\n")

# The script: a table whose sum it reports, functions defined and never
# called, then the checks.
table = [rng.randrange(100000) for _ in range(2000)]
lines = ["const TABLE = ["]
lines += ["  " + ", ".join(str(n) for n in table[i:i + 12]) + "," for i in range(0, len(table), 12)]
lines.append("];")
for i in range(80):
    a, b = rng.choice(words), rng.choice(words)
    lines.append(f"function {a}{b.capitalize()}{i}({a}, options) {{\n"
                 f"  // {phrase(4, 10)}\n"
                 f"  const {b}List = ({a} && {a}.{rng.choice(words)}) || [];\n"
                 f"  if (options && options.{rng.choice(words)} === \"{rng.choice(words)}\") {{\n"
                 f"    return {b}List.filter((entry) => entry.{rng.choice(words)} > {rng.randrange(100)});\n"
                 f"  }}\n  return {b}List.map((entry) => entry.{rng.choice(words)});\n}}")
lines.append(checks.read_text())
(site / "js/app.js").write_text("\n".join(lines))

items = [{"id": i, "name": phrase(2, 4), "tags": rng.sample(words, 3), "price": round(rng.random() * 100, 2),
          "active": rng.random() > 0.5} for i in range(250)]
(site / "data/items.json").write_text(json.dumps({"items": items}, indent=1) + "\n")

rows = "\n".join(f'<li class="row row-{i % 7}">Row {i}: {phrase(4, 12)}</li>' for i in range(ROWS))
(site / "index.html").write_text(f"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>compressed text in a browser</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/css/site.css">
</head>
<body>
<h1 id="first-styled">compressed text in a browser</h1>
<pre id="report">not run</pre>
<ul id="rows">
{rows}
</ul>
<p id="last-styled">the last element</p>
<script src="/js/app.js"></script>
</body>
</html>
""")

def fnv1a(data):
    value = 0x811C9DC5
    for byte in data:
        value = ((value ^ byte) * 0x01000193) & 0xFFFFFFFF
    return f"{value:08x}"

expected = [f"rows: {ROWS}", "first rule: rgb(12, 34, 56)", "last rule: rgb(65, 43, 21)",
            "last element: the last element", f"script sum: {sum(table)}", "script end: reached",
            f"json: {len(items)} items, id sum {sum(item['id'] for item in items)}"]
for name, path in (("page", "index.html"), ("stylesheet", "css/site.css"), ("script", "js/app.js"),
                   ("json", "data/items.json")):
    data = (site / path).read_bytes()
    expected.append(f"{name} bytes: {len(data)} {fnv1a(data)}")
    expected.append(f"{name} timing: decoded {len(data)}")
expected_path.write_text("\n".join(expected) + "\n")
PY
for f in index.html css/site.css js/app.js data/items.json; do
  printf 'document %s: %d bytes\n' "$f" "$(stat -c %s "$site/$f")"
done

port=$(free_port)
h2_port=$(free_port)
h1_port=$(free_port)
(cd "$WORK" && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout tls.key -out tls.crt 2>/dev/null)
cat >"$WORK/tolvar.yaml" <<EOF
hosts:
  "plain.test:$port":
    root: site
    compress: true
  "127.0.0.1:$h2_port":
    root: site
    compress: true
  "127.0.0.1:$h1_port":
    root: site
    compress: true
ssl:
  $h2_port:
    key: tls.key
    cert: tls.crt
    protocols: [TLSv1.2, TLSv1.3]
    http2: true
  $h1_port:
    key: tls.key
    cert: tls.crt
    protocols: [TLSv1.2, TLSv1.3]
EOF
start_tolvar "$WORK" tolvar -f tolvar.yaml
require_listening "$WORK/tolvar.err" "$port" "$h2_port" "$h1_port"

# check_load NAME URL PROTOCOL CODING ARGS...: a bounded Chromium run with a
# fresh profile loads URL; the page must report every expected line, and
# each document must have come over PROTOCOL in CODING, fewer bytes on the
# wire than decoded.
check_load() {
  local name=$1 url=$2 protocol=$3 coding=$4 dom="$WORK/dom-$1.html" report="$WORK/report-$1.txt" document
  shift 4
  if ! timeout -k 5 90 "$browser" --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --disable-quic \
    --user-data-dir="$WORK/profile-$name" --virtual-time-budget=15000 "$@" --dump-dom "$url" \
    >"$dom" 2>"$WORK/chromium-$name.err"; then
    tail -20 "$WORK/chromium-$name.err" >&2
    fail "$name: chromium --dump-dom did not finish"
    return
  fi
  perl -0 -ne 'print $1 if m{<pre id="report">(.*?)</pre>}s' "$dom" >"$report"
  printf -- '--- %s: what the page reported\n' "$name"
  cat "$report"
  echo
  while IFS= read -r line; do
    if grep -qxF -- "$line" "$report"; then echo "ok: $name: $line"; else fail "$name: '$line' not reported"; fi
  done <"$WORK/expected.txt"
  for document in page stylesheet script json; do
    expect_contains "$name: the $document came encoded" "$report" "$document wire: smaller ("
    expect_contains "$name: the $document came in $coding" "$report" "$document coding: $coding"
    expect_contains "$name: the $document came over $protocol" "$report" "$document protocol: $protocol"
  done
}

check_load h2 "https://127.0.0.1:$h2_port/index.html" h2 br --ignore-certificate-errors
check_load https-h1 "https://127.0.0.1:$h1_port/index.html" http/1.1 br --ignore-certificate-errors
check_load plain "http://plain.test:$port/index.html" http/1.1 gzip \
  --host-resolver-rules="MAP plain.test 127.0.0.1,MAP * ~NOTFOUND"

expect_eq "no errors from tolvar" "" "$(cat "$WORK/tolvar.err")"
finish
