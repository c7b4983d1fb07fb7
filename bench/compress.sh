#!/usr/bin/env bash
# Compressed text beside nginx: tolvar with `compress: true` (each variant
# made once, then served from memory) and nginx with `gzip on;
# gzip_comp_level 6` (compressed again for every request), kept connections,
# clients that accept br and gzip. Prints requests per second for a 100 KiB
# JavaScript file from tolvar compressing, tolvar not compressing (a host
# without the key) and nginx compressing, each round's figures and the
# medians' ratios; then the bytes each server sends for a set of text
# assets (the project's own texts as HTML, JavaScript, CSS, JSON and plain
# text) and the ratio tolvar/nginx.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), DURATION
# (wrk run length, default 5s), CONNECTIONS (default 32), THREADS (wrk
# threads, default 2), ROUNDS (default 3).
set -euo pipefail

bench_name=compress
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
rounds="${ROUNDS:-3}"

require_tools wrk curl nginx python3 timeout
make_work compress

site="$work/site"
mkdir -p "$site"
# Real text: the project's sources and documents in the roles of web assets.
cat "$here"/src/*/*.cpp >"$work/sources"
head -c 102400 "$work/sources" >"$site/app.js"
cat "$here"/bench/*.py "$here"/tests/clients/*.py >"$work/scripts"
head -c 300000 "$work/scripts" >"$site/vendor.js"
{ echo '<!doctype html><html><head><title>README</title></head><body><pre>'
  sed 's/&/\&amp;/g; s/</\&lt;/g' "$here/README.md"; echo '</pre></body></html>'; } >"$site/index.html"
cp "$here/README.md" "$site/readme.txt"
python3 - "$site/style.css" "$site/data.json" <<'PY'
import json, random, sys
random.seed(7)
colors = ["#1a1a2e", "#16213e", "#0f3460", "#e94560", "#f5f5f5", "#333", "#777"]
rules = []
for i in range(1500):
    rules.append(".c%d-%s { margin: %dpx %dpx; color: %s; display: %s; }" % (
        i, random.choice(["card", "nav", "btn", "list", "item"]), random.randint(0, 24),
        random.randint(0, 24), random.choice(colors), random.choice(["block", "flex", "grid"])))
open(sys.argv[1], "w").write("\n".join(rules) + "\n")
items = [{"id": i, "name": "item %d" % i, "tags": random.sample(["a", "b", "c", "d", "e"], 3),
          "price": round(random.random() * 100, 2), "active": random.random() > 0.5}
         for i in range(2000)]
open(sys.argv[2], "w").write(json.dumps({"items": items}, indent=2))
PY
assets=(index.html app.js vendor.js style.css data.json readme.txt)
# nginx's workers run as another user.
chmod 755 "$work" "$site"
chmod 644 "$site"/*

tolvar_port="$(free_port)"
nginx_port="$(free_port)"
cat >"$work/tolvar.yaml" <<YAML
hosts:
  "compressed.test:$tolvar_port": {root: $site, compress: true}
  "plain.test:$tolvar_port": {root: $site}
ssl: {}
keepalive_timeout: 15
keepalive_requests: 1000000
loglevel: info
YAML
mkdir -p "$work/nginx"
nginx_extra_types="text/javascript js; text/css css; application/json json; text/plain txt;"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
$(nginx_http_settings)
  keepalive_requests 1000000;
  gzip on;
  gzip_comp_level 6;
  gzip_types text/javascript text/css application/json text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
  }
}
EOF
start_tolvar "$work/tolvar.log"
start_nginx
accept='Accept-Encoding: br, gzip'
for url in "http://127.0.0.1:$tolvar_port/app.js" "http://127.0.0.1:$nginx_port/app.js"; do
  for _ in $(seq 1 50); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: compressed.test' "$url" || true)" = 200 ] && break
    sleep 0.1
  done
done
# Every asset asked for until its best variant answers (at most 60 rounds a
# second apart): tolvar makes a small one at once at a fast level and a
# large one in the background, and the background then makes each at the
# best level, once; a fast variant's tag ends in "-fast".
for _ in $(seq 1 60); do
  settled=1
  for asset in "${assets[@]}"; do
    etag="$(curl -s -o /dev/null -w '%header{etag}' -H "$accept" -H 'Host: compressed.test' \
      "http://127.0.0.1:$tolvar_port/$asset")"
    [[ "$etag" == *-br\" ]] || settled=0
  done
  [ "$settled" = 1 ] && break
  sleep 1
done

for asset in "${assets[@]}"; do
  for url in "http://127.0.0.1:$tolvar_port/$asset" "http://127.0.0.1:$nginx_port/$asset"; do
    code="$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: compressed.test' "$url")"
    [ "$code" = 200 ] || { echo "$bench_name: $url answered $code" >&2; exit 1; }
  done
done

# requests/s of one wrk run: $1 the URL, $2 the Host.
measure() {
  timeout --kill-after=5 120 wrk -t "$threads" -c "$connections" -d "$duration" \
    -H "$accept" -H "Host: $2" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
declare -A results=([compressed]="" [plain]="" [nginx]="")
order=(compressed plain nginx)
for round in $(seq 1 "$rounds"); do
  line="round $round:"
  for kind in "${order[@]}"; do
    case "$kind" in
      compressed) rps="$(measure "http://127.0.0.1:$tolvar_port/app.js" compressed.test)" ;;
      plain) rps="$(measure "http://127.0.0.1:$tolvar_port/app.js" plain.test)" ;;
      nginx) rps="$(measure "http://127.0.0.1:$nginx_port/app.js" nginx.test)" ;;
    esac
    results[$kind]+="$rps "
    line+=" $kind $rps"
  done
  echo "$line"
  order=("${order[1]}" "${order[2]}" "${order[0]}")
done
read -r -a c <<<"${results[compressed]}"
read -r -a p <<<"${results[plain]}"
read -r -a n <<<"${results[nginx]}"
cm="$(median "${c[@]}")"; pm="$(median "${p[@]}")"; nm="$(median "${n[@]}")"
echo "median requests/s, 100 KiB JavaScript: tolvar compressing $cm, tolvar not compressing $pm, nginx gzip-6 $nm"
awk -v c="$cm" -v p="$pm" -v n="$nm" 'BEGIN {
  printf "tolvar compressing / nginx gzip-6: %.2f (target: at least 5)\n", c / n
  printf "tolvar compressing / tolvar not compressing: %.2f (target: at least 0.9)\n", c / p }'

echo "bytes sent to a client that accepts br and gzip:"
total_tolvar=0
total_nginx=0
for asset in "${assets[@]}"; do
  t="$(curl -s -o /dev/null -w '%{size_download} %header{content-encoding}' -H "$accept" \
    -H 'Host: compressed.test' "http://127.0.0.1:$tolvar_port/$asset")"
  g="$(curl -s -o /dev/null -w '%{size_download} %header{content-encoding}' -H "$accept" \
    "http://127.0.0.1:$nginx_port/$asset")"
  printf '  %-11s %8s bytes  tolvar %-16s nginx %s\n' "$asset" "$(stat -c %s "$site/$asset")" "$t" "$g"
  total_tolvar=$((total_tolvar + ${t%% *}))
  total_nginx=$((total_nginx + ${g%% *}))
done
awk -v t="$total_tolvar" -v n="$total_nginx" \
  'BEGIN { printf "total: tolvar %d, nginx %d, tolvar/nginx %.3f (target: at most 0.85)\n", t, n, t / n }'
grep 'Compression:' "$work/tolvar.log" | tail -1 || true
