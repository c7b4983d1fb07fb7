#!/usr/bin/env bash
# tolvar next to nginx when a server is stopped or reloaded under load, on
# loopback ports:
#
#  reload: one server with DOWNLOADS clients each fetching a DOWNLOAD_MIB MiB
#          file at DOWNLOAD_RATE (curl --limit-rate) and wrk (WRK_CONNECTIONS
#          connections, WRK_SECONDS) asking for a 1 KiB document; after
#          ACT_AFTER seconds the server reloads its configuration (tolvar:
#          SIGHUP with a new root holding the same documents; nginx: SIGHUP,
#          "nginx -s reload").
#  stop:   HAProxy in front of two instances of the server, the same load
#          through HAProxy; after ACT_AFTER seconds one instance stops
#          (tolvar: SIGTERM; nginx: SIGQUIT, "nginx -s quit").
#
# Reported per case and server: downloads cut (not a 200 with the whole
# file), wrk's requests, failed requests (socket errors and answers other
# than 2xx/3xx) and, for tolvar, the "Stopping: N connections in progress"
# of the process that drained. Targets: 0 downloads cut, 0 failed requests.
# Servers keep connections (tolvar: keepalive_timeout 15), as nginx does.
set -euo pipefail
bench_name=stop_reload
# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

DOWNLOADS="${DOWNLOADS:-16}"
DOWNLOAD_MIB="${DOWNLOAD_MIB:-16}"
DOWNLOAD_RATE="${DOWNLOAD_RATE:-2M}"
WRK_CONNECTIONS="${WRK_CONNECTIONS:-16}"
WRK_SECONDS="${WRK_SECONDS:-6}"
ACT_AFTER="${ACT_AFTER:-1.5}"
read -r -a cases <<<"${CASES:-reload stop}"
require_cases reload stop
require_tools curl wrk nginx haproxy python3

make_work stop-reload
mkdir -p "$work/www" "$work/www2"
head -c 1024 /dev/zero | tr '\0' 'a' >"$work/www/index.html"
head -c $((DOWNLOAD_MIB * 1024 * 1024)) /dev/urandom >"$work/www/large.bin"
echo ok >"$work/www/health.txt"
cp "$work/www/"* "$work/www2/"
# nginx's workers run as another user.
chmod 755 "$work" "$work/www" "$work/www2"
chmod 644 "$work/www/"* "$work/www2/"*
large_size=$((DOWNLOAD_MIB * 1024 * 1024))

extra_pids=()
cleanup_all() {
  local pid
  for pid in "${extra_pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  cleanup
}
trap cleanup_all EXIT

# Instance $2 of server $1 on port $3 with root $4; prints its main PID.
start_instance() {
  local server=$1 name=$2 port=$3 root=$4 dir="$work/$2"
  mkdir -p "$dir/nginx"
  chmod 755 "$dir"
  if [ "$server" = tolvar ]; then
    printf 'hosts:\n  "127.0.0.1:%s":\n    root: "%s"\nssl: {}\nloglevel: info\nkeepalive_timeout: 15\n' \
      "$port" "$root" >"$dir/tolvar.yaml"
    "$tolvar" -f "$dir/tolvar.yaml" >>"$dir/log" 2>&1 &
    echo $!
  else
    {
      echo "worker_processes 2; pid $dir/nginx/pid; error_log $dir/nginx/error.log;"
      echo "events { worker_connections 4096; }"
      echo "http {"
      work="$dir" nginx_http_settings
      echo "  server { listen 127.0.0.1:$port; root $root; }"
      echo "}"
    } >"$dir/nginx/nginx.conf"
    nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -g 'daemon off;' >>"$dir/log" 2>&1 &
    echo $!
  fi
}

# Load on port $1: downloads in the background, wrk in the foreground after
# which the downloads are awaited; results in $work/$2.*.
run_load() {
  local port=$1 tag=$2 i pids=()
  shift 2
  for i in $(seq 1 "$DOWNLOADS"); do
    curl -s -o /dev/null --max-time 120 --limit-rate "$DOWNLOAD_RATE" \
      -w '%{http_code} %{size_download}\n' "http://127.0.0.1:$port/large.bin" \
      >"$work/$tag.download.$i" 2>/dev/null &
    pids+=($!)
  done
  wrk -t 2 -c "$WRK_CONNECTIONS" -d "${WRK_SECONDS}s" "http://127.0.0.1:$port/index.html" \
    >"$work/$tag.wrk" 2>&1 &
  pids+=($!)
  "$@"
  for i in "${pids[@]}"; do wait "$i" || true; done
}

