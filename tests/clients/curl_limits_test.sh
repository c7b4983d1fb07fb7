#!/usr/bin/env bash
# curl against a port with client_rate 1 and client_burst 2: of three quick
# requests the third is answered 429 with Retry-After, on new connections
# and on one kept connection alike, and the rate comes back once the wait
# Retry-After named has passed.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }

port=$(free_port)
mkdir -p "$WORK/www"
printf 'hello\n' >"$WORK/www/index.html"
cat >"$WORK/tolvar.yaml" <<YAML
hosts:
  "127.0.0.1:$port": {root: www}
ssl: {}
keepalive_timeout: 5
ports:
  $port: {client_rate: 1, client_burst: 2}
YAML
start_tolvar "$WORK" tolvar -f tolvar.yaml
require_listening "$WORK/tolvar.err" "$port"

url="http://127.0.0.1:$port/"
# Each curl run sends its three requests within far less than the second a
# token takes to come back.
codes=$(curl -s -H 'Connection: close' -o /dev/null -o /dev/null -o /dev/null \
  -w '%{http_code} ' "$url" "$url" "$url")
expect_eq "new connections share the client's bucket" "200 200 429 " "$codes"
sleep 2.5
codes=$(curl -s -o /dev/null -o /dev/null -o /dev/null -D "$WORK/heads" \
  -w '%{http_code}:%{num_connects} ' "$url" "$url" "$url")
expect_eq "on one kept connection, the third is refused" "200:1 200:0 429:0 " "$codes"
expect_contains "the refusal says when to come back" "$WORK/heads" "Retry-After: 1"
sleep 2
expect_eq "the rate comes back after the wait" 200 \
  "$(curl -s -o /dev/null -w '%{http_code}' "$url")"
finish
