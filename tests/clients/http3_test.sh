#!/usr/bin/env bash
# HTTP/3 on a TLS port with "http3: true": answers over TCP announce it
# (Alt-Svc), and ngtcp2's gtlsclient, after the Retry that proves its
# address, gets the same statuses and bytes over QUIC as curl over HTTP/1.1
# (a small document, a file of several hundred packets, a custom 404 page),
# with an access-log line "... HTTP/3.0" for each. A port without the key
# announces nothing and has no UDP socket. After a reload the copy serves
# HTTP/3 on the same port.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }
command -v openssl >/dev/null || { echo "skipped: openssl is not installed"; exit "$SKIP"; }
command -v gtlsclient >/dev/null || {
  echo "skipped: gtlsclient (Debian package ngtcp2-client) is not installed"
  exit "$SKIP"
}

port=$(free_port)
plain_tls=$(free_port)
mkdir -p "$WORK/www/sub" "$WORK/res" "$WORK/tls" "$WORK/h3"
printf '<!doctype html>\n<p>home</p>\n' >"$WORK/www/index.html"
head -c 300000 /dev/urandom >"$WORK/www/large.bin"
printf 'text\n' >"$WORK/www/sub/note.txt"
printf 'missing here\n' >"$WORK/res/404.html"
(cd "$WORK" && openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj /CN=h3.example.test -addext subjectAltName=DNS:h3.example.test \
  -keyout tls/h3.key -out tls/h3.crt 2>/dev/null)
cat >"$WORK/tolvar.yaml" <<YAML
access_log: access.log
hosts:
  "h3.example.test:$port":
    root: www
    resources: res
  "h3.example.test:$plain_tls":
    root: www
ssl:
  $port:
    key: tls/h3.key
    cert: tls/h3.crt
    protocols: [TLSv1.2, TLSv1.3]
    http2: true
    http3: true
  $plain_tls:
    key: tls/h3.key
    cert: tls/h3.crt
    protocols: [TLSv1.3]
YAML
start_tolvar "$WORK" h3 -f tolvar.yaml
require_listening "$WORK/h3.err" "$port" "$plain_tls"

site="h3.example.test:$port"
c() { curl -sS -k --max-time 20 --resolve "$site:127.0.0.1" "$@"; }

# Alt-Svc over HTTP/1.1 and HTTP/2, on answers of every kind; none on the
# port without http3.
for version in 1.1 2; do
  for target in /index.html /missing.html; do
    c --http$version -D "$WORK/alt.head" -o /dev/null "https://$site$target" ||
      fail "$target over HTTP/$version: curl failed"
    expect_contains "$target over HTTP/$version announces HTTP/3" "$WORK/alt.head" \
      "h3=\":$port\"; ma=86400"
  done
done
curl -sS -k --max-time 20 --resolve "h3.example.test:$plain_tls:127.0.0.1" -D "$WORK/plain.head" \
  -o /dev/null "https://h3.example.test:$plain_tls/index.html" || fail "the port without http3"
expect_absent "a port without http3 announces nothing" "$WORK/plain.head" "h3="
has_udp() { grep -qE "^ *[0-9]+: [0-9A-F]{8}:$(printf '%04X' "$1") " /proc/net/udp; }
expect_eq "the port with http3 has its UDP socket" yes "$(has_udp "$port" && echo yes || echo no)"
expect_eq "a port without http3 has none" no "$(has_udp "$plain_tls" && echo yes || echo no)"

# The same documents over HTTP/1.1 and over HTTP/3, on one QUIC connection.
targets=(/index.html /large.bin /sub/note.txt /missing.html)
for target in "${targets[@]}"; do
  c --http1.1 -o "$WORK/$(basename "$target").h1" "https://$site$target" || fail "$target over HTTP/1.1"
