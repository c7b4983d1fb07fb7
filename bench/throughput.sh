#!/usr/bin/env bash
# Throughput of tolvar next to nginx, and next to h2o where it is installed
# (Debian package h2o), all serving the same generated document root on
# loopback, one request per connection ("Connection: close"), for a 1 KiB, a
# 64 KiB and a 1 MiB document, over plain HTTP and over TLS. In each round the
# servers take turns on each document (who goes first changes from round to
# round). Prints, per mode, the median requests per second of each server,
# the ratio of tolvar to each peer by the medians and as the median of the
# rounds' own ratios ("by round"), and every round's figures.
#
# With --keepalive (or KEEPALIVE=1) wrk keeps its connections open instead
# (its default, no "Connection: close"), for the 1 KiB, the 64 KiB and the 1 MiB
# document: nginx keeps them with its defaults, and tolvar's configuration
# gets "keepalive_timeout: 15" (a tolvar that does not know the key warns at
# start, which the report repeats, and closes after every answer as before).
#
# TLS: all servers use the same RSA 2048 key and self-signed certificate
# (made with openssl into the temporary directory at every run), one TLS
# version (TLS_VERSION: 1.3, the default, or 1.2) and the same cipher suite,
# which the script checks with openssl s_client. With TLS 1.3 each serves
# that version alone with its default suites. With TLS 1.2 tolvar's list is
# fixed and its order wins, so nginx is given the one suite tolvar picks for
# an RSA key (CIPHER); h2o 2.2 cannot be held to TLS 1.2 and is left out of
# the TLS mode then. All keep
# session resumption on (nginx: shared session cache and tickets; tolvar and
# h2o: their defaults); h2o runs with its defaults otherwise (a thread per
# processor, its RSA key in a separate process). Before measuring, a short wrk run through a counting relay
# (bench/tls_handshakes.py) shows how many of wrk's connections resumed a
# session and how many made a full handshake.
#
# With --access-log (or ACCESS_LOG=1) it measures tolvar alone instead: two
# instances serve the 1 KiB document over plain HTTP, one without and one
# with an access log (a file in the run's temporary directory), taking turns
# in each round; the report gives their medians, the ratio on/off and the
# lines the log holds at the end.
#
# Settings (environment): TOLVAR_BINARY (default build/tolvar), MODE (plain,
# tls or both; default both), DURATION (wrk run length, default 10s),
# CONNECTIONS (default 32), THREADS (wrk threads, default 2), ROUNDS (default
# 3), TLS_VERSION (1.3 or 1.2, default 1.3), CIPHER (the TLS 1.2 suite nginx
# is given, default ECDHE-RSA-CHACHA20-POLY1305), KEEPALIVE (1: as
# --keepalive), TOLVAR_KEEPALIVE (1: tolvar gets "keepalive_timeout: 15"
# while wrk still closes after each request, for one request per connection
# on a server that keeps connections). The default run takes about 2 modes x
# 3 documents x 3 servers x ROUNDS x DURATION (9 minutes).
set -euo pipefail

keepalive="${KEEPALIVE:-0}"
access_log="${ACCESS_LOG:-0}"
for arg in "$@"; do
  case "$arg" in
    --keepalive) keepalive=1 ;;
    --access-log) access_log=1 ;;
    *) echo "throughput: unknown argument '$arg' (only --keepalive, --access-log)" >&2; exit 1 ;;
  esac
done

bench_name=throughput
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
mode="${MODE:-both}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
rounds="${ROUNDS:-3}"
cipher="${CIPHER:-ECDHE-RSA-CHACHA20-POLY1305}"
tls_version="${TLS_VERSION:-1.3}"
case "$tls_version" in
  1.2 | 1.3) ;;
  *) echo "throughput: TLS_VERSION must be 1.2 or 1.3, not '$tls_version'" >&2; exit 1 ;;
esac

case "$mode" in
  plain) modes=(plain) ;;
  tls) modes=(tls) ;;
  both) modes=(plain tls) ;;
  *) echo "throughput: MODE must be plain, tls or both, not '$mode'" >&2; exit 1 ;;
