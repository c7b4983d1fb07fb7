#!/usr/bin/env bash
# How long a text-heavy page takes to load in a browser over a slow link,
# from tolvar compressing (`compress: true`) and from nginx compressing
# (`gzip on; gzip_comp_level 6`), measured by bench/page_load.py (Python 3,
# standard library only): headless Chromium, a fresh profile for every load,
# reaches the server through a proxy on loopback that adds the round-trip
# time (RTT ms) and limits the link all the load's connections share to
# RATE bytes per second each way; the figure is the navigation timing's
# loadEventEnd.
#
# The page (made at every run, the same bytes each time): about 2 MiB of
# generated text that compresses as real markup and code do, a 320 KiB
# index.html, 4 stylesheets and 6 scripts (page_load.py site --page text).
# Each load must get every asset whole: the page's last element, the last
# rule of each stylesheet and the last statement of each script are checked.
#
# Cases, all over TLS (TLS 1.2 and 1.3, one RSA 2048 key and self-signed
# certificate for HOST, made with openssl at every run), each server with
# keep-alive:
#   tolvar-h2     HTTP/2, compress: true (Chromium asks for br, zstd and
#                 gzip over HTTPS, so tolvar sends br)
#   nginx-h2      HTTP/2, gzip on; gzip_comp_level 6; gzip_types for the
#                 page's types (nginx sends gzip, made again for every
#                 request); the reference of the HTTP/2 cases
#   tolvar-h1     HTTP/1.1, compress: true
#   nginx-h1      HTTP/1.1, gzip as nginx-h2; the reference of tolvar-h1
# and, only when CASES names it, tolvar-h2-identity: HTTP/2 without
# compress, which shows what compression is worth on this link.
# The same protocol on both sides of each ratio keeps the comparison about
# compression: both servers speak the same HTTP version over the same TLS
# with the same certificate, and nothing else in their configurations is
# tuned.
#
# Both servers are measured warm: tolvar makes the variant of a document of
# up to 256 KiB at its first request at a fast level, and that of a larger
# one in the background at the best level, answering it uncompressed
# meanwhile (a tolvar that replaces the fast variants by best ones later
# tags them apart). Before any load, every asset is asked for from each
# compressing tolvar port with Chromium's Accept-Encoding until its best br
# variant answers (bounded tries), and once from each nginx port (which
# reads the files into the page cache). The report gives per case the median
# loadEventEnd, its ratio to nginx's, when the page's last answer ended, the
# bytes the proxy passed each way per load (TLS records and all), then the
# encoded size of every asset from each server. The proxy shares the
# processors with Chromium and the servers: run it on an otherwise idle
# machine, or the link passes less than RATE and the load times scatter.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar),
# TOLVAR_CHROMIUM (default /usr/bin/chromium), RATE (bytes per second,
# default 500000: 4 Mbit/s), RTTS (round-trip times in ms, default 50),
# LOADS (loads per case, default 5), QUICK=1 (LOADS=3: about a minute),
# CASES (any of tolvar-h2 nginx-h2 tolvar-h1 nginx-h1 tolvar-h2-identity;
# default the first four), HOST (default site.test).
set -euo pipefail

bench_name=text_page_load
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
browser="${TOLVAR_CHROMIUM:-/usr/bin/chromium}"
host="${HOST:-site.test}"
rate="${RATE:-500000}"
rtts="${RTTS:-50}"
if [ "${QUICK:-0}" = 1 ]; then loads="${LOADS:-3}"; else loads="${LOADS:-5}"; fi
all_cases=(tolvar-h2 nginx-h2 tolvar-h1 nginx-h1 tolvar-h2-identity)
read -r -a cases <<<"${CASES:-${all_cases[*]:0:4}}"

