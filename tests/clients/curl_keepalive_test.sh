#!/usr/bin/env bash
# curl on kept connections: many documents over one connection, plain and
# over TLS 1.2 and 1.3 with ALPN, the request limit opening a new
# connection, HTTP/1.0 with its keep-alive wish, and a pipelined burst and a
# request with a body through a raw socket. The server runs a configuration
# with keepalive_timeout, keepalive_requests and a TLS port with protocols.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }
command -v openssl >/dev/null || { echo "skipped: openssl is not installed"; exit "$SKIP"; }

plain_port=$(free_port)
tls_port=$(free_port)
mkdir -p "$WORK/www" "$WORK/tls"
for i in $(seq 1 12); do
  seq 1 $((i * 300)) >"$WORK/www/doc$i.txt"
done
(cd "$WORK" && openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj /CN=kept.example.test -addext subjectAltName=DNS:kept.example.test \
  -keyout tls/kept.key -out tls/kept.crt 2>/dev/null)
cat >"$WORK/tolvar.yaml" <<YAML
keepalive_timeout: 5
keepalive_requests: 5
loglevel: debug
hosts:
  "kept.example.test:$plain_port":
    root: www
  "kept.example.test:$tls_port":
    root: www
ssl:
  $tls_port:
    key: tls/kept.key
    cert: tls/kept.crt
    protocols: [TLSv1.2, TLSv1.3]
YAML

start_tolvar "$WORK" kept -f tolvar.yaml
require_listening "$WORK/kept.err" "$plain_port" "$tls_port"

plain="kept.example.test:$plain_port"
secure="kept.example.test:$tls_port"
c() { curl -sS --max-time 20 --resolve "$plain:127.0.0.1" --resolve "$secure:127.0.0.1" "$@"; }

# Twelve documents in one curl run: the request limit of 5 makes three
# connections, each document arrives whole.
urls=()
for i in $(seq 1 12); do
  urls+=(-o "$WORK/plain$i.body" "http://$plain/doc$i.txt")
done
connects=$(c -w '%{num_connects}+' "${urls[@]}")
# num_connects per transfer: 1 where a new connection was opened.
expect_eq "12 plain requests, at most 5 a connection" "1+0+0+0+0+1+0+0+0+0+1+0+" "$connects"
for i in $(seq 1 12); do
  cmp -s "$WORK/www/doc$i.txt" "$WORK/plain$i.body" || fail "plain document $i differs"
done

# The answers say what happens to the connection.
c -D "$WORK/kept.heads" -o /dev/null "http://$plain/doc1.txt" -o /dev/null "http://$plain/doc2.txt"
expect_eq "kept answers say keep-alive" 2 "$(grep -c $'^Connection: keep-alive\r$' "$WORK/kept.heads")"
c -H 'Connection: close' -D "$WORK/closed.head" -o /dev/null "http://$plain/doc1.txt"
expect_contains "the client's close is answered with close" "$WORK/closed.head" $'Connection: close\r'

# HTTP/1.0 keeps the connection only when it asks to.
connects=$(c --http1.0 -H 'Connection: keep-alive' -w '%{num_connects}+' \
  -o /dev/null "http://$plain/doc1.txt" -o /dev/null "http://$plain/doc2.txt")
expect_eq "HTTP/1.0 with keep-alive: one connection" "1+0+" "$connects"
connects=$(c --http1.0 -w '%{num_connects}+' \
  -o /dev/null "http://$plain/doc1.txt" -o /dev/null "http://$plain/doc2.txt")
expect_eq "HTTP/1.0 without: a connection each" "1+1+" "$connects"

# TLS 1.3 and 1.2, with ALPN http/1.1, several documents on one connection.
for version in 1.3 1.2; do
  urls=()
  for i in 1 2 3 4; do urls+=(-o "$WORK/tls$i.body" "https://$secure/doc$i.txt"); done
  connects=$(c -v -k --tlsv$version --tls-max $version -w '%{num_connects}+' "${urls[@]}" \
    2>"$WORK/tls$version.trace") || connects="curl failed+"
  expect_eq "TLS $version: four documents on one connection" "1+0+0+0+" "$connects"
  expect_contains "TLS $version negotiated" "$WORK/tls$version.trace" "SSL connection using TLSv$version"
  expect_contains "TLS $version: ALPN http/1.1" "$WORK/tls$version.trace" "ALPN: server accepted http/1.1"
  for i in 1 2 3 4; do
    cmp -s "$WORK/www/doc$i.txt" "$WORK/tls$i.body" || fail "TLS $version document $i differs"
  done
done

# Raw bytes: a pipelined burst answered in order, then a request with a body
# answered and the connection closed, its body never read as a request.
python3 - "$plain_port" "$tls_port" >"$WORK/raw.out" <<'PY'
import socket, ssl, sys
port = int(sys.argv[1])
def exchange(data, tls=False):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[2]) if tls else port), timeout=10)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        s = context.wrap_socket(s, server_hostname="kept.example.test")
    # Every part its own TLS record, all in one TCP segment.
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    for part in data:
        s.sendall(part)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except ssl.SSLError:
            break
        if not chunk:
            break
        got += chunk
    s.close()
    return got
head = b"Host: kept.example.test\r\n"
import re
requests = [b"GET /doc1.txt HTTP/1.1\r\n" + head + b"\r\n",
            b"GET /doc2.txt HTTP/1.1\r\n" + head + b"\r\n",
            b"GET /doc3.txt HTTP/1.1\r\n" + head + b"Connection: close\r\n\r\n"]
# Over TLS the three heads arrive as three records at once: what follows the
# first record stays inside the TLS connection, where no readiness report
# shows it.
for name, tls in (("burst", False), ("TLS burst", True)):
    burst = exchange(requests, tls)
    lengths = re.findall(rb"Content-Length: (\d+)\r\n", burst)
    print(name, burst.count(b"HTTP/1.1 200 OK"), burst.count(b"Connection: keep-alive"),
          burst.count(b"Connection: close"), b",".join(lengths).decode())
smuggled = exchange([b"POST /doc1.txt HTTP/1.1\r\n" + head + b"Content-Length: 40\r\n\r\n" +
                     b"GET /doc2.txt HTTP/1.1\r\n" + head + b"\r\n"])
print("body", smuggled.count(b"HTTP/1.1 "), smuggled.count(b"Connection: close"))
PY
sizes="$(stat -c %s "$WORK/www/doc1.txt"),$(stat -c %s "$WORK/www/doc2.txt"),$(stat -c %s "$WORK/www/doc3.txt")"
expect_eq "pipelined: three answers in order, two kept, the last closing" "burst 3 2 1 $sizes" \
  "$(sed -n 1p "$WORK/raw.out")"
expect_eq "pipelined over TLS: the same" "TLS burst 3 2 1 $sizes" "$(sed -n 2p "$WORK/raw.out")"
expect_eq "a body: one answer, closing" "body 1 1" "$(sed -n 3p "$WORK/raw.out")"

expect_eq "no errors from the server" "" "$(cat "$WORK/kept.err")"
finish
