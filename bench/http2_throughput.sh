#!/usr/bin/env bash
# HTTP/2 throughput of tolvar next to nginx, and next to h2o where it is
# installed (Debian package h2o): h2load (Debian's nghttp2-client) on
# loopback, TLS 1.3, CONNECTIONS connections each with up to STREAMS
# concurrent streams, on a 1 KiB and a 64 KiB document. In each round the
# servers take turns on each document (who goes first changes). Prints the
# median requests per second of each, tolvar's ratio to each peer by the
# medians and as the median of the rounds' own ratios, and every round's
# figures. All use the same RSA 2048 key and self-signed certificate, made at
# every run.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), DURATION
# (seconds of each h2load run, default 10), CONNECTIONS (default 8), STREAMS
# (default 100), THREADS (h2load threads, default 1), ROUNDS (default 3). The
# default run takes about 2 documents x 2 servers x ROUNDS x DURATION (2
# minutes).
set -euo pipefail

bench_name=http2_throughput
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
duration="${DURATION:-10}"
connections="${CONNECTIONS:-8}"
streams="${STREAMS:-100}"
threads="${THREADS:-1}"
rounds="${ROUNDS:-3}"

require_tools h2load nginx curl python3 openssl timeout
make_work http2-throughput

root="$work/www"
mkdir -p "$root"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$root/1k.html"
head -c $((64 * 1024)) /dev/urandom >"$root/64k.bin"
chmod 755 "$work" "$root"
chmod 644 "$root"/*
documents=(1k.html 64k.bin)
declare -A sizes=([1k.html]=1024 [64k.bin]=$((64 * 1024)))

tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tls/bench.key" -out "$tls/bench.crt" 2>/dev/null

servers=(tolvar nginx)
if command -v h2o >/dev/null; then
  servers+=(h2o)
else
  echo "$bench_name: h2o is not installed (Debian package h2o); it is left out" >&2
fi
declare -A ports=([tolvar]="$(free_port)" [nginx]="$(free_port)" [h2o]="$(free_port)")

# h2load does not open a new connection after a GOAWAY, so neither server
# ends a connection at a request count. tolvar needs a plain port besides;
# it is not measured.
cat >"$work/tolvar.yaml" <<EOF2
hosts:
  "127.0.0.1:$(free_port)":
    root: "$root"
  "127.0.0.1:${ports[tolvar]}":
    root: "$root"
ssl:
  ${ports[tolvar]}:
    key: "$tls/bench.key"
    cert: "$tls/bench.crt"
    protocols: [TLSv1.2, TLSv1.3]
    http2: true
keepalive_timeout: 15
keepalive_requests: 1000000
loglevel: warning
EOF2

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF2
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
$(nginx_http_settings)
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:${ports[nginx]} ssl http2;
    root $root;
    ssl_certificate $tls/bench.crt;
    ssl_certificate_key $tls/bench.key;
    ssl_protocols TLSv1.2 TLSv1.3;
  }
}
EOF2

# h2o with its defaults (HTTP/2 on TLS, a thread per processor), no access
# log; it ends no connection at a request count.
mkdir -p "$work/h2o"
cat >"$work/h2o/h2o.conf" <<EOF2
user: $(id -un)
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
listen:
  host: 127.0.0.1
  port: ${ports[h2o]}
  ssl:
    certificate-file: $tls/bench.crt
    key-file: $tls/bench.key
    minimum-version: TLSv1.2
hosts:
  "127.0.0.1":
    paths:
      /:
        file.dir: $root
EOF2
h2o_pid=""
# shellcheck disable=SC2317 # run by the EXIT trap
stop_http2_servers() {
  if [ -n "$h2o_pid" ] && kill "$h2o_pid" 2>/dev/null; then wait "$h2o_pid" 2>/dev/null || true; fi
  cleanup
}
trap stop_http2_servers EXIT

start_tolvar "$work/tolvar.log"
start_nginx
if [[ " ${servers[*]} " == *" h2o "* ]]; then
  h2o -c "$work/h2o/h2o.conf" >>"$work/h2o/stdout.log" 2>&1 &
  h2o_pid=$!
fi
for server in "${servers[@]}"; do
  for doc in "${documents[@]}"; do
    wait_served "$server" "https://127.0.0.1:${ports[$server]}/$doc" "${sizes[$doc]}" 10
  done
done

# One h2load run; prints its requests per second after checking that every
# request succeeded over HTTP/2.
measure() {
  local name=$1 url=$2 output
  output="$(timeout --kill-after=5 $((duration + 30)) h2load -D "$duration" -c "$connections" \
    -m "$streams" -t "$threads" "$url" 2>&1)" || true
  if ! grep -q 'Application protocol: h2' <<<"$output" ||
    ! grep -q -E 'requests: .* 0 failed, 0 errored' <<<"$output"; then
    echo "$bench_name: $name $url did not succeed over HTTP/2:" >&2
    echo "$output" >&2
    exit 1
  fi
  awk '/^finished in/ { gsub(",", "", $4); print $4 }' <<<"$output"
}


declare -A results
order=("${servers[@]}")
for round in $(seq 1 "$rounds"); do
  for doc in "${documents[@]}"; do
    line="round $round $doc:"
    for server in "${order[@]}"; do
      results[$server,$doc]+=" $(measure "$server" "https://127.0.0.1:${ports[$server]}/$doc")"
    done
    for server in "${servers[@]}"; do line+=" $server ${results[$server,$doc]##* }"; done
    echo "$line" >&2
  done
  # The next round starts with the server that went second.
  order=("${order[@]:1}" "${order[0]}")
done

echo
echo "h2load -D $duration -c $connections -m $streams -t $threads, TLS 1.3, $rounds rounds, $(nproc) processors"
print_ratio_table "" "${servers[@]}"
