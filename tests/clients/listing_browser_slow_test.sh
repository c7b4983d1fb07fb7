#!/usr/bin/env bash
# Headless Chromium opens a directory listing in a frame of a page from the
# same host ("listing: true"), reads its links and follows them: to a page
# whose name holds a space and to a folder, whose own listing then shows.
# The page's script writes what it saw into the DOM; --dump-dom shows it.
# TOLVAR_CHROMIUM names another browser binary (default /usr/bin/chromium);
# without one the test reports itself skipped, with the reason.
source "$(dirname "$0")/client_support.sh"

browser=${TOLVAR_CHROMIUM:-/usr/bin/chromium}
[ -x "$browser" ] || { echo "skipped: $browser is missing (Debian package chromium not installed)"; exit "$SKIP"; }

port=$(free_port)
mkdir -p "$WORK/www/files/sub dir"
printf '<!doctype html><title>one</title><p>followed page</p>\n' >"$WORK/www/files/page one.html"
printf 'notes\n' >"$WORK/www/files/sub dir/notes.txt"
printf 'hidden\n' >"$WORK/www/files/.secret"
cat >"$WORK/www/check.html" <<'EOF'
<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>listing in a browser</title><link rel="icon" href="data:,"></head>
<body>
<p id="result">pending</p>
<iframe id="frame" src="/files/"></iframe>
<script>
const frame = document.getElementById('frame');
const result = document.getElementById('result');
const seen = [];
const links = () => [...frame.contentDocument.querySelectorAll('a')];
const follow = (text) => {
  const link = links().find((a) => a.textContent === text);
  if (!link) { seen.push('no link ' + text); result.textContent = seen.join(' ; '); return; }
  frame.src = link.href;
};
let step = 0;
frame.addEventListener('load', () => {
  const doc = frame.contentDocument;
  if (step === 0) {
    seen.push('title: ' + doc.title);
    seen.push('links: ' + links().map((a) => a.textContent).join('|'));
    step = 1;
    follow('page one.html');
  } else if (step === 1) {
    seen.push('page: ' + frame.contentWindow.location.pathname + ' says ' +
              doc.querySelector('p').textContent);
    step = 2;
    frame.src = '/files/';
  } else if (step === 2) {
    step = 3;
    follow('sub dir/');
  } else if (step === 3) {
    seen.push('folder: ' + doc.title + ' links ' + links().map((a) => a.textContent).join('|'));
    step = 4;
  }
  result.textContent = seen.join(' ; ');
});
</script>
</body>
</html>
EOF
cat >"$WORK/tolvar.yaml" <<YAML
hosts:
  "127.0.0.1:$port":
    root: www
    listing: true
ssl: {}
YAML
start_tolvar "$WORK" tolvar -f tolvar.yaml
require_listening "$WORK/tolvar.err" "$port"

dom="$WORK/dom.html"
if ! timeout -k 5 90 "$browser" --headless --no-sandbox --disable-gpu --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync --disable-quic \
  --user-data-dir="$WORK/profile" --virtual-time-budget=15000 --dump-dom \
  "http://127.0.0.1:$port/check.html" >"$dom" 2>"$WORK/chromium.err"; then
  tail -20 "$WORK/chromium.err" >&2
  fail "chromium --dump-dom did not finish"
fi
result=$(sed -n 's|.*<p id="result">\(.*\)</p>.*|\1|p' "$dom")
printf -- '--- what the page saw: %s\n' "$result"
# expect_seen NAME TEXT: TEXT is part of what the page saw.
expect_seen() { case "$result" in *"$2"*) echo "ok: $1" ;; *) fail "$1: '$2' not seen" ;; esac; }
expect_seen "the listing's title" "title: Index of /files/"
expect_seen "folders first, then files, hidden names left out" \
  "links: ../|sub dir/|page one.html ;"
expect_seen "a link to a page with a space" \
  "page: /files/page%20one.html says followed page"
expect_seen "a link to a folder shows its listing" \
  "folder: Index of /files/sub dir/ links ../|notes.txt"
if grep -q 'Requested document not found\|Intrusion try' "$WORK/tolvar.log"; then
  fail "the log shows a 404 or a 400"
fi
finish
