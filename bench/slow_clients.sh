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
#  (d) kept-latency: as (a), but each of the K held connections first sends
#      one keep-alive GET of the 1 KiB document (HTTP/1.1 without
#      Connection: close), reads its whole answer by its Content-Length and
#      then stays idle, kept by the server; K from KEPT_COUNTS. The normal
#      requests still say Connection: close. Also shown: how many answers said
#      Connection: keep-alive, ESTABLISHED on the server's port after opening
#      and after the last request, and how many kept connections the server
#      cut (each re-opened with a new request).
#      Target: as (a).
#  (e) kept-memory: as (c), with MEMORY_CONNECTIONS connections kept idle,
#      each after one keep-alive GET: KiB per kept connection.
#      Target: under 1 KiB per kept connection, all held, none cut.
#
# For (d) and (e) tolvar is given "keepalive_timeout: 60" and
# "keepalive_requests: 1000"; the other cases run on a configuration without
# them. nginx has "keepalive_timeout 60s; keepalive_requests 1000;" in every
# case (it keeps connections by default; the other cases' requests say
# Connection: close or send nothing). Each kept measurement ends well within
# the 60 s, so a cut is the server's choice, not the idle time-out.
#
# Servers are started afresh for every measurement point, each with its
# descriptor soft limit raised to the hard limit; every request has a time
# limit and every case an overall bound, so a server that does not answer is
# reported as "not answered" and the run still ends. The default run takes
# about five minutes, longer when requests go unanswered (each waits out
# PROBE_TIMEOUT).
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), CASES (any of
# idle-latency downloads idle-memory kept-latency kept-memory; default all
# five), IDLE_COUNTS (default "0 256 1000"), KEPT_COUNTS (default
# "0 1000 10000"), PROBES (default 24), PROBE_INTERVAL (seconds, default 0.25),
# PROBE_TIMEOUT (seconds, default 30), DOWNLOAD_CLIENTS (default 16),
# DOWNLOAD_MIB (default 16), DOWNLOAD_RATE (KiB/s per client, default 2048),
# RCVBUF (KiB, default 64), DOWNLOAD_TIMEOUT (seconds, default 90),
# MEMORY_CONNECTIONS (default 10000).
set -euo pipefail

bench_name=slow_clients
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
read -r -a cases <<<"${CASES:-idle-latency downloads idle-memory kept-latency kept-memory}"
read -r -a idle_counts <<<"${IDLE_COUNTS:-0 256 1000}"
read -r -a kept_counts <<<"${KEPT_COUNTS:-0 1000 10000}"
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
require_cases idle-latency downloads idle-memory kept-latency kept-memory

# Every server and the client may use as many descriptors as the hard limit
# allows; nginx needs one per connection in a single worker at worst.
nofile="$(descriptor_hard_limit)"
largest_idle=0
for k in "${idle_counts[@]}" "${kept_counts[@]}"; do [ "$k" -gt "$largest_idle" ] && largest_idle=$k; done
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
# The kept cases: the same with connections kept, as nginx keeps them.
cp "$work/tolvar.yaml" "$work/tolvar-kept.yaml"
cat >>"$work/tolvar-kept.yaml" <<EOF
keepalive_timeout: 60
keepalive_requests: 1000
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
  keepalive_timeout 60s;
  keepalive_requests 1000;
  server {
    listen 127.0.0.1:${ports[nginx]};
    root $root;
  }
}
EOF

# Starts both servers; tolvar on the configuration $1 (default
# $work/tolvar.yaml).
start_servers() {
  local name answer
  tolvar_config="${1:-$work/tolvar.yaml}" start_tolvar "$work/tolvar.log" -S -n "$nofile"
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
    idle-latency | kept-latency)
      bound="$(awk -v p="$probes" -v i="$probe_interval" -v t="$probe_timeout" 'BEGIN { printf "%d", 60 + p * i + t + 30 }')"
      if [ "$c" = kept-latency ]; then
        counts=("${kept_counts[@]}") config="$work/tolvar-kept.yaml" what=kept
      else
        counts=("${idle_counts[@]}") config="$work/tolvar.yaml" what=idle
      fi
      for k in "${counts[@]}"; do
        start_servers "$config"
        for name in "${order[@]}"; do
          echo "$c: $name with $k $what connections" >&2
          client "$bound" "$c" --port "${ports[$name]}" --path /1k.html --length "$small_length" \
            --idle "$k" --probes "$probes" --interval "$probe_interval" --timeout "$probe_timeout" \
            --out "$work/results/${c}_$name-$k.json"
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
    idle-memory | kept-memory)
      config="$work/tolvar.yaml" what=idle
      [ "$c" = kept-memory ] && config="$work/tolvar-kept.yaml" what=kept
      for name in "${order[@]}"; do
        start_servers "$config"
        echo "$c: $name with $memory_connections $what connections" >&2
        client 150 "$c" --port "${ports[$name]}" --path /1k.html --length "$small_length" \
          --connections "$memory_connections" --pids "$(pid_of "$name")" \
          --out "$work/results/${c}_$name.json"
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