# Reports the results of run $1 for server $2 in case $3, $4 the log of the
# process that drained.
report() {
  local tag=$1 server=$2 kind=$3 log=$4 cut=0 i requests failed errors non2xx stopping
  for i in $(seq 1 "$DOWNLOADS"); do
    [ "$(cat "$work/$tag.download.$i" 2>/dev/null)" = "200 $large_size" ] || cut=$((cut + 1))
  done
  requests="$(awk '/requests in/ {print $1}' "$work/$tag.wrk")"
  errors="$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$work/$tag.wrk")"
  non2xx="$(awk '/Non-2xx/ {print $NF}' "$work/$tag.wrk")"
  failed=$((${errors:-0} + ${non2xx:-0}))
  stopping="-"
  if [ "$server" = tolvar ]; then
    stopping="$(grep -o 'Stopping: [0-9]* connections' "$log" | head -1 | grep -o '[0-9]*' || echo '?')"
  fi
  printf '| %s | %s | %s of %s | %s | %s | %s |\n' "$kind" "$server" "$cut" "$DOWNLOADS" \
    "${requests:-?}" "$failed" "$stopping"
}

wait_port() {
  local port=$1
  for _ in $(seq 1 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/health.txt" && return 0
    sleep 0.1
  done
  echo "$bench_name: port $port does not answer" >&2
  exit 1
}

# After $ACT_AFTER seconds, what the case does to the server.
act_reload() {
  sleep "$ACT_AFTER"
  if [ "$1" = tolvar ]; then
    sed -i "s|/www\"|/www2\"|" "$work/$2/tolvar.yaml"
  else
    sed -i "s| root $work/www;| root $work/www2;|" "$work/$2/nginx/nginx.conf"
  fi
  kill -HUP "$3"
}
act_stop() {
  sleep "$ACT_AFTER"
  if [ "$1" = tolvar ]; then kill -TERM "$3"; else kill -QUIT "$3"; fi
}

echo "| case | server | downloads cut | requests | failed requests | tolvar: in progress at the stop |"
echo "|---|---|---|---|---|---|"
for kind in "${cases[@]}"; do
  for server in tolvar nginx; do
    tag="$kind-$server"
    if [ "$kind" = reload ]; then
      port="$(free_port)"
      pid="$(start_instance "$server" "$tag" "$port" "$work/www")"
      extra_pids+=("$pid")
      wait_port "$port"
      run_load "$port" "$tag" act_reload "$server" "$tag" "$pid"
      report "$tag" "$server" reload "$work/$tag/log"
      # The process that serves now: tolvar's copy, or nginx's master.
      if [ "$server" = tolvar ]; then
        copy="$(grep -o 'Reloaded: process [0-9]*' "$work/$tag/log" | grep -o '[0-9]*$' || true)"
        [ -n "$copy" ] && extra_pids+=("$copy") && kill -TERM "$copy" 2>/dev/null
      fi
      kill -QUIT "$pid" 2>/dev/null || true
    else
      front="$(free_port)" one="$(free_port)" two="$(free_port)"
      first="$(start_instance "$server" "$tag-a" "$one" "$work/www")"
      second="$(start_instance "$server" "$tag-b" "$two" "$work/www")"
      extra_pids+=("$first" "$second")
      cat >"$work/$tag.haproxy.cfg" <<EOF
global
    maxconn 4096
defaults
    mode http
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    retries 3
    option redispatch
    retry-on conn-failure empty-response response-timeout
frontend site
    bind 127.0.0.1:$front
    default_backend instances
backend instances
    balance roundrobin
    option httpchk
    http-check send meth GET uri /health.txt ver HTTP/1.1 hdr Host check
    default-server inter 200ms fall 1 rise 2
    server a 127.0.0.1:$one check
    server b 127.0.0.1:$two check
EOF
      haproxy -db -f "$work/$tag.haproxy.cfg" >"$work/$tag.haproxy.log" 2>&1 &
      extra_pids+=($!)
      wait_port "$one"
      wait_port "$two"
      wait_port "$front"
      sleep 1 # both instances pass their checks (rise 2 at 200 ms)
      run_load "$front" "$tag" act_stop "$server" "$tag-a" "$first"
      report "$tag" "$server" "stop (HAProxy)" "$work/$tag-a/log"
      kill -TERM "$second" 2>/dev/null || true
      kill -9 "${extra_pids[-1]}" 2>/dev/null || true
    fi
  done
done
