#!/usr/bin/env bash
# How long a page with about 40 assets takes to load in a browser from
# tolvar and from nginx, over plain HTTP and TLS, at several round-trip
# times, measured by bench/page_load.py (Python 3, standard library only):
# headless Chromium, a fresh profile for every load, reaches the server
# through a delay proxy on loopback that adds the round-trip time to every
# connection set-up and half of it to every chunk in each direction; the
# figure is the navigation timing's loadEventEnd.
#
# The page (made at every run, the same bytes each time): index.html with 6
# stylesheets, 10 scripts and 24 PNG images of 5 to 60 KiB, about 1 MiB in
# all. Its host name is HOST; one key and self-signed certificate for it
# (RSA 2048, made with openssl at every run) serve both servers.
#
# Cases (each plain and TLS):
#   tolvar        today's configuration
#   tolvar-new    the same with the keep-alive and TLS protocol keys
#                 (keepalive_timeout: 15; under the TLS port, protocols:
#                 [TLSv1.2, TLSv1.3]); a tolvar without them warns and
#                 ignores them, which the report says
#   nginx         nginx's defaults: keep-alive, TLS 1.2 and 1.3 (the
#                 reference of the ratios)
#   nginx-close   nginx with keepalive_timeout 0
# and, over TLS only, HTTP/2:
#   tolvar-h2     tolvar-new with http2: true under the TLS port
#   nginx-h2      nginx with http2 on its listen line
#   h2o           h2o's defaults (HTTP/2, TLS 1.2 and 1.3), when h2o is
#                 installed (Debian package h2o); the reference of the
#                 HTTP/2 cases, else nginx-h2 is
# In each round every case loads the page once, who goes first rotating.
# The report gives per round-trip time and case the median loadEventEnd, its
# ratio to nginx's (plain to plain, TLS to TLS), and the connections and TLS
# handshakes per load.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar),
# TOLVAR_CHROMIUM (default /usr/bin/chromium), RTTS (round-trip times in ms,
# default "0 20 50 100"), LOADS (loads per case and round-trip time, default
# 7), QUICK=1 (RTTS=50, LOADS=3: a smoke run of under two minutes), RATE
# (bytes per second of each direction of the link a load's connections
# share, default 0: not limited), CASES
# (any of tolvar tolvar-new nginx nginx-close, each with -plain or -tls, and
# tolvar-h2-tls nginx-h2-tls h2o-tls; default all), HOST (default site.test). The default run takes about
# 8 cases x 4 round-trip times x LOADS loads x 3-5 s (about 15 minutes; most
# of each load is the browser starting and stopping).
set -euo pipefail

bench_name=page_load
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
browser="${TOLVAR_CHROMIUM:-/usr/bin/chromium}"
host="${HOST:-site.test}"
rate="${RATE:-0}"
if [ "${QUICK:-0}" = 1 ]; then
  rtts="${RTTS:-50}"
  loads="${LOADS:-3}"
else
  rtts="${RTTS:-0 20 50 100}"
  loads="${LOADS:-7}"
fi
all_cases=(tolvar-plain tolvar-new-plain nginx-plain nginx-close-plain
  tolvar-tls tolvar-new-tls nginx-tls nginx-close-tls tolvar-h2-tls nginx-h2-tls h2o-tls)
default_cases=("${all_cases[@]}")
if ! command -v h2o >/dev/null; then
  echo "page_load: h2o is not installed (Debian package h2o); its case is left out" >&2
  default_cases=("${all_cases[@]:0:10}")
fi
read -r -a cases <<<"${CASES:-${default_cases[*]}}"

require_tools nginx curl python3 openssl timeout
require_cases "${all_cases[@]}"
[ -x "$browser" ] || { echo "page_load: no browser at $browser (make deps-bench installs chromium)" >&2; exit 1; }
[[ "$loads" =~ ^[1-9][0-9]*$ ]] || { echo "page_load: LOADS must be a positive number, not '$loads'" >&2; exit 1; }
[[ "$rate" =~ ^[0-9]+$ ]] || { echo "page_load: RATE must be a number of bytes per second, not '$rate'" >&2; exit 1; }

make_work page-load

# The page, readable by nginx's unprivileged workers.
root="$work/www"
python3 "$here/bench/page_load.py" site "$root"
chmod 755 "$work"
find "$root" -type d -exec chmod 755 {} +
find "$root" -type f -exec chmod 644 {} +

tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$host" \
  -addext "subjectAltName=DNS:$host" -keyout "$tls/site.key" -out "$tls/site.crt" 2>/dev/null

declare -A ports
for c in "${all_cases[@]}"; do ports[$c]="$(free_port)"; done
# tolvar-h2's plain port is there only because every tolvar here has one.
ports[tolvar-h2-plain]="$(free_port)"

# The proxy's port is not the server's, so the browser's Host line names
# neither host key and each port's first (fallback) host answers.
tolvar_yaml() {
  local variant=$1
  cat <<EOF
hosts:
  "$host:${ports[$variant-plain]}":
    root: "$root"
  "$host:${ports[$variant-tls]}":
    root: "$root"
ssl:
  ${ports[$variant-tls]}:
    key: "$tls/site.key"
    cert: "$tls/site.crt"
EOF
  if [ "$variant" != tolvar ]; then
    echo "    protocols: [TLSv1.2, TLSv1.3]"
    [ "$variant" = tolvar-h2 ] && echo "    http2: true"
    echo "keepalive_timeout: 15"
  fi
  echo "loglevel: warning"
}
tolvar_yaml tolvar >"$work/tolvar.yaml"
tolvar_yaml tolvar-new >"$work/tolvar-new.yaml"
tolvar_yaml tolvar-h2 >"$work/tolvar-h2.yaml"