require_tools nginx curl python3 openssl timeout
require_cases "${all_cases[@]}"
[ -x "$browser" ] || { echo "$bench_name: no browser at $browser (make deps-bench installs chromium)" >&2; exit 1; }
[[ "$loads" =~ ^[1-9][0-9]*$ ]] || { echo "$bench_name: LOADS must be a positive number, not '$loads'" >&2; exit 1; }
[[ "$rate" =~ ^[0-9]+$ ]] || { echo "$bench_name: RATE must be a number of bytes per second, not '$rate'" >&2; exit 1; }

make_work text-page-load

# The page, readable by nginx's unprivileged workers.
root="$work/www"
python3 "$here/bench/page_load.py" site --page text "$root"
chmod 755 "$work"
find "$root" -type d -exec chmod 755 {} +
find "$root" -type f -exec chmod 644 {} +
mapfile -t assets < <(cd "$root" && find . -type f -printf '%P\n' | sort)

tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$host" \
  -addext "subjectAltName=DNS:$host" -keyout "$tls/site.key" -out "$tls/site.crt" 2>/dev/null

declare -A ports
for c in "${all_cases[@]}"; do ports[$c]="$(free_port)"; done

# One tolvar, a TLS port per case. The proxy's port is not the server's, so
# the browser's Host line names no host key and each port's first (its
# only) host answers.
tolvar_port_yaml() {
  local name=$1 http2=$2
  cat <<EOF
  ${ports[$name]}:
    key: "$tls/site.key"
    cert: "$tls/site.crt"
    protocols: [TLSv1.2, TLSv1.3]
    http2: $http2
EOF
}
cat >"$work/tolvar.yaml" <<EOF
hosts:
  "$host:${ports[tolvar-h2]}":
    root: "$root"
    compress: true
  "$host:${ports[tolvar-h1]}":
    root: "$root"
    compress: true
  "$host:${ports[tolvar-h2-identity]}":
    root: "$root"
ssl:
$(tolvar_port_yaml tolvar-h2 true)
$(tolvar_port_yaml tolvar-h1 false)
$(tolvar_port_yaml tolvar-h2-identity true)
keepalive_timeout: 15
loglevel: info
EOF

mkdir -p "$work/nginx"
nginx_server() {
  local name=$1 http2=$2
  echo "  server {"
  # Debian 12's nginx (1.22) turns HTTP/2 on at the listen line.
  echo "    listen 127.0.0.1:${ports[$name]} ssl${http2:+ http2};"
  echo "    ssl_certificate $tls/site.crt;"
  echo "    ssl_certificate_key $tls/site.key;"
  # Debian 12's nginx (1.22) leaves TLS 1.3 out of its built-in default.
  echo "    ssl_protocols TLSv1.2 TLSv1.3;"
  echo "    server_name $host;"
  echo "    root $root;"
  echo "  }"
}
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
$(nginx_extra_types="text/css css; text/javascript js; application/json json; image/svg+xml svg;" nginx_http_settings)
  gzip on;
  gzip_comp_level 6;
  gzip_types text/css text/javascript application/javascript application/json image/svg+xml text/plain;
$(nginx_server nginx-h2 1)
$(nginx_server nginx-h1 "")
}
EOF

start_tolvar "$work/tolvar.log"
start_nginx

index_length="$(stat -c %s "$root/index.html")"
for c in "${all_cases[@]}"; do
  wait_served "$c" "https://127.0.0.1:${ports[$c]}/index.html" "$index_length" 5
done

# What Chromium sends over HTTPS.
accept='Accept-Encoding: gzip, deflate, br, zstd'
# fetch_asset CASE ASSET: "<bytes of the body> <coding or ->" of one request.
fetch_asset() {
  local protocol=--http2
  [[ "$1" == *-h1 ]] && protocol=--http1.1
  curl -k -s "$protocol" --max-time 10 -o /dev/null -H "$accept" \
    -w '%{size_download} %header{content-encoding}' "https://127.0.0.1:${ports[$1]}/$2" |
    awk '{ print $1, ($2 == "" ? "-" : $2) }'
}

