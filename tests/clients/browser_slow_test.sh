#!/usr/bin/env bash
# Headless Chromium loads a small site from tolvar: a page with a
# stylesheet, an ES module script that imports a second module, a PNG image
# and web fonts (WOFF2 and TTF) declared with @font-face. The page's own
# script writes into the DOM what worked; --dump-dom shows it. Every asset
# must load and tolvar's log must show neither a 400 (traversal alarm) nor a
# 404 for any of them. A screenshot is kept in the build directory.
# TOLVAR_CHROMIUM names another browser binary (default /usr/bin/chromium);
# without one the test reports itself skipped, with the reason.
source "$(dirname "$0")/client_support.sh"

browser=${TOLVAR_CHROMIUM:-/usr/bin/chromium}
[ -x "$browser" ] || { echo "skipped: $browser is missing (Debian package chromium not installed)"; exit "$SKIP"; }
command -v woff2_compress >/dev/null ||
  { echo "skipped: woff2_compress is missing (Debian package woff2)"; exit "$SKIP"; }
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[ -r "$font" ] || { echo "skipped: $font is missing (Debian package fonts-dejavu-core)"; exit "$SKIP"; }

port=$(free_port)
origin="127.0.0.1:$port"
site="$WORK/site"
mkdir -p "$site/css" "$site/js" "$site/img" "$site/fonts"

cat >"$site/index.html" <<'EOF'
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>tolvar in a browser</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/css/style.css">
<script type="module" src="/js/main.js"></script>
</head>
<body>
<h1 id="title">tolvar in a browser</h1>
<img id="logo" src="/img/logo.png" alt="a generated square" width="64" height="64">
<p id="woff2-sample" class="woff2">The quick brown fox (WOFF2)</p>
<p id="ttf-sample" class="ttf">jumps over the lazy dog (TTF)</p>
<ul>
<li id="module">module: not run</li>
<li id="import">import: not run</li>
<li id="stylesheet">stylesheet: not run</li>
<li id="image">image: not run</li>
<li id="woff2">font woff2: not run</li>
<li id="ttf">font ttf: not run</li>
</ul>
<p id="done">not done</p>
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

# A 64x64 PNG made here: a colour gradient, zlib-compressed scanlines.
python3 - "$site/img/logo.png" <<'EOF'
import struct, sys, zlib
width = height = 64
rows = b"".join(b"\x00" + bytes(v for x in range(width) for v in (4 * x, 4 * y, 128))
                for y in range(height))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
EOF

cp "$font" "$site/fonts/DejaVuSans.ttf"
woff2_compress "$site/fonts/DejaVuSans.ttf" >/dev/null 2>&1
[ -s "$site/fonts/DejaVuSans.woff2" ] || { echo "FAIL: woff2_compress made no font" >&2; exit 1; }

printf 'hosts:\n  "%s":\n    root: site\nssl: {}\nloglevel: debug\n' "$origin" >"$WORK/tolvar.yaml"
start_tolvar "$WORK" tolvar -f tolvar.yaml
require_listening "$WORK/tolvar.err" "$port"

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

url="http://$origin/"
if ! browser_run "$WORK/dom.html" --virtual-time-budget=15000 --dump-dom "$url"; then
  tail -20 "$WORK/chromium-1.err" >&2
  fail "chromium --dump-dom did not finish"
fi
printf -- '--- the page as the browser left it\n'
sed -n '/<ul>/,/id="done"/p' "$WORK/dom.html"

expect_contains "the page was rendered" "$WORK/dom.html" '<h1 id="title">tolvar in a browser</h1>'
expect_contains "the module script ran" "$WORK/dom.html" '<li id="module">module: ran</li>'
expect_contains "the second module was imported" "$WORK/dom.html" '<li id="import">import: ok</li>'
expect_contains "the stylesheet applied" "$WORK/dom.html" '<li id="stylesheet">stylesheet: applied</li>'
expect_contains "the image loaded" "$WORK/dom.html" '<li id="image">image: loaded 64x64</li>'
expect_contains "the WOFF2 font loaded" "$WORK/dom.html" '<li id="woff2">font woff2: loaded</li>'
expect_contains "the TTF font loaded" "$WORK/dom.html" '<li id="ttf">font ttf: loaded</li>'
expect_contains "the script finished" "$WORK/dom.html" '<p id="done">done</p>'

# The screenshot is a build artifact, not part of the sources.
shot_dir="$TOLVAR_BUILD_DIR/artifacts"
mkdir -p "$shot_dir"
rm -f "$shot_dir/browser.png"
if browser_run "$WORK/screenshot.out" --virtual-time-budget=15000 --window-size=800,600 \
  --screenshot="$shot_dir/browser.png" "$url" && [ -s "$shot_dir/browser.png" ]; then
  expect_eq "the screenshot is a PNG" '89504e47' "$(head -c 4 "$shot_dir/browser.png" | od -An -tx1 | tr -d ' \n')"
  printf 'screenshot: %s\n' "$shot_dir/browser.png"
else
  tail -20 "$WORK/chromium-2.err" >&2
  fail "chromium made no screenshot"
fi

# tolvar's side: every asset was asked for and none got 400 or 404.
log="$WORK/tolvar.log"
cp "$log" "$shot_dir/browser-tolvar.log"
for path in /index.html /css/style.css /js/main.js /js/helper.js /img/logo.png \
  /fonts/DejaVuSans.woff2 /fonts/DejaVuSans.ttf; do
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