done
uris=()
for target in "${targets[@]}"; do uris+=("https://$site$target"); done
timeout 60 gtlsclient --no-quic-dump --no-http-dump --exit-on-all-streams-close --timeout=20s \
  --sni=h3.example.test --download="$WORK/h3" 127.0.0.1 "$port" "${uris[@]}" \
  >"$WORK/gtlsclient.out" 2>&1 || fail "gtlsclient failed: $(tail -3 "$WORK/gtlsclient.out")"
expect_contains "the client's address was validated with a Retry" "$WORK/gtlsclient.out" "type=Retry"
statuses=$(grep -oE 'http: stream 0x[0-9a-f]+ \[:status: [0-9]+\]' "$WORK/gtlsclient.out" |
  sed -E 's/http: stream (0x[0-9a-f]+) \[:status: ([0-9]+)\]/\1=\2/' | sort | tr '\n' ' ')
expect_eq "the statuses of the four streams" "0x0=200 0x4=200 0x8=200 0xc=404 " "$statuses"
for target in "${targets[@]}"; do
  name=$(basename "$target")
  expect_file_eq "$target: the same bytes over HTTP/3 as over HTTP/1.1" "$WORK/$name.h1" "$WORK/h3/$name"
done
expect_contains "HTTP/3 answers announce HTTP/3 too" "$WORK/gtlsclient.out" \
  "[alt-svc: h3=\":$port\"; ma=86400]"

# Each stream has its access-log line, its request line in HTTP/3's form.
for _ in $(seq 1 100); do
  [ "$(grep -c 'HTTP/3.0' "$WORK/access.log")" -ge 4 ] && break
  sleep 0.05
done
grep 'HTTP/3.0' "$WORK/access.log" | sed -E 's/ \[[^]]*\]//' | sort >"$WORK/lines"
sort >"$WORK/expected" <<EOF
127.0.0.1 - - "GET /index.html HTTP/3.0" 200 28 "-" "nghttp3/ngtcp2 client"
127.0.0.1 - - "GET /large.bin HTTP/3.0" 200 300000 "-" "nghttp3/ngtcp2 client"
127.0.0.1 - - "GET /missing.html HTTP/3.0" 404 13 "-" "nghttp3/ngtcp2 client"
127.0.0.1 - - "GET /sub/note.txt HTTP/3.0" 200 5 "-" "nghttp3/ngtcp2 client"
EOF
expect_file_eq "the access-log lines of the HTTP/3 streams" "$WORK/expected" "$WORK/lines"

expect_eq "no errors from the server" "" "$(cat "$WORK/h3.err")"

# A reload: the copy binds the UDP port beside this process, which then
# stops, and serves HTTP/3.
kill -HUP "$SERVER_PID"
copy=""
for _ in $(seq 1 200); do
  copy=$(sed -nE 's/.*Reloaded: process ([0-9]+) serves.*/\1/p' "$WORK/h3.log" | head -1)
  [ -n "$copy" ] && break
  sleep 0.05
done
[ -n "$copy" ] && STARTED_PIDS+=("$copy")
expect_eq "the reloaded copy serves" yes "$([ -n "$copy" ] && echo yes || echo no)"
# Until the old process has closed its UDP socket, the kernel may hand a new
# connection's first datagram to it, and it ends HTTP/3 connections as it
# stops: the download waits (bounded) for it to be gone.
for _ in $(seq 1 200); do
  state=$(ps -o stat= -p "$SERVER_PID" 2>/dev/null || true)
  [ -z "$state" ] || [[ "$state" == Z* ]] && break
  sleep 0.05
done
rm -rf "$WORK/h3" && mkdir "$WORK/h3"
timeout 60 gtlsclient --quiet --exit-on-all-streams-close --timeout=20s --sni=h3.example.test \
  --download="$WORK/h3" 127.0.0.1 "$port" "https://$site/large.bin" >"$WORK/reload.out" 2>&1 ||
  fail "gtlsclient after the reload failed: $(tail -3 "$WORK/reload.out")"
expect_file_eq "after the reload, the same bytes over HTTP/3" "$WORK/large.bin.h1" "$WORK/h3/large.bin"
finish
