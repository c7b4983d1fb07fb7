#!/usr/bin/env bash
# Start-up and host lookup with many virtual hosts. Generates a configuration
# of HOSTS hosts ("hN.example:PORT": {root: ...}) spread over PORT_COUNT
# loopback ports, starts tolvar on it and reports:
#
#  - start-up: the time from starting the process until every port's
#    "Listening on" line is in the log, and until the first host answers;
#    the server's resident memory (VmRSS) then, and the lines it logged;
#  - lookup: requests per second for the first host of the file and for the
#    last one, both on the same port and answering the same 6-byte document
#    (their roots differ, so each answer shows which host was chosen), one
#    request per connection, ROUNDS rounds with the order swapped every
#    round; the medians and their ratio last/first. With host lookup by hash
#    the ratio is about 1 whatever HOSTS is.
#
# Requests go through wrk when it is installed, else through one curl process
# per run that asks REQUESTS times. Every wait is bounded: start-up by
# STARTUP_BOUND seconds, each request run by RUN_BOUND seconds.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), HOSTS (default
# 200000), PORT_COUNT (default 3), STARTUP_BOUND (seconds, default 120),
# ROUNDS (default 3), DURATION (wrk run length, default 5s), CONNECTIONS
# (default 16), THREADS (wrk threads, default 2), REQUESTS (per curl run,
# default 2000), RUN_BOUND (seconds, default 120).
set -euo pipefail

bench_name=many_hosts
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
hosts="${HOSTS:-200000}"
port_count="${PORT_COUNT:-3}"
startup_bound="${STARTUP_BOUND:-120}"
rounds="${ROUNDS:-3}"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-16}"
threads="${THREADS:-2}"
requests="${REQUESTS:-2000}"
run_bound="${RUN_BOUND:-120}"

require_tools curl python3 timeout awk
[ "$hosts" -ge 2 ] || { echo "$bench_name: HOSTS must be at least 2" >&2; exit 1; }
[ "$port_count" -ge 1 ] || { echo "$bench_name: PORT_COUNT must be at least 1" >&2; exit 1; }
client_tool=curl
command -v wrk >/dev/null && client_tool=wrk
make_work many-hosts

# Distinct free ports (a few tries each, since two calls may hand out the
# same one).
ports=()
for _ in $(seq 1 "$port_count"); do
  for _ in $(seq 1 10); do
    candidate="$(free_port)"
    [[ " ${ports[*]} " == *" $candidate "* ]] || break
  done
  ports+=("$candidate")
done
port="${ports[0]}"

mkdir -p "$work/first" "$work/last"
printf 'first\n' >"$work/first/index.html"
printf 'last!\n' >"$work/last/index.html"
first_host="h0.example:$port"
last_host="h$((hosts - 1)).example:$port"

# Host i is on ports[i mod PORT_COUNT], except the last one, which shares the
# first host's port so that both are asked through the same listener.
awk -v n="$hosts" -v ports="${ports[*]}" -v first="$work/first" -v last="$work/last" 'BEGIN {
  k = split(ports, p, " ")
  print "hosts:"
  for (i = 0; i < n - 1; i++) printf "  \"h%d.example:%s\": {root: \"%s\"}\n", i, p[i % k + 1], first
  printf "  \"h%d.example:%s\": {root: \"%s\"}\n", n - 1, p[1], last
  print "ssl: {}"
  print "loglevel: info"
}' >"$work/tolvar.yaml"

now_ms() {
  local micros=${EPOCHREALTIME/./}
  echo $((micros / 1000))
}

# The body of / as host $1, or nothing; one bounded request.
body_of() {
  curl -s --max-time 5 -H "Host: $1" "http://127.0.0.1:$port/" || true
}