mkdir -p "$work/nginx"
nginx_server() {
  local name=$1 tls_on=$2
  echo "  server {"
  if [ "$tls_on" = 1 ]; then
    # Debian 12's nginx (1.22) turns HTTP/2 on at the listen line.
    echo "    listen 127.0.0.1:${ports[$name]} ssl$([ "$name" = nginx-h2-tls ] && echo " http2");"
    echo "    ssl_certificate $tls/site.crt;"
    echo "    ssl_certificate_key $tls/site.key;"
    # Debian 12's nginx (1.22) leaves TLS 1.3 out of its built-in default;
    # later versions and Debian's own nginx.conf have it.
    echo "    ssl_protocols TLSv1.2 TLSv1.3;"
  else
    echo "    listen 127.0.0.1:${ports[$name]};"
  fi
  echo "    server_name $host;"
  echo "    root $root;"
  [[ "$name" == nginx-close-* ]] && echo "    keepalive_timeout 0;"
  echo "  }"
}
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
$(nginx_extra_types="text/css css; text/javascript js; image/png png;" nginx_http_settings)
$(nginx_server nginx-plain 0)
$(nginx_server nginx-tls 1)
$(nginx_server nginx-close-plain 0)
$(nginx_server nginx-close-tls 1)
$(nginx_server nginx-h2-tls 1)
}
EOF

# h2o as packaged, one process, no access log (as nginx here).
mkdir -p "$work/h2o"
cat >"$work/h2o/h2o.conf" <<EOF
user: $(id -un)
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
listen:
  host: 127.0.0.1
  port: ${ports[h2o-tls]}
  ssl:
    certificate-file: $tls/site.crt
    key-file: $tls/site.key
hosts:
  "$host":
    paths:
      /:
        file.dir: $root
EOF

# Three tolvar processes: the keep-alive time is a setting of the whole server.
tolvar_today_pid=""
tolvar_new_pid=""
tolvar_h2_pid=""
h2o_pid=""
# shellcheck disable=SC2317 # run by the EXIT trap
stop_page_load_servers() {
  local pid
  for pid in "$tolvar_today_pid" "$tolvar_new_pid" "$tolvar_h2_pid" "$h2o_pid"; do
    if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  tolvar_today_pid=""
  tolvar_new_pid=""
  tolvar_h2_pid=""
  h2o_pid=""
  cleanup
}
trap stop_page_load_servers EXIT
tolvar_config="$work/tolvar.yaml" start_tolvar "$work/tolvar.log"
tolvar_today_pid=$tolvar_pid
tolvar_config="$work/tolvar-new.yaml" start_tolvar "$work/tolvar-new.log"
tolvar_new_pid=$tolvar_pid
tolvar_config="$work/tolvar-h2.yaml" start_tolvar "$work/tolvar-h2.log"
tolvar_h2_pid=$tolvar_pid
tolvar_pid=""
start_nginx
if [[ " ${cases[*]} " == *" h2o-tls "* ]]; then
  h2o -c "$work/h2o/h2o.conf" >>"$work/h2o/stdout.log" 2>&1 &
  h2o_pid=$!
fi

index_length="$(stat -c %s "$root/index.html")"
for c in "${cases[@]}"; do
  scheme=http
  [[ "$c" == *-tls ]] && scheme=https
  wait_served "$c" "$scheme://127.0.0.1:${ports[$c]}/index.html" "$index_length" 5
done

# What the new keys did: a tolvar that does not know them says so at start.
if grep -q 'unknown key' "$work/tolvar-new.log"; then
  echo "page_load: this tolvar ignores the new keys, so tolvar-new behaves as tolvar:" >&2
  sed 's/^/  /' "$work/tolvar-new.log" >&2
fi

case_args=()
for c in "${cases[@]}"; do
  scheme=http
  reference=nginx-plain
  if [[ "$c" == *-tls ]]; then
    scheme=https
    reference=nginx-tls
  fi
  if [[ "$c" == *h2*-tls ]]; then
    reference=nginx-h2-tls
    [[ " ${cases[*]} " == *" h2o-tls "* ]] && reference=h2o-tls
  fi
  case_args+=(--case "$c,$scheme,${ports[$c]},$reference")
done

# Each load is bounded by the client (a minute at most, browser start and
# close included); this outer bound only catches a client that hangs.
n_rtts="$(wc -w <<<"$rtts")"
bound=$((${#cases[@]} * n_rtts * loads * 90 + 60))
echo "page_load: ${#cases[@]} cases, round-trip times $rtts ms, $loads loads each" >&2
status=0
timeout --kill-after=10 "$bound" python3 "$here/bench/page_load.py" run "${case_args[@]}" \
  --rtts "$rtts" --loads "$loads" --rate "$rate" --host "$host" --browser "$browser" \
  --browser-log "$work/chromium.log" --out "$work/results.json" || status=$?
echo
echo "$(nproc) processors; tolvar-new: $(if grep -q 'unknown key' "$work/tolvar-new.log"; then
  echo "new keys ignored by this tolvar (same behaviour as tolvar)"
else echo "keepalive_timeout: 15, protocols: [TLSv1.2, TLSv1.3]"; fi)"
if [ "$status" -ne 0 ]; then
  echo "page_load: some loads failed or the run was cut short (status $status)" >&2
fi
exit "$status"
