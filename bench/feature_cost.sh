#!/usr/bin/env bash
# What the per-client limits and the metrics cost on kept connections: three
# tolvar processes on loopback serve the same 1 KiB document with
# keepalive_timeout set, one without either key, one with `metrics`, one
# with client_connections and client_rate set high enough never to be hit;
# wrk loads each in turn (the order rotates each round). Prints every
# round's figures and the median of the rounds' ratios to the plain one.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), DURATION
# (wrk run length, default 5s), CONNECTIONS (default 32), THREADS (wrk
# threads, default 2), ROUNDS (default 5).
set -euo pipefail

bench_name=feature_cost
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
rounds="${ROUNDS:-5}"

require_tools wrk curl timeout
make_work cost

mkdir -p "$work/site"
head -c 1024 /dev/zero | tr '\0' 'a' >"$work/site/doc.css"
declare -A ports=([plain]="$(free_port)" [metrics]="$(free_port)" [limits]="$(free_port)")
metrics_port="$(free_port)"
pids=()
for kind in plain metrics limits; do
  port="${ports[$kind]}"
  extra=""
  case "$kind" in
    metrics) extra="metrics: 127.0.0.1:$metrics_port" ;;
    limits) extra=$'ports:\n  '"$port"$':\n    client_connections: 100000\n    client_rate: 1000000' ;;
  esac
  cat >"$work/$kind.yaml" <<YAML
hosts:
  "bench.test:$port": {root: $work/site}
ssl: {}
keepalive_timeout: 15
keepalive_requests: 1000000
loglevel: warning
$extra
YAML
  tolvar_config="$work/$kind.yaml" start_tolvar "$work/$kind.log"
  pids+=("$tolvar_pid")
done
# Every process is ended by its PID, whatever happens.
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; cleanup' EXIT

for kind in plain metrics limits; do
  url="http://127.0.0.1:${ports[$kind]}/doc.css"
  for _ in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url" || true)" = 200 ] && break
    sleep 0.1
  done
done

measure() {
  timeout --kill-after=5 120 wrk -t "$threads" -c "$connections" -d "$duration" \
    "http://127.0.0.1:${ports[$1]}/doc.css" | awk '/^Requests\/sec:/ { print $2 }'
}

declare -A results=([plain]="" [metrics]="" [limits]="")
order=(plain metrics limits)
for round in $(seq 1 "$rounds"); do
  line="round $round:"
  for kind in "${order[@]}"; do
    rps="$(measure "$kind")"
    results[$kind]+="$rps "
    line+=" $kind $rps"
  done
  echo "$line"
  order=("${order[1]}" "${order[2]}" "${order[0]}")
done
for kind in metrics limits; do
  printf '%s / plain: %s (median of the rounds'"'"' ratios)\n' "$kind" \
    "$(median_of_ratios "${results[$kind]}" "${results[plain]}")"
done
curl -s "http://127.0.0.1:$metrics_port/metrics" | grep '^tolvar_requests_total' || true
