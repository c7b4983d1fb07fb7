#!/usr/bin/env bash
# tolvar next to nginx with very large documents, HEAD storms, a large
# authentication file, a small descriptor limit and documents whose tags are
# not known yet, both serving the same generated document root on a plain
# loopback port, measured by bench/large_files.py (Python 3, standard library
# only). Sparse files made with truncate (ftruncate): they take no disk space
# and read as zeros.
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
#  (8) cold-small: a GET of a 1 KiB document IDLE_PROBES times, PROBE_INTERVAL
#      seconds apart, with nothing else going on (median and maximum); then
#      the same probes while COLD_CLIENTS clients send HEAD for as many
#      distinct COLD_GIB GiB files whose tags are not known (a fresh start),
#      until every HEAD is answered (probing at least 2 s, at most COLD_BOUND
#      seconds): the probes' median and maximum against the target (twice the
#      idle median plus 5 ms) and when each HEAD was answered. nginx reads
#      nothing for a HEAD.
#  (9) growing: a GROWING_MIB MiB file rewritten in place at GROWING_RATE_MIB
#      MiB/s by a writer process, so that it has always changed within the
#      last second, while HEAD_CLIENTS clients send HEAD for it in a loop for
#      GROWING_SECONDS seconds (each given HEAD_TIMEOUT seconds): the HEADs
#      counted by status (200, 503, other, time-outs) and their latency; the
#      1 KiB probes as in (8).
#  (10) many-cold: MANY_FILES HEADs at once of as many distinct MANY_KIB KiB
#      files whose tags are not known (a fresh start; one asyncio client, each
#      request given MANY_TIMEOUT seconds): answers counted by status (200,
#      503, other, time-outs) and their latency; the 1 KiB probes as in (8).
#      HEAD, so that the figures are the tags' and not the client's reading
#      of MANY_FILES bodies at once.
#  (11) prehash (tolvar only): a host with "prehash: true" on a root holding a
#      PREHASH_GIB GiB file and a few small ones: its "Prehash done" line
#      awaited (at most PREHASH_TIMEOUT seconds), the walk's time taken from
#      it, then two GETs of the large file (the head and its first MiB): time
#      to first byte, and tolvar's CPU time since its start. Then the same
#      GETs sent at once after the start, while the walk runs, and without
#      prehash, where the first GET waits for the hash.
#
# The LARGE_GIB file is read once into the page cache before anything is
# measured, so that no server pays for the machine's first touch of that much
# memory (on a virtual machine whose host takes back free memory, that first
# touch alone can cost seconds per GiB); so are the growing, many-cold and
# prehash files at the start of their case. The HUGE_GIB file and the cold
# files of (8) together cannot stay in the cache and are read through it.
# Servers are started afresh for every case (in (8) to (10) only the one
# measured runs), with the descriptor soft limit raised to the hard limit
# (except in fd-limit); every request has a time limit and every client run
# an outer bound, so the script always ends. The default run takes about
# eight minutes, most of it tolvar hashing the 64 GiB file and the cold files;
# the load average is printed before every case.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), CASES (any of
# get parallel head storm huge auth fd-limit cold-small growing many-cold
# prehash; default all), LARGE_GIB (default 1), HUGE_GIB (default 64),
# GET_TIMEOUT (seconds per request of the large file, default 120),
# PARALLEL_CLIENTS (default 4), STORM_CLIENTS (default 4), STORM_SECONDS
# (default 20), PROBE_TIMEOUT (seconds for the GET after the storm, default
# 60), HUGE_TIMEOUT (seconds, default 180), HUGE_BODY_KIB (default 1024),
# AUTH_MIB (default 10), AUTH_CLIENTS (default 4), AUTH_SECONDS (default 5),
# AUTH_ROUNDS (default 2), FD_LIMIT (default 64), FD_CLIENTS (default 100),
# FD_TIMEOUT (seconds, default 30), RSS_INTERVAL (seconds, default 0.02);
# for (8) to (10): IDLE_PROBES (default 21), PROBE_INTERVAL (seconds, default
# 0.1), LATENCY_TIMEOUT (seconds per 1 KiB probe, default 10), COLD_GIB
# (default 8), COLD_CLIENTS (default 4), COLD_BOUND (seconds, default 120),
# GROWING_MIB (default 256), GROWING_RATE_MIB (default 16), GROWING_SECONDS
# (default 20), HEAD_CLIENTS (default 4), HEAD_TIMEOUT (seconds, default 30),
# MANY_FILES (default 1000), MANY_KIB (default 1024), MANY_TIMEOUT (seconds,
# default 60); for (11): PREHASH_GIB (default 8), PREHASH_TIMEOUT (seconds,
# default 180).
set -euo pipefail

