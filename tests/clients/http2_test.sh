#!/usr/bin/env bash
# HTTP/2 on a TLS port with "http2: true": curl --http2 and nghttp get the
# same status, fields and bytes as the same requests over HTTP/1.1 (bar the
# Connection line HTTP/2 has no use for and the Date), many streams at once
# arrive whole, and h2load's concurrent streams all succeed.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }
command -v openssl >/dev/null || { echo "skipped: openssl is not installed"; exit "$SKIP"; }
command -v nghttp >/dev/null || { echo "skipped: nghttp is not installed"; exit "$SKIP"; }
command -v h2load >/dev/null || { echo "skipped: h2load is not installed"; exit "$SKIP"; }

port=$(free_port)
mkdir -p "$WORK/www/sub" "$WORK/res" "$WORK/tls"
printf '<!doctype html>\n<p>home</p>\n' >"$WORK/www/index.html"
head -c 300000 /dev/urandom >"$WORK/www/large.bin"
printf 'text\n' >"$WORK/www/sub/note.txt"
printf 'missing here\n' >"$WORK/res/404.html"
(cd "$WORK" && openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj /CN=h2.example.test -addext subjectAltName=DNS:h2.example.test \
  -keyout tls/h2.key -out tls/h2.crt 2>/dev/null)
cat >"$WORK/tolvar.yaml" <<YAML
keepalive_timeout: 5
hosts:
  "h2.example.test:$port":
    root: www
    resources: res
ssl:
  $port:
    key: tls/h2.key
    cert: tls/h2.crt
    protocols: [TLSv1.2, TLSv1.3]
    http2: true
YAML
start_tolvar "$WORK" h2 -f tolvar.yaml
require_listening "$WORK/h2.err" "$port"

site="h2.example.test:$port"
c() { curl -sS -k --max-time 20 --resolve "$site:127.0.0.1" "$@"; }
# The head as a comparison sees it: field names in lower case, without Date
# and Connection, the status line reduced to its code. A built-in status page
# (ETag "") is dated when it is made, so its Last-Modified goes too.
normal() {
  local drop='^(date|connection):'
  grep -q -i '^etag: ""' "$1" && drop='^(date|connection|last-modified):'
  tr -d '\r' <"$1" | sed -E 's/^HTTP\/[0-9.]+ ([0-9]+).*/\1/' | grep -v -i -E "$drop" |
    awk -F': ' 'NF>1 { printf "%s: %s\n", tolower($1), substr($0, length($1) + 3); next } { print }'
}

n=0
for target in / /index.html /large.bin /sub/note.txt /missing.html '/a/../index.html' '/%zz' '/sub/note.txt?q=1'; do
  n=$((n + 1))
  for version in 1.1 2; do
    c --http$version --path-as-is -D "$WORK/$n-$version.head" -o "$WORK/$n-$version.body" \
      "https://$site$target" || fail "$target over HTTP/$version: curl failed"
  done
  expect_eq "$target: HTTP/2 was used" "HTTP/2" "$(head -c 6 "$WORK/$n-2.head")"
  expect_eq "$target: the same head over both" "$(normal "$WORK/$n-1.1.head")" "$(normal "$WORK/$n-2.head")"
  cmp -s "$WORK/$n-1.1.body" "$WORK/$n-2.body" || fail "$target: bodies differ"
done

# HEAD and a revalidation with the tag.
c --http2 -I -o "$WORK/head.head" "https://$site/large.bin"
expect_contains "HEAD over HTTP/2" "$WORK/head.head" "content-length: 300000"
etag=$(grep -i '^etag:' "$WORK/3-2.head" | cut -d' ' -f2 | tr -d '\r')
status=$(c --http2 -H "If-None-Match: $etag" -o /dev/null -w '%{http_code}' "https://$site/large.bin")
expect_eq "If-None-Match over HTTP/2" 304 "$status"

# Many streams on one connection, all whole.
nghttp -n -s "https://127.0.0.1:$port/large.bin" "https://127.0.0.1:$port/index.html" \
  "https://127.0.0.1:$port/sub/note.txt" "https://127.0.0.1:$port/missing.html" \
  -H ":authority: $site" >"$WORK/nghttp.out" 2>&1 || fail "nghttp failed: $(tail -3 "$WORK/nghttp.out")"
h2load -n 400 -c 2 -m 50 -H ":authority: $site" "https://127.0.0.1:$port/index.html" \
  "https://127.0.0.1:$port/large.bin" >"$WORK/h2load.out" 2>&1 || true
expect_contains "h2load: every request succeeded" "$WORK/h2load.out" \
  "requests: 400 total, 400 started, 400 done, 400 succeeded, 0 failed, 0 errored, 0 timeout"

expect_eq "no errors from the server" "" "$(cat "$WORK/h2.err")"
finish