# Warm: every asset asked for from each compressing tolvar port until its
# best br variant answers (at most 120 rounds a quarter of a second apart; the
# largest variants take the background a few seconds): its tag ends in
# -br, where a variant made at the fast level, by a tolvar that replaces it
# later, has a tag ending in -fast. Each asset once from each nginx port.
# tolvar_tag CASE ASSET: the ETag of the answer to Chromium's Accept-Encoding.
tolvar_tag() {
  local protocol=--http2
  [[ "$1" == *-h1 ]] && protocol=--http1.1
  curl -k -s "$protocol" --max-time 10 -o /dev/null -H "$accept" -w '%header{etag}' \
    "https://127.0.0.1:${ports[$1]}/$2"
}
for c in tolvar-h2 tolvar-h1; do
  for _ in $(seq 1 120); do
    unsettled=()
    for asset in "${assets[@]}"; do
      [[ "$(tolvar_tag "$c" "$asset")" == *-br\" ]] || unsettled+=("$asset")
    done
    [ "${#unsettled[@]}" -eq 0 ] && break
    sleep 0.25
  done
  [ "${#unsettled[@]}" -eq 0 ] ||
    echo "$bench_name: $c does not send its best br variant of ${unsettled[*]} after warming" >&2
done
for c in nginx-h2 nginx-h1; do
  for asset in "${assets[@]}"; do fetch_asset "$c" "$asset" >/dev/null; done
done

case_args=()
for c in "${cases[@]}"; do
  case "$c" in
    *-h1) reference=nginx-h1 ;;
    *) reference=nginx-h2 ;;
  esac
  [[ " ${cases[*]} " == *" $reference "* ]] || reference=$c
  case_args+=(--case "$c,https,${ports[$c]},$reference")
done

# Each load is bounded by the client (a minute at most, browser start and
# close included); this outer bound only catches a client that hangs.
n_rtts="$(wc -w <<<"$rtts")"
bound=$((${#cases[@]} * n_rtts * loads * 90 + 60))
echo "$bench_name: ${#cases[@]} cases, round-trip times $rtts ms, link $rate bytes/s, $loads loads each" >&2
status=0
timeout --kill-after=10 "$bound" python3 "$here/bench/page_load.py" run --page text --rate "$rate" \
  "${case_args[@]}" --rtts "$rtts" --loads "$loads" --host "$host" --browser "$browser" \
  --browser-log "$work/chromium.log" --out "$work/results.json" || status=$?

echo
echo "the bytes of each asset's body as sent to Chromium's Accept-Encoding (after the loads):"
printf '%-16s %9s  %-18s %-18s %s\n' asset bytes tolvar-h2 nginx-h2 tolvar/nginx
total_file=0
total_tolvar=0
total_nginx=0
for asset in "${assets[@]}"; do
  size="$(stat -c %s "$root/$asset")"
  t="$(fetch_asset tolvar-h2 "$asset")"
  n="$(fetch_asset nginx-h2 "$asset")"
  printf '%-16s %9d  %-18s %-18s %.3f\n' "$asset" "$size" "$t" "$n" "$(awk -v t="${t%% *}" -v n="${n%% *}" 'BEGIN { print t / n }')"
  total_file=$((total_file + size))
  total_tolvar=$((total_tolvar + ${t%% *}))
  total_nginx=$((total_nginx + ${n%% *}))
done
awk -v f="$total_file" -v t="$total_tolvar" -v n="$total_nginx" 'BEGIN {
  printf "total: %d bytes of text; tolvar %d (%.2f times smaller), nginx %d (%.2f times smaller), tolvar/nginx %.3f\n",
    f, t, f / t, n, f / n, t / n }'
echo "$(nproc) processors"
grep 'Compression:' "$work/tolvar.log" | tail -1 || true
if [ "$status" -ne 0 ]; then
  echo "$bench_name: some loads failed or the run was cut short (status $status)" >&2
fi
exit "$status"
