#!/usr/bin/env bash
# Headless Chromium loads a small site from tolvar: a page with a
# stylesheet, an ES module script that imports a second module, a PNG image
# and web fonts (WOFF2 and TTF) declared with @font-face; and, checked by a
# module script named .mjs, an SVG image, a WebP image, a PNG whose name holds
# a space (requested percent-encoded), a WebAssembly module instantiated
# while it streams in (which needs application/wasm), and a fetch of a byte
# range (206, Content-Range and exactly the slice). The page's own scripts
# write into the DOM what worked; --dump-dom shows it. Every asset must load
# and tolvar's log must show neither a 400 (traversal alarm) nor a 404 for any
# of them. A screenshot is kept in the build directory. The same page is then
# loaded over HTTP/2 from a TLS port with http2 on: the page and every asset
# must say they came over h2, as they said http/1.1 over the plain port.
# TOLVAR_CHROMIUM names another browser binary (default /usr/bin/chromium);
# without one the test reports itself skipped, with the reason.
source "$(dirname "$0")/client_support.sh"

browser=${TOLVAR_CHROMIUM:-/usr/bin/chromium}
[ -x "$browser" ] || { echo "skipped: $browser is missing (Debian package chromium not installed)"; exit "$SKIP"; }
command -v woff2_compress >/dev/null ||
  { echo "skipped: woff2_compress is missing (Debian package woff2)"; exit "$SKIP"; }
command -v cwebp >/dev/null || { echo "skipped: cwebp is missing (Debian package webp)"; exit "$SKIP"; }
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[ -r "$font" ] || { echo "skipped: $font is missing (Debian package fonts-dejavu-core)"; exit "$SKIP"; }

port=$(free_port)
origin="127.0.0.1:$port"
site="$WORK/site"
mkdir -p "$site/css" "$site/js" "$site/img" "$site/fonts" "$site/wasm" "$site/data"

cat >"$site/index.html" <<'EOF'
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>tolvar in a browser</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/css/style.css">
<script type="module" src="/js/main.js"></script>
<script type="module" src="/js/features.mjs"></script>
</head>
<body>
<h1 id="title">tolvar in a browser</h1>
<img id="logo" src="/img/logo.png" alt="a generated square" width="64" height="64">
<img id="vector" src="/img/shape.svg" alt="an SVG shape">
<img id="photo" src="/img/photo.webp" alt="a WebP picture">
<img id="spaced" src="img/my image.png" alt="a PNG whose name holds a space">
<p id="woff2-sample" class="woff2">The quick brown fox (WOFF2)</p>
<p id="ttf-sample" class="ttf">jumps over the lazy dog (TTF)</p>
<ul>
<li id="module">module: not run</li>
<li id="import">import: not run</li>
<li id="stylesheet">stylesheet: not run</li>
<li id="image">image: not run</li>
<li id="woff2">font woff2: not run</li>
<li id="ttf">font ttf: not run</li>
<li id="mjs">mjs: not run</li>
<li id="svg">svg: not run</li>
<li id="webp">webp: not run</li>
<li id="spaced-image">image with a space: not run</li>
<li id="wasm">wasm: not run</li>
<li id="range">range: not run</li>
<li id="protocol">protocol: not run</li>
</ul>
<p id="done">not done</p>
<p id="features-done">features not done</p>
</body>
</html>
EOF

cat >"$site/css/style.css" <<'EOF'
@font-face {
  font-family: "Tolvar Woff2";
  src: url("/fonts/DejaVuSans.woff2") format("woff2");
}
@font-face {
  font-family: "Tolvar Ttf";
  src: url("/fonts/DejaVuSans.ttf") format("truetype");
}
h1 { color: rgb(12, 34, 56); }
.woff2 { font-family: "Tolvar Woff2", monospace; font-size: 24px; }
.ttf { font-family: "Tolvar Ttf", monospace; font-size: 24px; }
EOF

cat >"$site/js/helper.js" <<'EOF'
export const greeting = "imported from helper.js";
EOF

cat >"$site/js/main.js" <<'EOF'
import { greeting } from "./helper.js";

const show = (id, text) => { document.getElementById(id).textContent = text; };
show("module", "module: ran");
show("import", "import: " + (greeting === "imported from helper.js" ? "ok" : "wrong"));

const title = document.getElementById("title");
show("stylesheet", "stylesheet: " +
  (getComputedStyle(title).color === "rgb(12, 34, 56)" ? "applied" : "missing"));

const imageState = (img) => img.complete && img.naturalWidth === 64 && img.naturalHeight === 64
  ? "loaded 64x64" : "failed";
const img = document.getElementById("logo");
const imageDone = img.complete ? Promise.resolve()
  : new Promise((resolve) => { img.onload = resolve; img.onerror = resolve; });