esac

require_tools wrk nginx curl python3 openssl timeout
make_work throughput
servers=(tolvar nginx)
if command -v h2o >/dev/null; then
  servers+=(h2o)
else
  echo "throughput: h2o is not installed (Debian package h2o); it is left out" >&2
fi
# The servers measured in a mode: h2o cannot be held to TLS 1.2.
servers_of() {
  local server
  for server in "${servers[@]}"; do
    [ "$1" = tls ] && [ "$server" = h2o ] && [ "$tls_version" = 1.2 ] && continue
    printf '%s ' "$server"
  done
}

# The same documents for both servers. nginx's workers may run as an
# unprivileged user, so the tree is readable by everyone.
root="$work/www"
mkdir -p "$root"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$root/1k.html"
head -c $((64 * 1024)) /dev/urandom >"$root/64k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$root/1m.bin"
chmod 755 "$work" "$root"
chmod 644 "$root"/*
documents=(1k.html 64k.bin 1m.bin)
wrk_header=(-H "Connection: close")
[ "$keepalive" = 1 ] && wrk_header=()
declare -A sizes=([1k.html]=1024 [64k.bin]=$((64 * 1024)) [1m.bin]=$((1024 * 1024)))

# One wrk run; prints its requests per second after checking that it saw no
# socket errors and no answer other than 2xx or 3xx.
measure() {
  local name=$1 url=$2 output
  output="$(wrk -t "$threads" -c "$connections" -d "$duration" "${wrk_header[@]}" "$url")"
  if grep -q -E 'Socket errors|Non-2xx or 3xx' <<<"$output"; then
    echo "throughput: $name $url reported errors:" >&2
    echo "$output" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$output"
}


# The access log's cost: tolvar without and with it, on the 1 KiB document.
if [ "$access_log" = 1 ]; then
  declare -A log_ports=([off]="$(free_port)" [on]="$(free_port)") log_pids=()
  for setting in off on; do
    {
      echo "hosts:"
      echo "  \"127.0.0.1:${log_ports[$setting]}\": {root: \"$root\"}"
      echo "ssl: {}"
      [ "$setting" = on ] && echo "access_log: \"$work/access.log\""
      [ "$keepalive" = 1 ] && echo "keepalive_timeout: 15"
    } >"$work/$setting.yaml"
    tolvar_config="$work/$setting.yaml" start_tolvar "$work/tolvar-$setting.log"
    log_pids[$setting]=$tolvar_pid
  done
  # Both instances are this script's own: stopped by their PIDs at exit.
  tolvar_pid=""
  stop_log_instances() {
    local pid
    for pid in "${log_pids[@]}"; do
      if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
    done
    rm -rf "$work"
  }
  trap stop_log_instances EXIT
  for setting in off on; do
    wait_served "tolvar ($setting)" "http://127.0.0.1:${log_ports[$setting]}/1k.html" 1024 10
  done
  declare -A log_results
  for round in $(seq 1 "$rounds"); do
    order=(off on)
    [ $((round % 2)) -eq 0 ] && order=(on off)
    for setting in "${order[@]}"; do
      log_results[$setting]+=" $(measure "tolvar ($setting)" "http://127.0.0.1:${log_ports[$setting]}/1k.html")"
    done
    echo "round $round: off ${log_results[off]##* } on ${log_results[on]##* }" >&2
  done
  # shellcheck disable=SC2086
  off="$(median ${log_results[off]})"
  # shellcheck disable=SC2086
  on="$(median ${log_results[on]})"
  echo
  echo "wrk -t$threads -c$connections -d$duration ${wrk_header[*]}, 1 KiB, plain HTTP, $rounds rounds, $(nproc) processors"
  printf '%-12s %12s %12s %7s %9s   %s\n' "" "log off" "log on" ratio "by round" "rounds (off | on)"
  printf '%-12s %12.0f %12.0f %7.3f %9.3f   %s |%s\n' "req/s" "$off" "$on" \
    "$(awk -v a="$on" -v b="$off" 'BEGIN { print a / b }')" "$(median_of_ratios "${log_results[on]}" "${log_results[off]}")" \
    "${log_results[off]}" "${log_results[on]}"
  echo "access log: $(wc -l <"$work/access.log") lines, $(du -h "$work/access.log" | cut -f1);" \
    "warnings: $(grep -c 'Access log:' "$work/tolvar-on.log" || true)"
  exit 0
fi

# One key and self-signed certificate for both servers, made for this run only.
tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tls/bench.key" -out "$tls/bench.crt" 2>/dev/null

declare -A ports=(
  [tolvar,plain]="$(free_port)" [tolvar,tls]="$(free_port)"
  [nginx,plain]="$(free_port)" [nginx,tls]="$(free_port)"
  [h2o,plain]="$(free_port)" [h2o,tls]="$(free_port)"
)
declare -A schemes=([plain]=http [tls]=https)

cat >"$work/tolvar.yaml" <<EOF
hosts:
  "127.0.0.1:${ports[tolvar,plain]}":
    root: "$root"
  "127.0.0.1:${ports[tolvar,tls]}":
    root: "$root"
ssl:
  ${ports[tolvar,tls]}:
    key: "$tls/bench.key"
    cert: "$tls/bench.crt"
    protocols: [TLSv$tls_version]
loglevel: info
EOF
if [ "$keepalive" = 1 ] || [ "${TOLVAR_KEEPALIVE:-0}" = 1 ]; then
  echo "keepalive_timeout: 15" >>"$work/tolvar.yaml"
fi

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
$(nginx_http_settings)
  server {
    listen 127.0.0.1:${ports[nginx,plain]};
    root $root;
  }
  server {
    listen 127.0.0.1:${ports[nginx,tls]} ssl;
    root $root;
    ssl_certificate $tls/bench.crt;
    ssl_certificate_key $tls/bench.key;
    ssl_protocols TLSv$tls_version;
    ssl_ciphers $cipher;
    ssl_prefer_server_ciphers on;
    ssl_session_cache shared:SSL:10m;
    ssl_session_tickets on;
  }
}
EOF

# h2o with one listener per mode, no access log.
mkdir -p "$work/h2o"
cat >"$work/h2o/h2o.conf" <<EOF
user: $(id -un)
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
hosts:
  "plain":
    listen:
      host: 127.0.0.1
      port: ${ports[h2o,plain]}
    paths:
      /:
        file.dir: $root
  "tls":
    listen:
      host: 127.0.0.1
      port: ${ports[h2o,tls]}
      ssl:
        certificate-file: $tls/bench.crt
        key-file: $tls/bench.key
        minimum-version: TLSv$tls_version
    paths:
      /:
        file.dir: $root
EOF
h2o_pid=""
# shellcheck disable=SC2317 # run by the EXIT trap
stop_throughput_servers() {
  if [ -n "$h2o_pid" ] && kill "$h2o_pid" 2>/dev/null; then wait "$h2o_pid" 2>/dev/null || true; fi
  cleanup
}
trap stop_throughput_servers EXIT

start_tolvar "$work/tolvar.log"
start_nginx
if [[ " ${servers[*]} " == *" h2o "* ]]; then
  h2o -c "$work/h2o/h2o.conf" >>"$work/h2o/stdout.log" 2>&1 &
  h2o_pid=$!
fi

# Both must answer 200 with the full document before anything is measured.
for m in "${modes[@]}"; do
  for server in $(servers_of "$m"); do
    for doc in "${documents[@]}"; do
      wait_served "$server" "${schemes[$m]}://127.0.0.1:${ports[$server,$m]}/$doc" "${sizes[$doc]}" 10
    done
  done
done

# What a client with OpenSSL's default offer (as wrk's) negotiates, in one
# line: protocol, cipher suite, key exchange group, signature.
negotiated() {
  timeout 10 openssl s_client -connect "127.0.0.1:$1" -brief </dev/null 2>&1 |
    awk -F': ' '/^Protocol version/ { p = $2 } /^Ciphersuite/ { c = $2 }
      /^Server Temp Key/ { k = $2 } /^Signature type/ { s = $2 }
      END { printf "%s %s, key exchange %s, signature %s\n", p, c, k, s }'
}

# How many of five reconnections of openssl s_client resumed the session.
reconnections_resumed() {
  timeout 20 openssl s_client -connect "127.0.0.1:$1" -reconnect </dev/null 2>/dev/null |
    awk '/^Reused,/ { r++ } /^New,/ { n++ } END { printf "%d of %d\n", r, r + n - 1 }'
}

if [[ " ${modes[*]} " == *" tls "* ]]; then
  echo "TLS as negotiated by a client with OpenSSL's default cipher offer (as wrk's):" >&2
  declare -A suites resumption
  for server in $(servers_of tls); do
    port="${ports[$server,tls]}"
    suites[$server]="$(negotiated "$port")"
    printf '  %-7s %s\n' "$server" "${suites[$server]}" >&2
    printf '  %-7s openssl s_client -reconnect: %s reconnections resumed\n' "" "$(reconnections_resumed "$port")" >&2
    if [ "$tls_version" = 1.3 ]; then
      # The relay reads handshakes in the clear, which TLS 1.3 encrypts.
      resumption[$server]="not counted under TLS 1.3"
      continue
    fi
    relay="$(python3 "$here/bench/tls_handshakes.py" "$port" 20 -- \
      wrk -t 1 -c 4 -d 2s -H "Connection: close" "https://127.0.0.1:{port}/1k.html")"
    resumption[$server]="$(awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
      END { printf "wrk resumed %d of %d connections (%d full handshakes, %d in flight when wrk stopped)",
        v["resumed"], v["connections"], v["full"], v["unknown"] }' <<<"$relay")"
    printf '  %-7s a 2 s wrk run with 4 connections through a counting relay: %s\n' "" "$relay" >&2
  done
  for server in $(servers_of tls); do
    if [ "${suites[tolvar]}" != "${suites[$server]}" ]; then
      echo "throughput: tolvar and $server negotiate different TLS settings; set CIPHER to tolvar's suite" >&2
      exit 1
    fi
  done
fi

declare -A results
order=("${servers[@]}")
for round in $(seq 1 "$rounds"); do
  for m in "${modes[@]}"; do
    for doc in "${documents[@]}"; do
      for server in "${order[@]}"; do
        [[ " $(servers_of "$m") " == *" $server "* ]] || continue
        results[$m,$server,$doc]+=" $(measure "$server" "${schemes[$m]}://127.0.0.1:${ports[$server,$m]}/$doc")"
      done
      line="round $round $m $doc:"
      for server in $(servers_of "$m"); do line+=" $server ${results[$m,$server,$doc]##* }"; done
      echo "$line" >&2
    done
  done
  # The next round starts with the server that went second.
  order=("${order[@]:1}" "${order[0]}")
done

echo
if [ "$keepalive" = 1 ]; then
  echo "wrk -t$threads -c$connections -d$duration (keep-alive), $rounds rounds, $(nproc) processors"
  if grep -q 'unknown key "keepalive_timeout"' "$work/tolvar.log"; then
    echo "tolvar ignores keepalive_timeout here, so it still closes after every answer"
  fi
else
  echo "wrk -t$threads -c$connections -d$duration -H 'Connection: close', $rounds rounds, $(nproc) processors"
fi
for m in "${modes[@]}"; do
  echo
  if [ "$m" = plain ]; then
    echo "plain HTTP"
  else
    echo "TLS: ${suites[tolvar]}"
    line="session resumption:"
    for server in $(servers_of tls); do line+=" $server: ${resumption[$server]};"; done
    echo "${line%;}"
  fi
  # shellcheck disable=SC2046 # the server names are single words
  print_ratio_table "$m," $(servers_of "$m")
done
