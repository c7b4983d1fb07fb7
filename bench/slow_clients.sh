#!/usr/bin/env bash
# tolvar next to nginx under idle and slow clients, both serving the same
# generated document root on a plain loopback port, measured by
# bench/slow_clients.py (Python 3, standard library only):
#
#  (a) idle-latency: the latency of a normal request (connect, GET of a 1 KiB
#      document, read to the end) while K connections are held open that send
#      nothing; the server may cut them, and each cut one is opened again.
#      PROBES requests, one every PROBE_INTERVAL seconds, each given
#      PROBE_TIMEOUT seconds; the median (an unanswered request counts as
#      slowest), the maximum and how many were answered.
#      Target: tolvar's median with the largest K at most twice its median
#      with none, and every request answered.
#  (b) downloads: DOWNLOAD_CLIENTS clients fetch a DOWNLOAD_MIB MiB file at
#      once, each reading at most DOWNLOAD_RATE KiB/s through a receive buffer
#      of RCVBUF KiB (set before connect): time to first byte (median and
#      maximum over clients), time until all finished, and whether every
#      download got the whole file.
#      Target: all finished within 1.1 x nginx's time, every first byte
#      within 100 ms.
#  (c) idle-memory: the servers' resident memory (VmRSS; nginx: master and
#      workers summed) with MEMORY_CONNECTIONS idle connections held, over the
#      same with none: KiB per idle connection. The connections are counted
#      as ESTABLISHED on the server's port and as descriptors of the server.
#      Target: at most 16 KiB per idle connection.
#
# Servers are started afresh for every measurement point, each with its
# descriptor soft limit raised to the hard limit; every request has a time
# limit and every case an overall bound, so a server that does not answer is
# reported as "not answered" and the run still ends. The default run takes
# about three minutes when requests go unanswered (each waits out PROBE_TIMEOUT).
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), CASES (any of
# idle-latency downloads idle-memory; default all three), IDLE_COUNTS (default
# "0 256 1000"), PROBES (default 24), PROBE_INTERVAL (seconds, default 0.25),
# PROBE_TIMEOUT (seconds, default 30), DOWNLOAD_CLIENTS (default 16),
# DOWNLOAD_MIB (default 16), DOWNLOAD_RATE (KiB/s per client, default 2048),
# RCVBUF (KiB, default 64), DOWNLOAD_TIMEOUT (seconds, default 90),
# MEMORY_CONNECTIONS (default 10000).
set -euo pipefail

bench_name=slow_clients
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
read -r -a cases <<<"${CASES:-idle-latency downloads idle-memory}"
read -r -a idle_counts <<<"${IDLE_COUNTS:-0 256 1000}"
probes="${PROBES:-24}"
probe_interval="${PROBE_INTERVAL:-0.25}"
probe_timeout="${PROBE_TIMEOUT:-30}"
download_clients="${DOWNLOAD_CLIENTS:-16}"
download_mib="${DOWNLOAD_MIB:-16}"
download_rate="${DOWNLOAD_RATE:-2048}"
rcvbuf="${RCVBUF:-64}"
download_timeout="${DOWNLOAD_TIMEOUT:-90}"
memory_connections="${MEMORY_CONNECTIONS:-10000}"

require_tools nginx curl python3 timeout
require_cases idle-latency downloads idle-memory

# Every server and the client may use as many descriptors as the hard limit
# allows; nginx needs one per connection in a single worker at worst.
nofile="$(descriptor_hard_limit)"
largest_idle=0
for k in "${idle_counts[@]}"; do [ "$k" -gt "$largest_idle" ] && largest_idle=$k; done
[ "$memory_connections" -gt "$largest_idle" ] && largest_idle=$memory_connections
nginx_connections=$((largest_idle + 1024))
if [ $((nginx_connections + 64)) -gt "$nofile" ]; then
  echo "slow_clients: the descriptor hard limit $nofile is too low for $largest_idle connections" >&2
  exit 1
fi

make_work slow-clients

# The same documents for both servers, readable by nginx's unprivileged
# workers.
root="$work/www"
mkdir -p "$root" "$work/results"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$root/1k.html"
head -c $((download_mib * 1024 * 1024)) /dev/urandom >"$root/large.bin"
chmod 755 "$work" "$root"
chmod 644 "$root"/*
small_length=1024
large_length=$((download_mib * 1024 * 1024))

declare -A ports=([tolvar]="$(free_port)" [nginx]="$(free_port)")

cat >"$work/tolvar.yaml" <<EOF
hosts:
  "127.0.0.1:${ports[tolvar]}":
    root: "$root"
ssl: {}
loglevel: warning
EOF

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
worker_rlimit_nofile $nofile;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections $nginx_connections; }
http {
$(nginx_http_settings)
  server {
    listen 127.0.0.1:${ports[nginx]};
    root $root;
  }
}
EOF

start_servers() {
  local name answer
  start_tolvar "$work/tolvar.log" -S -n "$nofile"
  start_nginx
  for name in tolvar nginx; do
    wait_served "$name" "http://127.0.0.1:${ports[$name]}/1k.html" "$small_length" 5
  done
  # A large download too: both must serve the whole file.
  for name in tolvar nginx; do
    answer="$(curl -s --max-time 60 -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:${ports[$name]}/large.bin" || true)"
    if [ "$answer" != "200 $large_length" ]; then
      echo "slow_clients: $name answered '$answer' for /large.bin, expected '200 $large_length'" >&2
      exit 1
    fi
  done
}

for c in "${cases[@]}"; do
  case "$c" in
    idle-latency)
      bound="$(awk -v p="$probes" -v i="$probe_interval" -v t="$probe_timeout" 'BEGIN { printf "%d", 60 + p * i + t + 30 }')"
      for k in "${idle_counts[@]}"; do
        start_servers
        for name in "${order[@]}"; do
          echo "idle-latency: $name with $k idle connections" >&2
          client "$bound" idle-latency --port "${ports[$name]}" --path /1k.html --length "$small_length" \
            --idle "$k" --probes "$probes" --interval "$probe_interval" --timeout "$probe_timeout" \
            --out "$work/results/idle-latency_$name-$k.json"
        done
        stop_servers
        swap_order
      done
      ;;
    downloads)
      start_servers
      for name in "${order[@]}"; do
        echo "downloads: $name, $download_clients clients" >&2
        client "$((download_timeout + 30))" downloads --port "${ports[$name]}" --path /large.bin \
          --length "$large_length" --clients "$download_clients" --rate "$download_rate" \
          --rcvbuf "$rcvbuf" --timeout "$download_timeout" --out "$work/results/downloads_$name.json"
      done
      stop_servers
      swap_order
      ;;
    idle-memory)
      for name in "${order[@]}"; do
        start_servers
        echo "idle-memory: $name with $memory_connections idle connections" >&2
        client 150 idle-memory --port "${ports[$name]}" --path /1k.html --length "$small_length" \
          --connections "$memory_connections" --pids "$(pid_of "$name")" \
          --out "$work/results/idle-memory_$name.json"
        stop_servers
      done
      swap_order
      ;;
  esac
done

echo
echo "slow and idle clients on loopback, $(nproc) processors, descriptor limit $nofile"
echo
python3 "$here/bench/slow_clients.py" report "$work/results"