async function fontState(family) {
  try {
    const faces = await document.fonts.load('24px "' + family + '"');
    return faces.length > 0 && faces.every((face) => face.status === "loaded") &&
      document.fonts.check('24px "' + family + '"') ? "loaded" : "failed";
  } catch (error) {
    return "error " + error;
  }
}

Promise.all([imageDone, fontState("Tolvar Woff2"), fontState("Tolvar Ttf")])
  .then(([, woff2, ttf]) => {
    show("image", "image: " + imageState(img));
    show("woff2", "font woff2: " + woff2);
    show("ttf", "font ttf: " + ttf);
    show("done", "done");
  });
EOF

cat >"$site/js/features.mjs" <<'EOF'
const show = (id, text) => { document.getElementById(id).textContent = text; };
show("mjs", "mjs: ran");

const loaded = (img) => img.complete ? Promise.resolve()
  : new Promise((resolve) => { img.onload = resolve; img.onerror = resolve; });
const imageState = (img) => img.complete && img.naturalWidth > 0
  ? "loaded " + img.naturalWidth + "x" + img.naturalHeight : "failed";

async function wasmState() {
  try {
    const { instance } = await WebAssembly.instantiateStreaming(fetch("/wasm/add.wasm"));
    return "add(40, 2) = " + instance.exports.add(40, 2);
  } catch (error) {
    return "error " + error;
  }
}

async function rangeState() {
  try {
    const response = await fetch("/data/letters.txt", { headers: { Range: "bytes=5-9" } });
    return response.status + " " + response.headers.get("Content-Range") + " " +
      JSON.stringify(await response.text());
  } catch (error) {
    return "error " + error;
  }
}

const images = ["vector", "photo", "spaced"].map((id) => document.getElementById(id));
Promise.all([wasmState(), rangeState(), ...images.map(loaded)]).then(([wasm, range]) => {
  show("svg", "svg: " + imageState(images[0]));
  show("webp", "webp: " + imageState(images[1]));
  show("spaced-image", "image with a space: " + imageState(images[2]));
  show("wasm", "wasm: " + wasm);
  show("range", "range: " + range);
  // Every entry so far: the page itself and each asset it has loaded.
  const entries = [...performance.getEntriesByType("navigation"),
    ...performance.getEntriesByType("resource")];
  show("protocol", "protocol: " + [...new Set(entries.map((e) => e.nextHopProtocol))].sort().join(" "));
  show("features-done", "features done");
});
EOF

# PNGs made here: colour gradients, zlib-compressed scanlines. The 48x32 one
# is the source of the WebP image.
python3 - "$site/img/logo.png" 64 64 "$site/img/my image.png" 32 16 "$WORK/photo.png" 48 32 <<'EOF'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def write_png(path, width, height):
    rows = b"".join(b"\x00" + bytes(v for x in range(width) for v in (4 * x, 4 * y, 128))
                    for y in range(height))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    open(path, "wb").write(png)
arguments = sys.argv[1:]
for i in range(0, len(arguments), 3):
    write_png(arguments[i], int(arguments[i + 1]), int(arguments[i + 2]))
EOF
cwebp -quiet -lossless "$WORK/photo.png" -o "$site/img/photo.webp"
[ -s "$site/img/photo.webp" ] || { echo "FAIL: cwebp made no image" >&2; exit 1; }

cat >"$site/img/shape.svg" <<'EOF'
<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30" viewBox="0 0 40 30">
  <rect x="2" y="2" width="36" height="26" fill="rgb(12, 34, 56)"/>
</svg>
EOF

# The smallest useful WebAssembly module: it exports add(i32, i32) -> i32.
#   header: magic "\0asm", version 1
#   type section (1): one type, (i32, i32) -> i32
#   function section (3): one function of type 0
#   export section (7): "add", a function, index 0
#   code section (10): one body of 7 bytes, no locals: local.get 0,
#     local.get 1, i32.add, end
printf '\x00asm\x01\x00\x00\x00''\x01\x07\x01\x60\x02\x7f\x7f\x01\x7f''\x03\x02\x01\x00' >"$site/wasm/add.wasm"
printf '\x07\x07\x01\x03add\x00\x00''\x0a\x09\x01\x07\x00\x20\x00\x20\x01\x6a\x0b' >>"$site/wasm/add.wasm"

printf '0123456789abcdefghij' >"$site/data/letters.txt"

cp "$font" "$site/fonts/DejaVuSans.ttf"
woff2_compress "$site/fonts/DejaVuSans.ttf" >/dev/null 2>&1
[ -s "$site/fonts/DejaVuSans.woff2" ] || { echo "FAIL: woff2_compress made no font" >&2; exit 1; }

tls_port=$(free_port)
(cd "$WORK" && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout tls.key -out tls.crt 2>/dev/null)
cat >"$WORK/tolvar.yaml" <<EOF
hosts:
  "$origin":
    root: site
  "127.0.0.1:$tls_port":
    root: site
ssl:
  $tls_port:
    key: tls.key
    cert: tls.crt
    protocols: [TLSv1.2, TLSv1.3]
    http2: true
