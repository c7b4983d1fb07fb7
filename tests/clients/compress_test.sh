#!/usr/bin/env bash
# compress: true with real clients: curl asking for br, gzip and zstd gets
# bytes that the coding's own tool decodes to the document, curl
# --compressed gets the document, over HTTP/1.1 and HTTP/2; the variant's
# tag revalidates and a range applies to the encoded bytes. A variant made
# at the fast level while a request waited is replaced by the best one.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }
command -v openssl >/dev/null || { echo "skipped: openssl is not installed"; exit "$SKIP"; }

port=$(free_port)
tls_port=$(free_port)
mkdir -p "$WORK/www" "$WORK/tls"
# A page under the size compressed on a worker, and one above it, which
# waits for the background.
for ((i = 0; i < 1500; i++)); do printf '<p class="row">row %d of the page</p>\n' "$i"; done >"$WORK/www/page.html"
for ((i = 0; i < 12000; i++)); do printf 'line %d of the large text\n' "$i"; done >"$WORK/www/large.txt"
head -c 5000 /dev/urandom >"$WORK/www/photo.png"
(cd "$WORK" && openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj /CN=zip.example.test -addext subjectAltName=DNS:zip.example.test \
  -keyout tls/zip.key -out tls/zip.crt 2>/dev/null)
cat >"$WORK/tolvar.yaml" <<YAML
hosts:
  "zip.example.test:$port":
    root: www
    compress: true
  "zip.example.test:$tls_port":
    root: www
    compress: true
ssl:
  $tls_port:
    key: tls/zip.key
    cert: tls/zip.crt
    protocols: [TLSv1.2, TLSv1.3]
    http2: true
YAML
start_tolvar "$WORK" zip -f tolvar.yaml
require_listening "$WORK/zip.err" "$port" "$tls_port"

site="zip.example.test:$port"
c() { curl -sS --max-time 20 --resolve "$site:127.0.0.1" "$@"; }
tls_site="zip.example.test:$tls_port"
c2() { curl -sS -k --http2 --max-time 20 --resolve "$tls_site:127.0.0.1" "$@"; }

# field HEAD NAME: the value of a field of a saved head, any letter case.
field() {
  tr -d '\r' <"$1" | grep -i "^$2:" | head -1 | cut -d' ' -f2-
}

# fetch_encoded NAME CODING TAG URL CURL...: GETs URL with CURL until the
# answer comes encoded with the best variant's tag "TAG-CODING" (a variant
# made in the background, or made fast and improved there, answers a later
# request), at most 240 tries a quarter of a second apart; head and body in
# $WORK/NAME.head and $WORK/NAME.body. Meanwhile an encoded answer may only
# carry the fast variant's tag.
fetch_encoded() {
  local name=$1 coding=$2 tag=$3 url=$4 try etag
  shift 4
  for ((try = 0; try < 240; try++)); do
    "$@" -H "Accept-Encoding: $coding" -D "$WORK/$name.head" -o "$WORK/$name.body" "$url" ||
      fail "$name: curl failed"
    etag=$(field "$WORK/$name.head" etag)
    if [ "$(field "$WORK/$name.head" content-encoding)" = "$coding" ]; then
      [ "$etag" = "\"$tag-$coding\"" ] && return 0
      expect_eq "$name: a variant made while the request waited" "\"$tag-$coding-fast\"" "$etag"
    fi
    sleep 0.25
  done
  return 0
}

# decoder CODING: the command that decodes CODING to standard output, or
# nothing when its tool is not installed.
decoder() {
  case $1 in
    br) command -v brotli >/dev/null && echo "brotli -d -c" ;;
    gzip) command -v gzip >/dev/null && echo "gzip -d -c" ;;
    zstd) command -v zstd >/dev/null && echo "zstd -d -c -q" ;;
  esac
  return 0
}

check_decoded() {
  local name=$1 coding=$2 original=$3 tool
  tool=$(decoder "$coding")
  if [ -z "$tool" ]; then
    echo "note: $name: no $coding tool installed, the bytes are not decoded"
    return
  fi
  $tool <"$WORK/$name.body" >"$WORK/$name.decoded" 2>"$WORK/$name.decode-err" ||
    fail "$name: $tool failed: $(cat "$WORK/$name.decode-err")"
  expect_file_eq "$name: decodes to the document" "$original" "$WORK/$name.decoded"
}

