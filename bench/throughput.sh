#!/usr/bin/env bash
# Throughput of tolvar next to nginx, both serving the same generated document
# root on loopback, one request per connection ("Connection: close"), for a
# 1 KiB and a 1 MiB document. Three rounds; in each round the two servers take
# turns on each document. Prints the median requests per second of each and
# the ratio tolvar/nginx.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), DURATION (wrk
# run length, default 10s), CONNECTIONS (default 32), THREADS (wrk threads,
# default 2), ROUNDS (default 3).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
tolvar="${TOLVAR_BINARY:-$here/build/tolvar}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
rounds="${ROUNDS:-3}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "throughput: $tool is missing (make deps)" >&2; exit 1; }
done
[ -x "$tolvar" ] || { echo "throughput: no server binary at $tolvar (make build)" >&2; exit 1; }

work="$(mktemp -d /tmp/tolvar-throughput-XXXXXX)"
tolvar_pid=""
nginx_pid=""
cleanup() {
  # Only the processes this script started, by their PID.
  [ -n "$tolvar_pid" ] && kill "$tolvar_pid" 2>/dev/null && wait "$tolvar_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The same documents for both servers. nginx's workers may run as an
# unprivileged user, so the tree is readable by everyone.
root="$work/www"
mkdir -p "$root"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$root/1k.html"
head -c $((1024 * 1024)) /dev/urandom >"$root/1m.bin"
chmod 755 "$work" "$root"
chmod 644 "$root"/*

tolvar_port="$(free_port)"
nginx_port="$(free_port)"

cat >"$work/tolvar.yaml" <<EOF
hosts:
  "127.0.0.1:$tolvar_port":
    root: "$root"
ssl: {}
loglevel: info
EOF

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; application/octet-stream bin; }
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
EOF

"$tolvar" -f "$work/tolvar.yaml" >"$work/tolvar.log" 2>&1 &
tolvar_pid=$!
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' >"$work/nginx/stdout.log" 2>&1 &
nginx_pid=$!

# Both must answer 200 with the full document before anything is measured.
check() {
  local name=$1 port=$2 path=$3 size=$4 answer
  for _ in $(seq 1 50); do
    answer="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port$path" || true)"
    [ "$answer" = "200 $size" ] && return 0
    sleep 0.1
  done
  echo "throughput: $name answered '$answer' for $path, expected '200 $size'" >&2
  exit 1
}
for server in "tolvar $tolvar_port" "nginx $nginx_port"; do
  set -- $server
  check "$1" "$2" /1k.html 1024
  check "$1" "$2" /1m.bin $((1024 * 1024))
done

# One wrk run; prints its requests per second after checking that it saw no
# socket errors and no answer other than 2xx or 3xx.
measure() {
  local name=$1 port=$2 path=$3 output
  output="$(wrk -t "$threads" -c "$connections" -d "$duration" -H "Connection: close" \
    "http://127.0.0.1:$port$path")"
  if grep -q -E 'Socket errors|Non-2xx or 3xx' <<<"$output"; then
    echo "throughput: $name $path reported errors:" >&2
    echo "$output" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$output"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A results
for round in $(seq 1 "$rounds"); do
  for doc in 1k.html 1m.bin; do
    results[tolvar,$doc]+=" $(measure tolvar "$tolvar_port" "/$doc")"
    results[nginx,$doc]+=" $(measure nginx "$nginx_port" "/$doc")"
    echo "round $round $doc: tolvar ${results[tolvar,$doc]##* } nginx ${results[nginx,$doc]##* }" >&2
  done
done

echo
echo "wrk -t$threads -c$connections -d$duration -H 'Connection: close', $rounds rounds, $(nproc) processors"
printf '%-10s %16s %16s %8s   %s\n' document "tolvar req/s" "nginx req/s" ratio "rounds (tolvar | nginx)"
for doc in 1k.html 1m.bin; do
  # shellcheck disable=SC2086
  t="$(median ${results[tolvar,$doc]})"
  # shellcheck disable=SC2086
  n="$(median ${results[nginx,$doc]})"
  ratio="$(awk -v t="$t" -v n="$n" 'BEGIN { printf "%.2f", t / n }')"
  printf '%-10s %16.0f %16.0f %8s   %s |%s\n' "$doc" "$t" "$n" "$ratio" "${results[tolvar,$doc]}" "${results[nginx,$doc]}"
done
