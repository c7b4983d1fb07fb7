#!/usr/bin/env bash
# Memory of 1000 HTTP/2 connections with stalled streams, tolvar next to
# nginx (bench/http2_memory.py says how). Settings (environment):
# TOLVAR_BINARY (default build/tolvar), CONNECTIONS (default 1000), STREAMS
# (streams per connection, default 3). Takes under a minute.
set -euo pipefail

bench_name=http2_memory
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
require_tools nginx curl python3 openssl timeout
make_work http2-memory

root="$work/www"
mkdir -p "$root"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$root/1k.html"
head -c $((1024 * 1024)) /dev/urandom >"$root/1m.bin"
chmod 755 "$work" "$root"
chmod 644 "$root"/*

tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tls/bench.key" -out "$tls/bench.crt" 2>/dev/null
declare -A ports=([tolvar]="$(free_port)" [nginx]="$(free_port)")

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
keepalive_timeout: 60
loglevel: warning
EOF2
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF2
worker_processes auto;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 8192; }
http {
$(nginx_http_settings)
  server {
    listen 127.0.0.1:${ports[nginx]} ssl http2;
    root $root;
    ssl_certificate $tls/bench.crt;
    ssl_certificate_key $tls/bench.key;
    ssl_protocols TLSv1.2 TLSv1.3;
  }
}
EOF2
start_tolvar "$work/tolvar.log" -n "$(descriptor_hard_limit)"
start_nginx
for server in tolvar nginx; do
  wait_served "$server" "https://127.0.0.1:${ports[$server]}/1k.html" 1024 10
done
timeout --kill-after=10 600 python3 "$here/bench/http2_memory.py" \
  --server "tolvar,$tolvar_pid,${ports[tolvar]}" --server "nginx,$nginx_pid,${ports[nginx]}" \
  --connections "${CONNECTIONS:-1000}" --streams "${STREAMS:-3}"