for document in page.html large.txt; do
  original="$WORK/www/$document"
  tag=$(sha256 "$original")
  for coding in br gzip zstd; do
    name="$document-$coding"
    fetch_encoded "$name" "$coding" "$tag" "http://$site/$document" c
    expect_eq "$name: Content-Encoding" "$coding" "$(field "$WORK/$name.head" content-encoding)"
    expect_eq "$name: Vary" "Accept-Encoding" "$(field "$WORK/$name.head" vary)"
    expect_eq "$name: ETag" "\"$tag-$coding\"" "$(field "$WORK/$name.head" etag)"
    expect_eq "$name: Content-Length" "$(stat -c %s "$WORK/$name.body")" \
      "$(field "$WORK/$name.head" content-length)"
    [ "$(stat -c %s "$WORK/$name.body")" -lt "$(stat -c %s "$original")" ] ||
      fail "$name: the encoded bytes are not smaller"
    check_decoded "$name" "$coding" "$original"
  done
done

original="$WORK/www/page.html"
tag=$(sha256 "$original")
# curl decodes what it asked for itself.
c --compressed -D "$WORK/compressed.head" -o "$WORK/compressed.body" "http://$site/page.html" ||
  fail "curl --compressed failed"
expect_file_eq "curl --compressed gets the document" "$original" "$WORK/compressed.body"
[ -n "$(field "$WORK/compressed.head" content-encoding)" ] ||
  fail "curl --compressed: the answer was not encoded"

# Without Accept-Encoding the document as it is, still with Vary.
c -D "$WORK/plain.head" -o "$WORK/plain.body" "http://$site/page.html" || fail "plain GET failed"
expect_file_eq "no Accept-Encoding: the document" "$original" "$WORK/plain.body"
expect_eq "no Accept-Encoding: no Content-Encoding" "" "$(field "$WORK/plain.head" content-encoding)"
expect_eq "no Accept-Encoding: Vary" "Accept-Encoding" "$(field "$WORK/plain.head" vary)"
expect_eq "no Accept-Encoding: the document's tag" "\"$tag\"" "$(field "$WORK/plain.head" etag)"

# A type not compressed is sent as it is, without Vary.
c -H 'Accept-Encoding: br, gzip, zstd' -D "$WORK/photo.head" -o "$WORK/photo.body" \
  "http://$site/photo.png" || fail "photo GET failed"
expect_file_eq "a type not compressed" "$WORK/www/photo.png" "$WORK/photo.body"
expect_eq "a type not compressed: no Vary" "" "$(field "$WORK/photo.head" vary)"

# The variant's tag revalidates; a range is a slice of the encoded bytes.
status=$(c -H 'Accept-Encoding: gzip' -H "If-None-Match: \"$tag-gzip\"" -o /dev/null \
  -w '%{http_code}' "http://$site/page.html")
expect_eq "If-None-Match with the variant's tag" 304 "$status"
c -H 'Accept-Encoding: gzip' -H 'Range: bytes=10-99' -D "$WORK/range.head" -o "$WORK/range.body" \
  "http://$site/page.html" || fail "range GET failed"
expect_eq "range: status" "206" "$(head -1 "$WORK/range.head" | cut -d' ' -f2)"
head -c 100 "$WORK/page.html-gzip.body" | tail -c 90 >"$WORK/range.expected"
expect_file_eq "range: the slice of the encoded bytes" "$WORK/range.expected" "$WORK/range.body"

# HTTP/2 over TLS: the same variants.
for coding in br gzip zstd; do
  name="h2-$coding"
  fetch_encoded "$name" "$coding" "$tag" "https://$tls_site/page.html" c2
  expect_eq "$name: HTTP/2 was used" "HTTP/2" "$(head -c 6 "$WORK/$name.head")"
  expect_eq "$name: content-encoding" "$coding" "$(field "$WORK/$name.head" content-encoding)"
  expect_eq "$name: etag" "\"$tag-$coding\"" "$(field "$WORK/$name.head" etag)"
  expect_file_eq "$name: the same bytes as over HTTP/1.1" "$WORK/page.html-$coding.body" "$WORK/$name.body"
  check_decoded "$name" "$coding" "$original"
done
c2 --compressed -o "$WORK/h2-compressed.body" "https://$tls_site/page.html" ||
  fail "curl --compressed over HTTP/2 failed"
expect_file_eq "curl --compressed over HTTP/2 gets the document" "$original" "$WORK/h2-compressed.body"

expect_contains "the log tells what was made" "$WORK/zip.log" "Compression: "
expect_eq "no errors from the server" "" "$(cat "$WORK/zip.err")"
finish