bench_name=large_files
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
read -r -a cases <<<"${CASES:-get parallel head storm huge auth fd-limit cold-small growing many-cold prehash}"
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
idle_probes="${IDLE_PROBES:-21}"
probe_interval="${PROBE_INTERVAL:-0.1}"
latency_timeout="${LATENCY_TIMEOUT:-10}"
cold_gib="${COLD_GIB:-8}"
cold_clients="${COLD_CLIENTS:-4}"
cold_bound="${COLD_BOUND:-120}"
growing_mib="${GROWING_MIB:-256}"
growing_rate_mib="${GROWING_RATE_MIB:-16}"
growing_seconds="${GROWING_SECONDS:-20}"
head_clients="${HEAD_CLIENTS:-4}"
head_timeout="${HEAD_TIMEOUT:-30}"
many_files="${MANY_FILES:-1000}"
many_kib="${MANY_KIB:-1024}"
many_timeout="${MANY_TIMEOUT:-60}"
prehash_gib="${PREHASH_GIB:-8}"
prehash_timeout="${PREHASH_TIMEOUT:-180}"

require_tools nginx curl python3 timeout truncate
require_cases get parallel head storm huge auth fd-limit cold-small growing many-cold prehash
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
# Files whose tags tolvar does not know until it reads them: one per client
# in (8), one for (9), MANY_FILES in a directory for (10), and the root of
# (11), outside the shared one.
cold_paths=()
if wants cold-small; then
  for i in $(seq 1 "$cold_clients"); do
    truncate -s "${cold_gib}G" "$root/cold-$i.bin"
    cold_paths+=("/cold-$i.bin")
  done
fi
cold_length=$((cold_gib * 1024 * 1024 * 1024))
truncate -s "${growing_mib}M" "$root/growing.bin"
growing_length=$((growing_mib * 1024 * 1024))
if wants many-cold; then
  mkdir -p "$root/many"
  # shellcheck disable=SC2046 # one name per number
  printf "$root/many/%04d.bin\n" $(seq 1 "$many_files") | xargs truncate -s "${many_kib}K"
fi
many_length=$((many_kib * 1024))
prehash_root="$work/prehash"
prehash_length=$((prehash_gib * 1024 * 1024 * 1024))
mkdir -p "$prehash_root"
if wants prehash; then
  truncate -s "${prehash_gib}G" "$prehash_root/large.bin"
  cp "$root/1k.html" "$prehash_root/1k.html"
  head -c 65536 /dev/urandom >"$prehash_root/64k.bin"
  truncate -s 1M "$prehash_root/1m.bin"
fi
chmod 755 "$work"
find "$root" "$prehash_root" -type d -exec chmod 755 {} +
find "$root" "$prehash_root" -type f -exec chmod 644 {} +
# The large file in the page cache, as said above.
cache() { timeout 300 cat "$@" >/dev/null; }
if wants get || wants parallel || wants head || wants storm; then cache "$root/large.bin"; fi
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

# (11): the same host with and without the walk; at info level, which
# carries the "Prehash done" line.
for walk in true false; do
  cat >"$work/tolvar-prehash-$walk.yaml" <<EOF
hosts:
  "127.0.0.1:${ports[tolvar]}":
    root: "$prehash_root"
    prehash: $walk
