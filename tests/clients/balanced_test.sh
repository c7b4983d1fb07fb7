#!/usr/bin/env bash
# The example of an instance behind a balancer (examples/balanced.yaml): curl
# sends a PROXY header (as HAProxy's send-proxy) to the loopback-only port,
# and reaches the dual-stack port over IPv4 and, where the machine has it,
# IPv6; the access log has a Combined-format line for each answer, and a
# connection without the header is closed unanswered.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }

proxy_port=$(free_port)
direct_port=$(free_port)
cp "$TOLVAR_SOURCE_DIR/examples/balanced.yaml" "$WORK/tolvar.yaml"
with_ports "$WORK/tolvar.yaml" "8080=$proxy_port" "8081=$direct_port"
mkdir -p "$WORK/sites/www"
printf 'fleet member\n' >"$WORK/sites/www/index.html"

start_tolvar "$WORK" balanced -f tolvar.yaml

www="www.example.test"
# Waits (bounded: 100 tries of 50 ms) until the URL is answered 200.
wait_answered() {
  local try
  for try in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$@" || true)" = 200 ] && return 0
    sleep 0.05
  done
  cat "$WORK/balanced.err" >&2
  echo "FAIL: no answer from $*" >&2
  exit 1
}
wait_answered -H "Host: $www:$direct_port" "http://127.0.0.1:$direct_port/"

body=$(curl -sS --max-time 10 --haproxy-protocol -H "Host: $www:$proxy_port" \
  -A 'fleet "test"' "http://127.0.0.1:$proxy_port/index.html")
expect_eq "answer through the PROXY port" "fleet member" "$body"

# Closed at once, with or without a reset: curl's "empty reply" (52) or
# "failure receiving" (56), never an HTTP status.
rc=0
status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H "Host: $www:$proxy_port" \
  "http://127.0.0.1:$proxy_port/") || rc=$?
expect_eq "no header: closed without an answer" "000 yes" \
  "$status $([ "$rc" = 52 ] || [ "$rc" = 56 ] && echo yes || echo "no (curl exit $rc)")"

body=$(curl -sS --max-time 10 -H "Host: $www:$direct_port" "http://127.0.0.1:$direct_port/index.html")
expect_eq "IPv4 client of the dual-stack port" "fleet member" "$body"
expected_lines=3
if python3 -c 'import socket; s = socket.socket(socket.AF_INET6); s.bind(("::1", 0))' 2>/dev/null; then
  body=$(curl -sS --max-time 10 -g -H "Host: $www:$direct_port" "http://[::1]:$direct_port/index.html")
  expect_eq "IPv6 client of the dual-stack port" "fleet member" "$body"
  expected_lines=4
else
  echo "ok: ::1 cannot be bound here, the IPv6 client is skipped"
fi

# The lines: the first is the readiness probe's. Wait for the writer thread.
for _ in $(seq 1 100); do
  [ "$(wc -l <"$WORK/access.log")" -ge "$expected_lines" ] && break
  sleep 0.05
done
combined='^[^ ]+ - [^ ]+ \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\] "([^"\\]|\\x[0-9A-F]{2})*" [0-9]{3} ([0-9]+|-) "([^"\\]|\\x[0-9A-F]{2})*" "([^"\\]|\\x[0-9A-F]{2})*"$'
expect_eq "lines in the access log" "$expected_lines" "$(wc -l <"$WORK/access.log")"
expect_eq "every line is in the Combined format" "$expected_lines" "$(grep -cE "$combined" "$WORK/access.log")"
expect_eq "the PROXY client's line" \
  '127.0.0.1 - - "GET /index.html HTTP/1.1" 200 13 "-" "fleet \x22test\x22"' \
  "$(sed -n 2p "$WORK/access.log" | sed -E 's/ \[[^]]*\]//')"
expect_eq "the IPv4 client of the dual-stack port is logged as IPv4" "127.0.0.1" \
  "$(sed -n 3p "$WORK/access.log" | cut -d' ' -f1)"
if [ "$expected_lines" = 4 ]; then
  expect_eq "the IPv6 client" "::1" "$(sed -n 4p "$WORK/access.log" | cut -d' ' -f1)"
fi

finish
