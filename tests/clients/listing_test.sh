#!/usr/bin/env bash
# curl against a host with "listing: true" on a TLS port with HTTP/2 and kept
# connections: a folder's listing is the same over HTTP/1.1 and HTTP/2, its
# links lead to the files and folders they name (names with spaces, "%" and
# ":" included), the folder without its slash is redirected, the listing's
# tag revalidates, and the log says which folder was listed.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }
command -v openssl >/dev/null || { echo "skipped: openssl is not installed"; exit "$SKIP"; }
curl -V | grep -q HTTP2 || { echo "skipped: curl has no HTTP/2"; exit "$SKIP"; }

port=$(free_port)
mkdir -p "$WORK/www/sub dir" "$WORK/tls"
printf 'spaced\n' >"$WORK/www/a b%.txt"
printf 'colon\n' >"$WORK/www/javascript:x"
printf 'secret\n' >"$WORK/www/.hidden"
printf 'note\n' >"$WORK/www/sub dir/note.txt"
(cd "$WORK" && openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj /CN=list.example.test -addext subjectAltName=DNS:list.example.test \
  -keyout tls/list.key -out tls/list.crt 2>/dev/null)
cat >"$WORK/tolvar.yaml" <<YAML
loglevel: debug
keepalive_timeout: 5
hosts:
  "list.example.test:$port":
    root: www
    listing: true
ssl:
  $port:
    key: tls/list.key
    cert: tls/list.crt
    protocols: [TLSv1.2, TLSv1.3]
    http2: true
YAML
start_tolvar "$WORK" list -f tolvar.yaml
require_listening "$WORK/list.err" "$port"

site="list.example.test:$port"
c() { curl -sS -k --max-time 20 --resolve "$site:127.0.0.1" "$@"; }
# The head without Date and Connection, names in lower case, the status line
# reduced to its code.
normal() {
  tr -d '\r' <"$1" | sed -E 's/^HTTP\/[0-9.]+ ([0-9]+).*/\1/' | grep -v -i -E '^(date|connection):' |
    awk -F': ' 'NF>1 { printf "%s: %s\n", tolower($1), substr($0, length($1) + 3); next } { print }'
}
# href NAME PAGE: the link of the row whose text is NAME.
href() { grep -o "<a href=\"[^\"]*\">$1</a>" "$2" | head -1 | sed -E 's/^<a href="([^"]*)".*/\1/'; }

for version in 1.1 2; do
  c --http$version -D "$WORK/root-$version.head" -o "$WORK/root-$version.html" "https://$site/" ||
    fail "listing over HTTP/$version: curl failed"
done
expect_eq "HTTP/2 was used" "HTTP/2" "$(head -c 6 "$WORK/root-2.head")"
expect_eq "the same head over both" "$(normal "$WORK/root-1.1.head")" "$(normal "$WORK/root-2.head")"
expect_file_eq "the same listing over both" "$WORK/root-1.1.html" "$WORK/root-2.html"
expect_contains "a listing is HTML" "$WORK/root-2.head" "content-type: text/html; charset=utf-8"
expect_contains "titled by its path" "$WORK/root-2.html" "<title>Index of /</title>"
expect_absent "hidden names are not listed" "$WORK/root-2.html" ".hidden"

# Following the links, over HTTP/2.
link=$(href 'a b%.txt' "$WORK/root-2.html")
expect_eq "a name with a space and a percent is encoded" "a%20b%25.txt" "$link"
expect_eq "its link leads to the file" "spaced" "$(c --http2 "https://$site/$link")"
link=$(href 'javascript:x' "$WORK/root-2.html")
expect_eq "a name with a colon is no scheme" "./javascript:x" "$link"
expect_eq "and still leads to the file" "colon" "$(c --http2 "https://$site/$link")"
link=$(href 'sub dir/' "$WORK/root-2.html")
c --http2 -o "$WORK/sub.html" "https://$site/$link"
expect_contains "a folder's link leads to its listing" "$WORK/sub.html" "<title>Index of /sub dir/</title>"
expect_contains "which links to its parent" "$WORK/sub.html" '<a href="../">../</a>'
expect_eq "and to its files" "note" "$(c --http2 "https://$site/$link$(href note.txt "$WORK/sub.html")")"

status=$(c --http1.1 -o /dev/null -w '%{http_code} %{redirect_url}' "https://$site/sub%20dir?x=1")
expect_eq "a folder without its slash is redirected" "301 https://$site/sub%20dir/?x=1" "$status"

etag=$(grep -i '^etag:' "$WORK/root-2.head" | cut -d' ' -f2 | tr -d '\r')
status=$(c --http2 -H "If-None-Match: $etag" -o /dev/null -w '%{http_code}' "https://$site/")
expect_eq "the listing's tag revalidates" 304 "$status"
c --http2 -I -o "$WORK/head.head" "https://$site/"
expect_contains "HEAD gets the listing's length" "$WORK/head.head" \
  "content-length: $(wc -c <"$WORK/root-2.html")"

expect_contains "the log names the listed folder" "$WORK/list.log" "Directory listing: www/sub dir/"
expect_eq "no errors from the server" "" "$(cat "$WORK/list.err")"
finish