ssl: {}
loglevel: info
EOF
done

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

# One server alone, from a fresh start (tolvar with its descriptor soft limit
# raised), serving the small document.
start_one() {
  if [ "$1" = tolvar ]; then start_tolvar "$work/tolvar.log" -S -n "$nofile"; else start_nginx; fi
  check "$1"
}

# The 1 KiB probes of (8) to (10).
probing=(--probe-path /1k.html --probe-length "$small_length" --probe-interval "$probe_interval"
  --probe-timeout "$latency_timeout" --idle-probes "$idle_probes")
load_now() { cut -d' ' -f1 /proc/loadavg; }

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
  echo "large_files: $c, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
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
    cold-small)
      for name in "${order[@]}"; do
        start_one "$name"
        echo "cold-small: $name, $cold_clients HEADs of ${cold_gib} GiB files (load average $(load_now))" >&2
        client "$((cold_bound + idle_probes + 2 * latency_timeout + 60))" cold-small \
          --port "${ports[$name]}" --pids "$(pid_of "$name")" "${probing[@]}" --paths "${cold_paths[@]}" \
          --length "$cold_length" --clients "$cold_clients" --bound "$cold_bound" \
          --out "$work/results/cold-small_$name.json"
        stop_servers
      done
      swap_order
      ;;
    growing)
      cache "$root/growing.bin"
      for name in "${order[@]}"; do
        start_one "$name"
        echo "growing: $name, $head_clients clients for ${growing_seconds}s (load average $(load_now))" >&2
        client "$((growing_seconds + head_timeout + idle_probes + 2 * latency_timeout + 60))" growing \
          --port "${ports[$name]}" --pids "$(pid_of "$name")" "${probing[@]}" --path /growing.bin \
          --file "$root/growing.bin" --length "$growing_length" --clients "$head_clients" \
          --seconds "$growing_seconds" --timeout "$head_timeout" --rate-mib "$growing_rate_mib" \
          --out "$work/results/growing_$name.json"
        stop_servers
      done
      swap_order
      ;;
    many-cold)
      cache "$root"/many/*.bin
      for name in "${order[@]}"; do
        start_one "$name"
        echo "many-cold: $name, $many_files files (load average $(load_now))" >&2
        client "$((2 * many_timeout + idle_probes + 2 * latency_timeout + 60))" many-cold \
          --port "${ports[$name]}" --pids "$(pid_of "$name")" "${probing[@]}" --path /many \
          --files "$many_files" --length "$many_length" --timeout "$many_timeout" \
          --out "$work/results/many-cold_$name.json"
        stop_servers
      done
      swap_order
      ;;
    prehash)
      cache "$prehash_root/large.bin"
      # After the walk; at once, while it runs; without it.
      for variant in walked during plain; do
        wait_line=()
        tolvar_config="$work/tolvar-prehash-true.yaml"
        case "$variant" in
          walked) wait_line=(--wait-line) ;;
          plain) tolvar_config="$work/tolvar-prehash-false.yaml" ;;
        esac
        : >"$work/tolvar-prehash-$variant.log"
        start_tolvar "$work/tolvar-prehash-$variant.log" -S -n "$nofile"
        check tolvar
        echo "prehash: tolvar, $variant (load average $(load_now))" >&2
        client "$((3 * prehash_timeout + 60))" prehash --port "${ports[tolvar]}" --pids "$tolvar_pid" \
          --path /large.bin --log "$work/tolvar-prehash-$variant.log" "${wait_line[@]}" --variant "$variant" \
          --length "$prehash_length" --timeout "$prehash_timeout" --out "$work/results/prehash_$variant.json"
        stop_servers
      done
      tolvar_config=""
      ;;
  esac
done

echo
echo "large files, storms, a large authentication file, a descriptor limit and documents whose tags are not"
echo "known on loopback, $(nproc) processors shared with other work: compare the ratios, not the absolute figures"
echo
python3 "$here/bench/large_files.py" report "$work/results"
