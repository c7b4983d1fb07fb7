#!/usr/bin/env bash
# tolvar next to nginx with very large documents, HEAD storms, a large
# authentication file and a small descriptor limit, both serving the same
# generated document root on a plain loopback port, measured by
# bench/large_files.py (Python 3, standard library only). Sparse files made
# with truncate (ftruncate): they take no disk space and read as zeros.
#
#  (1) get: one GET of a LARGE_GIB GiB file: time to first byte, time to the
#      whole body, peak resident memory of the server while it sends (VmRSS
#      sampled every RSS_INTERVAL seconds; nginx: master and workers summed).
#      Twice from a fresh start: tolvar hashes the file for its ETag on the
#      first request and finds the tag remembered on the second.
#  (2) parallel: PARALLEL_CLIENTS GETs of that file at once, twice from a
#      fresh start: first byte (max and min over the clients), all done, peak
#      resident memory.
#  (3) head: HEAD of that file, first after a fresh start, then again.
#  (4) storm: STORM_CLIENTS client processes send HEAD for that file and
#      close at once, over and over for STORM_SECONDS seconds, from a fresh
#      start; how many requests they sent, how many connects waited for a
#      full listen queue, the server's CPU time, then the time from the end of
#      the storm until a GET of a 1 KiB document on the same port is answered.
#  (5) huge: GET of a HUGE_GIB GiB file, reading the head and HUGE_BODY_KIB KiB
#      of the body, then closing: status and time to first byte (tolvar's
#      first request hashes the whole file; HUGE_TIMEOUT seconds allowed),
#      then a second GET the same way.
#  (6) auth (tolvar only): a host whose authentication file has AUTH_MIB MiB
#      of random "userN:base64" lines and one known user as its last line:
#      requests per second of AUTH_CLIENTS client processes, one request per
#      connection, for AUTH_SECONDS seconds each, with a wrong password, with
#      the right one, and on a host of the same port without authentication;
#      AUTH_ROUNDS rounds, every other one in the reverse order, averaged.
#  (7) fd-limit (tolvar only): tolvar started with a soft and hard descriptor
#      limit of FD_LIMIT; FD_CLIENTS clients GET a 1 KiB document at once,
#      each given FD_TIMEOUT seconds: answers counted as 200, 503, other,
#      closed without an answer, time-outs.
#
# The LARGE_GIB file is read once into the page cache before anything is
# measured, so that no server pays for the machine's first touch of that much
# memory (on a virtual machine whose host takes back free memory, that first
# touch alone can cost seconds per GiB); the HUGE_GIB file cannot stay in the
# cache and is read through it. Servers are started afresh for every
# case, with the descriptor soft limit raised to the hard limit (except in
# fd-limit); every request has a time limit and every client run an outer
# bound, so the script always ends. The default run takes about four
# minutes, half of it tolvar hashing the 64 GiB file.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), CASES (any of
# get parallel head storm huge auth fd-limit; default all), LARGE_GIB
# (default 1), HUGE_GIB (default 64), GET_TIMEOUT (seconds per request of the
# large file, default 120), PARALLEL_CLIENTS (default 4), STORM_CLIENTS
# (default 4), STORM_SECONDS (default 20), PROBE_TIMEOUT (seconds for the GET
# after the storm, default 60), HUGE_TIMEOUT (seconds, default 180),
# HUGE_BODY_KIB (default 1024), AUTH_MIB (default 10), AUTH_CLIENTS (default
# 4), AUTH_SECONDS (default 5), AUTH_ROUNDS (default 2), FD_LIMIT (default 64), FD_CLIENTS (default
# 100), FD_TIMEOUT (seconds, default 30), RSS_INTERVAL (seconds, default
# 0.02).
set -euo pipefail

bench_name=large_files
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
read -r -a cases <<<"${CASES:-get parallel head storm huge auth fd-limit}"
large_gib="${LARGE_GIB:-1}"
huge_gib="${HUGE_GIB:-64}"
get_timeout="${GET_TIMEOUT:-120}"
parallel_clients="${PARALLEL_CLIENTS:-4}"
storm_clients="${STORM_CLIENTS:-4}"
storm_seconds="${STORM_SECONDS:-20}"
probe_timeout="${PROBE_TIMEOUT:-60}"
huge_timeout="${HUGE_TIMEOUT:-180}"
huge_body_kib="${HUGE_BODY_KIB:-1024}"
auth_mib="${AUTH_MIB:-10}"
auth_clients="${AUTH_CLIENTS:-4}"
auth_seconds="${AUTH_SECONDS:-5}"
auth_rounds="${AUTH_ROUNDS:-2}"
fd_limit="${FD_LIMIT:-64}"
fd_clients="${FD_CLIENTS:-100}"
fd_timeout="${FD_TIMEOUT:-30}"
rss_interval="${RSS_INTERVAL:-0.02}"

require_tools nginx curl python3 timeout truncate
require_cases get parallel head storm huge auth fd-limit
wants() { [[ " ${cases[*]} " == *" $1 "* ]]; }

nofile="$(descriptor_hard_limit)"

make_work large-files

# The same documents for both servers, readable by nginx's unprivileged
# workers; the authentication file lies outside the document root.
root="$work/www"
mkdir -p "$root" "$work/results"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$root/1k.html"
truncate -s "${large_gib}G" "$root/large.bin"
truncate -s "${huge_gib}G" "$root/huge.bin"
small_length=1024
large_length=$((large_gib * 1024 * 1024 * 1024))
huge_length=$((huge_gib * 1024 * 1024 * 1024))
auth_user=bench-user
auth_password=open-sesame-42
if wants auth; then
  authfile_text="$(python3 "$here/bench/large_files.py" make-authfile --out "$work/users" \
    --size-mib "$auth_mib" --user "$auth_user" --password "$auth_password")"