log="$work/tolvar.log"
started=$(now_ms)
start_tolvar "$log"
deadline=$((started + startup_bound * 1000))
listening_ms=""
answered_ms=""
while [ "$(now_ms)" -lt "$deadline" ]; do
  kill -0 "$tolvar_pid" 2>/dev/null || { echo "$bench_name: tolvar ended:" >&2; tail -n 5 "$log" >&2; exit 1; }
  if [ -z "$listening_ms" ]; then
    # The listening lines come last; the log's end is enough to find them.
    count="$(tail -c 65536 "$log" | grep -c 'Listening on' || true)"
    [ "$count" -ge "$port_count" ] && listening_ms=$(($(now_ms) - started))
  fi
  if [ -n "$listening_ms" ] && [ "$(body_of "$first_host")" = first ]; then
    answered_ms=$(($(now_ms) - started))
    break
  fi
  sleep 0.02
done
if [ -z "$answered_ms" ]; then
  echo "$bench_name: no answer within ${startup_bound}s (STARTUP_BOUND)" >&2
  exit 1
fi
rss_kib="$(awk '/^VmRSS:/ { print $2 }' "/proc/$tolvar_pid/status")"
log_lines="$(wc -l <"$log")"

for host in "$first_host" "$last_host"; do
  expected=first
  [ "$host" = "$last_host" ] && expected='last!'
  answer="$(body_of "$host")"
  if [ "$answer" != "$expected" ]; then
    echo "$bench_name: $host answered '$answer', expected '$expected'" >&2
    exit 1
  fi
done

# Requests per second of one run for host $1.
measure() {
  local host=$1 output
  if [ "$client_tool" = wrk ]; then
    output="$(timeout --kill-after=5 "$run_bound" wrk -t "$threads" -c "$connections" -d "$duration" \
      -H "Host: $host" -H "Connection: close" "http://127.0.0.1:$port/")"
    if grep -q -E 'Socket errors|Non-2xx or 3xx' <<<"$output"; then
      echo "$bench_name: $host: wrk reported errors:" >&2
      echo "$output" >&2
      exit 1
    fi
    awk '/^Requests\/sec:/ { print $2 }' <<<"$output"
  else
    local config="$work/curl.config" begin end
    for _ in $(seq 1 "$requests"); do
      printf 'url = "http://127.0.0.1:%s/"\noutput = "/dev/null"\n' "$port"
    done >"$config"
    begin=$(now_ms)
    timeout --kill-after=5 "$run_bound" curl -s --max-time 5 -K "$config" -H "Host: $host" \
      -H "Connection: close"
    end=$(now_ms)
    awk -v n="$requests" -v ms=$((end - begin)) 'BEGIN { printf "%.0f\n", n * 1000 / (ms > 0 ? ms : 1) }'
  fi
}


first_rates=()
last_rates=()
for round in $(seq 1 "$rounds"); do
  order=(first last)
  [ $((round % 2)) -eq 0 ] && order=(last first)
  for which in "${order[@]}"; do
    if [ "$which" = first ]; then
      first_rates+=("$(measure "$first_host")")
    else
      last_rates+=("$(measure "$last_host")")
    fi
  done
  echo "round $round: first ${first_rates[-1]} req/s, last ${last_rates[-1]} req/s" >&2
done
first_median="$(median "${first_rates[@]}")"
last_median="$(median "${last_rates[@]}")"

echo
echo "$hosts hosts on $port_count ports, $(nproc) processors, $("$tolvar" --version 2>/dev/null | head -n 1)"
echo "start-up: listening after $((listening_ms))ms, first answer after ${answered_ms}ms," \
  "VmRSS ${rss_kib} KiB, ${log_lines} log lines"
if [ "$client_tool" = wrk ]; then
  echo "lookup: wrk -t$threads -c$connections -d$duration -H 'Connection: close', $rounds rounds"
else
  echo "lookup: curl, $requests requests per run, one process, $rounds rounds"
fi
printf '  first host (%s): %s req/s (rounds: %s)\n' "$first_host" "$first_median" "${first_rates[*]}"
printf '  last host  (%s): %s req/s (rounds: %s)\n' "$last_host" "$last_median" "${last_rates[*]}"
awk -v f="$first_median" -v l="$last_median" 'BEGIN { printf "  last/first: %.2f\n", l / f }'
