#!/usr/bin/env bash
# A generated 50-page static site served by tolvar with index_pages, header
# rules and precompressed siblings, browsed in headless Chromium by following
# its links, then loaded a second time: every link must work, every page's
# script, stylesheet and images must arrive decoded, encoded answers must
# arrive where siblings exist and, on the second load, every asset must come
# from the browser's cache or a 304 (bench/site_browser.py does the browsing).
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), BROWSER
# (default /usr/bin/chromium).
set -euo pipefail

bench_name=site_browser
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
browser="${BROWSER:-/usr/bin/chromium}"
require_tools python3 curl timeout
[ -x "$browser" ] || { echo "$bench_name: no browser at $browser (Debian package chromium)" >&2; exit 1; }
make_work site

port="$(free_port)"
host=site.example.test
python3 "$here/bench/site_browser.py" site "$work/site"
cat >"$work/tolvar.yaml" <<YAML
hosts:
  $host:$port:
    root: $work/site
    index_pages: true
    precompressed: true
    headers:
      - match: "/assets/*"
        set:
          Cache-Control: "max-age=31536000, immutable"
      - match: "*.html"
        set:
          Cache-Control: "no-cache"
ssl: {}
loglevel: info
YAML
start_tolvar "$work/tolvar.log"
for _ in $(seq 1 50); do
  [ "$(curl -s --max-time 2 -o /dev/null -w '%{http_code}' -H "Host: $host:$port" \
    "http://127.0.0.1:$port/")" = 200 ] && break
  sleep 0.1
done
status=0
timeout --kill-after=10 600 python3 "$here/bench/site_browser.py" run --port "$port" --host "$host" \
  --browser "$browser" || status=$?
# A connection the browser opened ahead and closed unused is logged as an
# empty request ("Requested document not found: " and the root).
echo "server warnings: $(grep -c '\[warning\]' "$work/tolvar.log" || true)"
grep '\[warning\]' "$work/tolvar.log" | head -5 || true
exit "$status"