else
  : >"$work/users"
  authfile_text=""
fi
chmod 755 "$work" "$root"
chmod 644 "$root"/*
# The large file in the page cache, as said above.
timeout 300 cat "$root/large.bin" >/dev/null
# A file changed within the last second is hashed (an authentication file
# read) on every request until it settles: let every file settle first.
sleep 2

declare -A ports=([tolvar]="$(free_port)" [nginx]="$(free_port)")

cat >"$work/tolvar.yaml" <<EOF
hosts:
  "127.0.0.1:${ports[tolvar]}":
    root: "$root"
  "auth.test:${ports[tolvar]}":
    root: "$root"
    authfile: "$work/users"
ssl: {}
loglevel: warning
EOF

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
worker_rlimit_nofile $nofile;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
$(nginx_http_settings)
  server {
    listen 127.0.0.1:${ports[nginx]};
    root $root;
  }
}
EOF

# Waits (bounded) until the server answers 200 with the whole 1 KiB document;
# the large files are not touched, so the first request for them stays the
# first.
check() { wait_served "$1" "http://127.0.0.1:${ports[$1]}/1k.html" "$small_length" 5; }

start_servers() {
  start_tolvar "$work/tolvar.log" -S -n "$nofile"
  start_nginx
  check tolvar
  check nginx
}

# Two rounds of requests for one file against each server, from a fresh start.
two_rounds() {
  local case=$1 method=$2 path=$3 length=$4 clients=$5 timeout=$6 body_limit=$7 name
  start_servers
  for name in "${order[@]}"; do
    echo "$case: $name, $clients x $method $path" >&2
    client "$((2 * timeout + 60))" requests --port "${ports[$name]}" --pids "$(pid_of "$name")" \
      --method "$method" --path "$path" --length "$length" --rounds 2 --clients "$clients" \
      --timeout "$timeout" --body-limit "$body_limit" --interval "$rss_interval" \
      --out "$work/results/${case}_$name.json"
  done
  stop_servers
  swap_order
}

echo "large_files: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for c in "${cases[@]}"; do
  case "$c" in
    get) two_rounds get GET /large.bin "$large_length" 1 "$get_timeout" 0 ;;
    parallel) two_rounds parallel GET /large.bin "$large_length" "$parallel_clients" "$get_timeout" 0 ;;
    head) two_rounds head HEAD /large.bin "$large_length" 1 "$get_timeout" 0 ;;
    huge) two_rounds huge GET /huge.bin "$huge_length" 1 "$huge_timeout" $((huge_body_kib * 1024)) ;;
    storm)
      for name in "${order[@]}"; do
        start_servers
        echo "storm: $name, $storm_clients clients for ${storm_seconds}s" >&2
        client "$((storm_seconds + probe_timeout + 60))" storm --port "${ports[$name]}" \
          --pids "$(pid_of "$name")" --path /large.bin --clients "$storm_clients" \
          --seconds "$storm_seconds" --probe-path /1k.html --probe-length "$small_length" \
          --probe-timeout "$probe_timeout" --interval "$rss_interval" --out "$work/results/storm_$name.json"
        stop_servers
      done
      swap_order
      ;;
    auth)
      start_servers
      basic() { printf 'Basic %s' "$(printf '%s:%s' "$1" "$2" | base64 -w 0)"; }
      # The wrong password first: its first request after the start reads the
      # file. Every other round runs the other way round.
      runs=(wrong right none)
      for round in $(seq 1 "$auth_rounds"); do
        for run in "${runs[@]}"; do
          case "$run" in
            wrong) host="auth.test:${ports[tolvar]}" expect=401 authorization=(--authorization "$(basic "$auth_user" wrong-password)") ;;
            right) host="auth.test:${ports[tolvar]}" expect=200 authorization=(--authorization "$(basic "$auth_user" "$auth_password")") ;;
            none) host="127.0.0.1:${ports[tolvar]}" expect=200 authorization=() ;;
          esac
          echo "auth: tolvar, round $round, $run credentials" >&2
          client "$((auth_seconds + 60))" auth-rate --port "${ports[tolvar]}" --pids "$tolvar_pid" \
            --path /1k.html --host-header "$host" "${authorization[@]}" --label "$run" --expect "$expect" \
            --clients "$auth_clients" --seconds "$auth_seconds" --authfile-text "$authfile_text" \
            --round "$round" --out "$work/results/auth_$run-$round.json"
        done
        runs=("${runs[2]}" "${runs[1]}" "${runs[0]}")
      done
      stop_servers
      ;;
    fd-limit)
      : >"$work/tolvar-limited.log"
      start_tolvar "$work/tolvar-limited.log" -n "$fd_limit"
      check tolvar
      echo "fd-limit: tolvar with $fd_limit descriptors, $fd_clients clients" >&2
      client "$((2 * fd_timeout + 60))" burst --port "${ports[tolvar]}" --pids "$tolvar_pid" --path /1k.html \
        --length "$small_length" --clients "$fd_clients" --timeout "$fd_timeout" \
        --log "$work/tolvar-limited.log" --out "$work/results/burst_tolvar.json"
      stop_servers
      ;;
  esac
done

echo
echo "large files, storms, a large authentication file and a descriptor limit on loopback,"
echo "$(nproc) processors shared with other work: compare the ratios, not the absolute figures"
echo
python3 "$here/bench/large_files.py" report "$work/results"