loglevel: debug
EOF
start_tolvar "$WORK" tolvar -f tolvar.yaml
require_listening "$WORK/tolvar.err" "$port" "$tls_port"

# browser OUTPUT ARGS...: one bounded Chromium run with a fresh profile.
run=0
browser_run() {
  local output=$1
  shift
  run=$((run + 1))
  timeout -k 5 90 "$browser" --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --disable-quic \
    --user-data-dir="$WORK/profile-$run" "$@" >"$output" 2>"$WORK/chromium-$run.err"
}

# check_page URL PROTOCOL ARGS...: the page loaded from URL works in every
# part and came, with all its assets, over PROTOCOL.
check_page() {
  local url=$1 protocol=$2 dom="$WORK/dom-${2//\//-}.html"
  shift 2
  if ! browser_run "$dom" --virtual-time-budget=15000 "$@" --dump-dom "$url"; then
    tail -20 "$WORK/chromium-$run.err" >&2
    fail "chromium --dump-dom did not finish for $url"
    return
  fi
  printf -- '--- the page from %s as the browser left it\n' "$url"
  sed -n '/<ul>/,/id="features-done"/p' "$dom"
  check_dom "$dom"
  expect_contains "the page and its assets came over $protocol" "$dom" \
    "<li id=\"protocol\">protocol: $protocol</li>"
}

check_dom() {
  expect_contains "the page was rendered" "$1" '<h1 id="title">tolvar in a browser</h1>'
  expect_contains "the module script ran" "$1" '<li id="module">module: ran</li>'
  expect_contains "the second module was imported" "$1" '<li id="import">import: ok</li>'
  expect_contains "the stylesheet applied" "$1" '<li id="stylesheet">stylesheet: applied</li>'
  expect_contains "the image loaded" "$1" '<li id="image">image: loaded 64x64</li>'
  expect_contains "the WOFF2 font loaded" "$1" '<li id="woff2">font woff2: loaded</li>'
  expect_contains "the TTF font loaded" "$1" '<li id="ttf">font ttf: loaded</li>'
  expect_contains "the script finished" "$1" '<p id="done">done</p>'
  expect_contains "the .mjs module ran" "$1" '<li id="mjs">mjs: ran</li>'
  expect_contains "the SVG image rendered" "$1" '<li id="svg">svg: loaded 40x30</li>'
  expect_contains "the WebP image rendered" "$1" '<li id="webp">webp: loaded 48x32</li>'
  expect_contains "the image whose name holds a space rendered" "$1" \
    '<li id="spaced-image">image with a space: loaded 32x16</li>'
  expect_contains "the wasm module was instantiated while streaming" "$1" \
    '<li id="wasm">wasm: add(40, 2) = 42</li>'
  expect_contains "the range fetch got exactly its slice" "$1" \
    '<li id="range">range: 206 bytes 5-9/20 "56789"</li>'
  expect_contains "the .mjs module finished" "$1" '<p id="features-done">features done</p>'
}

url="http://$origin/"
check_page "$url" http/1.1
check_page "https://127.0.0.1:$tls_port/" h2 --ignore-certificate-errors

# The screenshot is a build artifact, not part of the sources.
shot_dir="$TOLVAR_BUILD_DIR/artifacts"
mkdir -p "$shot_dir"
rm -f "$shot_dir/browser.png"
if browser_run "$WORK/screenshot.out" --virtual-time-budget=15000 --window-size=800,600 \
  --screenshot="$shot_dir/browser.png" "$url" && [ -s "$shot_dir/browser.png" ]; then
  expect_eq "the screenshot is a PNG" '89504e47' "$(head -c 4 "$shot_dir/browser.png" | od -An -tx1 | tr -d ' \n')"
  printf 'screenshot: %s\n' "$shot_dir/browser.png"
else
  tail -20 "$WORK/chromium-$run.err" >&2
  fail "chromium made no screenshot"
fi

# tolvar's side: every asset was asked for and none got 400 or 404.
log="$WORK/tolvar.log"
cp "$log" "$shot_dir/browser-tolvar.log"
for path in /index.html /css/style.css /js/main.js /js/helper.js /img/logo.png \
  /fonts/DejaVuSans.woff2 /fonts/DejaVuSans.ttf /js/features.mjs /img/shape.svg /img/photo.webp \
  "/img/my image.png" /wasm/add.wasm /data/letters.txt; do
  expect_contains "requested $path" "$log" "GET-Request: $path"
done
expect_absent "no 400 (traversal alarm)" "$log" "Intrusion try detected"
expect_absent "no 404" "$log" "Requested document not found"
expect_eq "no errors from tolvar" "" "$(cat "$WORK/tolvar.err")"
if [ "$FAILURES" -ne 0 ]; then
  printf -- '--- tolvar log (requests)\n' >&2
  grep -E 'GET-Request|warning' "$log" >&2 || true
fi

finish
