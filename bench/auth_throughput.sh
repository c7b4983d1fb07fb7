#!/usr/bin/env bash
# Requests per second of documents behind Basic authentication when the
# authentication file holds a bcrypt line (cost 10, made by
# scripts/tolvar-passwd --bcrypt) next to when it holds a Base64 line. Both
# hosts are served by one tolvar on loopback and take turns in each round
# (who goes first alternates); wrk sends the right credentials on every
# request, as a browser does for every asset of a page. A bcrypt check costs
# tens of milliseconds on purpose, so without remembered verdicts the bcrypt
# host would answer a few dozen requests per second. Prints the time of the
# first request of each host (the bcrypt one runs crypt once), every round's
# figures, the medians and the ratio bcrypt/Base64 of the medians.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), DURATION
# (wrk run length, default 5s), CONNECTIONS (default 40: a page of 40
# assets), THREADS (wrk threads, default 2), ROUNDS (default 3).
set -euo pipefail

bench_name=auth_throughput
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-40}"
threads="${THREADS:-2}"
rounds="${ROUNDS:-3}"

require_tools wrk curl python3 timeout
make_work auth

port="$(free_port)"
mkdir -p "$work/site"
head -c 1024 /dev/zero | tr '\0' 'a' >"$work/site/asset.css"
printf 'wonderland\n' | "$here/scripts/tolvar-passwd" alice >"$work/users-base64"
printf 'wonderland\n' | "$here/scripts/tolvar-passwd" --bcrypt alice >"$work/users-bcrypt"
cat >"$work/tolvar.yaml" <<YAML
hosts:
  base64.test:$port:
    root: $work/site
    authfile: $work/users-base64
  bcrypt.test:$port:
    root: $work/site
    authfile: $work/users-bcrypt
ssl: {}
loglevel: warning
YAML
# A file changed within the last second is read again on every check until
# it settles; the measurement is of the settled state.
sleep 1.2
start_tolvar "$work/tolvar.log"
credentials="Basic $(printf 'alice:wonderland' | base64 -w 0)"
url="http://127.0.0.1:$port/asset.css"

for kind in base64 bcrypt; do
  answer=""
  for _ in $(seq 1 50); do
    answer="$(curl -s --max-time 5 -o /dev/null -w '%{http_code} %{time_total}' \
      -H "Host: $kind.test:$port" -H "Authorization: $credentials" "$url" || true)"
    [ "${answer%% *}" = 200 ] && break
    sleep 0.1
  done
  [ "${answer%% *}" = 200 ] || { echo "$bench_name: $kind host answered '$answer'" >&2; exit 1; }
  printf 'first request, %-6s file: %s s\n' "$kind" "${answer#* }"
done

# requests/s of one wrk run against the host of kind $1.
measure() {
  timeout --kill-after=5 120 wrk -t "$threads" -c "$connections" -d "$duration" \
    -H "Host: $1.test:$port" -H "Authorization: $credentials" "$url" |
    awk '/^Requests\/sec:/ { print $2 }'
}

declare -A results=([base64]="" [bcrypt]="")
order=(base64 bcrypt)
for round in $(seq 1 "$rounds"); do
  line="round $round:"
  for kind in "${order[@]}"; do
    rps="$(measure "$kind")"
    results[$kind]+="$rps "
    line+=" $kind $rps"
  done
  echo "$line"
  order=("${order[1]}" "${order[0]}")
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
base64_median="$(echo "${results[base64]}" | median)"
bcrypt_median="$(echo "${results[bcrypt]}" | median)"
echo "median requests/s: base64 $base64_median, bcrypt $bcrypt_median"
awk -v b="$bcrypt_median" -v p="$base64_median" \
  'BEGIN { printf "bcrypt/base64: %.3f (target: at least 0.9)\n", b / p }'
if grep -q '\[warning\]' "$work/tolvar.log"; then
  echo "$bench_name: the server warned:" >&2
  grep '\[warning\]' "$work/tolvar.log" | head -5 >&2
fi
