#!/usr/bin/env bash
# curl against a running tolvar: plain GET, HEAD, HTTP/1.1, revalidation
# with the entity tag and with the modification date, a cut download resumed
# with -C -, file names with a space and in UTF-8 asked for percent-encoded,
# Basic authentication, TLS 1.2, and a redirect host followed to a second
# host. The servers run the example configurations (examples/multi-host.yaml,
# examples/tls.yaml, examples/users) with their ports moved to free ones.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }
command -v openssl >/dev/null || { echo "skipped: openssl is not installed"; exit "$SKIP"; }

# --- the multi-host example ---------------------------------------------------
www_port=$(free_port)
old_port=$(free_port)
cp "$TOLVAR_SOURCE_DIR/examples/multi-host.yaml" "$WORK/tolvar.yaml"
cp "$TOLVAR_SOURCE_DIR/examples/users" "$WORK/users"
with_ports "$WORK/tolvar.yaml" "8080=$www_port" "8081=$old_port"
sed -i 's/^loglevel: info$/loglevel: debug/' "$WORK/tolvar.yaml"

mkdir -p "$WORK/sites/www" "$WORK/sites/pages" "$WORK/sites/private"
printf '<!doctype html>\n<title>www</title>\n<p>the main site</p>\n' >"$WORK/sites/www/index.html"
printf '<!doctype html>\n<p>no such page here</p>\n' >"$WORK/sites/pages/404.html"
printf 'members only\n' >"$WORK/sites/private/secret.txt"
touch -d '@784887151' "$WORK/sites/www/index.html" # Tue, 15 Nov 1994 08:12:31 GMT
seq 1 50000 >"$WORK/sites/www/archive.txt" # 288894 bytes: a slice from a wrong offset differs
printf '<!doctype html>\n<p>a name with a space</p>\n' >"$WORK/sites/www/my file.html"
utf8_name=$'\xe6\x97\xa5\xe6\x9c\xac.html' # 日本.html
printf '<!doctype html>\n<p>\xe6\x97\xa5\xe6\x9c\xac</p>\n' >"$WORK/sites/www/$utf8_name"

start_tolvar "$WORK" multi -f tolvar.yaml
require_listening "$WORK/multi.err" "$www_port" "$old_port"

www="www.example.test:$www_port"
private="private.example.test:$www_port"
old="example.test:$old_port"
resolve=(--resolve "$www:127.0.0.1" --resolve "$private:127.0.0.1" --resolve "$old:127.0.0.1")
c() { curl -sS --max-time 10 "${resolve[@]}" "$@"; }

index="$WORK/sites/www/index.html"
etag="\"$(sha256 "$index")\""
length=$(stat -c %s "$index")

# Plain GET: the exact head and the file's bytes.
status=$(c -o "$WORK/get.body" -D "$WORK/get.head" -w '%{http_code} %{http_version}' "http://$www/")
expect_eq "GET status and version" "200 1.1" "$status"
expect_file_eq "GET body" "$index" "$WORK/get.body"
printf 'HTTP/1.1 200 OK\r\nServer: tolvar/2\r\nDate: <date>\r\nConnection: close\r\nContent-Length: %s\r\nETag: %s\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\nContent-Type: text/html\r\n\r\n' \
  "$length" "$etag" >"$WORK/get.expected"
mask_date <"$WORK/get.head" >"$WORK/get.masked"
expect_file_eq "GET head" "$WORK/get.expected" "$WORK/get.masked"

# HEAD (-I): the head a GET gets, no body, and curl is content with it.
c -I -o "$WORK/head.head" "http://$www/index.html" && head_rc=0 || head_rc=$?
expect_eq "curl -I exit status" 0 "$head_rc"
mask_date <"$WORK/head.head" >"$WORK/head.masked"
expect_file_eq "HEAD head equals the GET head" "$WORK/get.expected" "$WORK/head.masked"

# Explicitly HTTP/1.1, with curl's keep-alive wish: answered and closed.
status=$(c --http1.1 -H 'Connection: keep-alive' -w '%{http_code} %{http_version} %{num_connects};' \
  -o "$WORK/h11-1.body" "http://$www/" -o "$WORK/h11-2.body" "http://$www/")
expect_eq "two GETs with --http1.1 need two connections" "200 1.1 1;200 1.1 1;" "$status"
expect_file_eq "first body of two" "$index" "$WORK/h11-1.body"
expect_file_eq "second body of two" "$index" "$WORK/h11-2.body"

# Revalidation with the entity tag, as curl stores and sends it.
c --etag-save "$WORK/etag.txt" -o /dev/null "http://$www/"
expect_eq "curl saved the ETag" "$etag" "$(cat "$WORK/etag.txt")"
status=$(c --etag-compare "$WORK/etag.txt" -o "$WORK/inm.body" -D "$WORK/inm.head" -w '%{http_code}' "http://$www/")
expect_eq "If-None-Match with the ETag" 304 "$status"
# curl makes the output file on the first body byte only.
expect_eq "304 has no body" 0 "$(wc -c 2>/dev/null <"$WORK/inm.body" || echo 0)"
printf 'HTTP/1.1 304 Not Modified\r\nServer: tolvar/2\r\nDate: <date>\r\nConnection: close\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\nETag: %s\r\n\r\n' \
  "$etag" >"$WORK/inm.expected"
mask_date <"$WORK/inm.head" >"$WORK/inm.masked"
expect_file_eq "304 head" "$WORK/inm.expected" "$WORK/inm.masked"

# Revalidation with the modification date: curl -z sends If-Modified-Since.
status=$(c -z 'Tue, 15 Nov 1994 08:12:31 GMT' -o /dev/null -w '%{http_code}' "http://$www/")
expect_eq "If-Modified-Since equal to Last-Modified" 304 "$status"
status=$(c -z 'Tue, 15 Nov 1994 08:12:30 GMT' -o /dev/null -w '%{http_code}' "http://$www/")
expect_eq "If-Modified-Since a second earlier" 200 "$status"
# curl -z FILE takes the date from the file's modification time.
touch -d '@784887151' "$WORK/local-copy"
status=$(c -z "$WORK/local-copy" -o /dev/null -w '%{http_code}' "http://$www/")
expect_eq "curl -z with a local copy of the same time" 304 "$status"

# The document changes: the stored tag no longer matches, and it wins over
# a date that would still say "not modified". (The date goes in as a plain
# header: with -z, curl itself drops a 200 whose Last-Modified is not newer
# than the date and reports 304.)
printf '<!doctype html>\n<p>the main site, new edition</p>\n' >"$index"
touch -d '@784887151' "$index"
status=$(c --etag-compare "$WORK/etag.txt" -H 'If-Modified-Since: Tue, 15 Nov 1994 08:12:31 GMT' \
  -o "$WORK/new.body" -w '%{http_code}' "http://$www/")
expect_eq "a stale tag with a current date gets the new document" 200 "$status"
expect_file_eq "the new document" "$index" "$WORK/new.body"

# A missing document: the host's own 404 page.
status=$(c -o "$WORK/404.body" -w '%{http_code} %{content_type}' "http://$www/missing.html")
expect_eq "missing document" "404 text/html" "$status"
expect_file_eq "the host's 404 page" "$WORK/sites/pages/404.html" "$WORK/404.body"

# A cut download resumed: curl -C - asks for the rest from the size of the
# partial file (Range: bytes=N-), and the joined file is the document byte
# for byte, whether one byte, half of it or all but the last byte came first.
archive="$WORK/sites/www/archive.txt"
size=$(stat -c %s "$archive")
for cut in 1 $((size / 2)) $((size - 1)); do
  head -c "$cut" "$archive" >"$WORK/resumed-$cut"
  result=$(c -C - -o "$WORK/resumed-$cut" -D "$WORK/resumed-$cut.head" \
    -w '%{http_code} %{size_download}' "http://$www/archive.txt")
  expect_eq "resumed after $cut bytes: status and bytes sent" "206 $((size - cut))" "$result"
  expect_contains "resumed after $cut bytes: Content-Range" "$WORK/resumed-$cut.head" \
    $'Content-Range: bytes '"$cut-$((size - 1))/$size"$'\r'
  expect_file_eq "resumed after $cut bytes: the whole document" "$archive" "$WORK/resumed-$cut"
done
# Resuming a download that is already whole: 416, which curl takes for
# done, and the file stays as it is.
cp "$archive" "$WORK/resumed-whole"
result=$(c -C - -o "$WORK/resumed-whole" -D "$WORK/resumed-whole.head" \
  -w '%{http_code} %{size_download}' "http://$www/archive.txt") && resume_rc=0 || resume_rc=$?
expect_eq "resuming a whole download: curl's status, answer and bytes" "0 416 0" "$resume_rc $result"
expect_contains "resuming a whole download: Content-Range" "$WORK/resumed-whole.head" \
  $'Content-Range: bytes */'"$size"$'\r'
expect_file_eq "resuming a whole download leaves it whole" "$archive" "$WORK/resumed-whole"

# File names that must be percent-encoded in a URL: a space, and UTF-8
# (--globoff keeps curl from reading the brackets and braces of URLs, as a
# script passing an encoded URL through would).
for pair in 'my file.html|my%20file.html' "$utf8_name|%E6%97%A5%E6%9C%AC.html"; do
  name=${pair%%|*} encoded=${pair#*|}
  rm -f "$WORK/encoded.body"
  status=$(c --globoff -o "$WORK/encoded.body" -w '%{http_code} %{content_type}' "http://$www/$encoded")
  expect_eq "/$encoded: status and type" "200 text/html" "$status"
  expect_file_eq "/$encoded: the file $name" "$WORK/sites/www/$name" "$WORK/encoded.body"
done

# Basic authentication with the example users file.
status=$(c -o /dev/null -D "$WORK/401.head" -w '%{http_code}' "http://$private/secret.txt")
expect_eq "no credentials" 401 "$status"
expect_contains "the Basic challenge" "$WORK/401.head" $'WWW-Authenticate: Basic realm=User Visible Realm\r'
status=$(c -u alice:wonderland -o "$WORK/auth.body" -w '%{http_code}' "http://$private/secret.txt")
expect_eq "curl -u with the right password" 200 "$status"
expect_file_eq "the protected document" "$WORK/sites/private/secret.txt" "$WORK/auth.body"
status=$(c -u alice:looking-glass -o /dev/null -w '%{http_code}' "http://$private/secret.txt")
expect_eq "curl -u with a wrong password" 401 "$status"

# A redirect host followed with -L to the second host.
result=$(c -L -o "$WORK/redirect.body" -D "$WORK/redirect.heads" \
  -w '%{http_code} %{num_redirects} %{url_effective}' "http://$old/some/old/page.html")
expect_eq "redirect followed" "200 1 http://$www/" "$result"
expect_contains "301 from the old name" "$WORK/redirect.heads" $'HTTP/1.1 301 Moved Permanently\r'
expect_contains "Location of the redirect" "$WORK/redirect.heads" $'Location: http://'"$www/"$'\r'
expect_file_eq "the main site after the redirect" "$index" "$WORK/redirect.body"

# The log: one debug line per request, credentials never in it.
log="$WORK/multi.log"
expect_contains "requests are logged" "$log" "GET-Request: /secret.txt"
expect_absent "no password in the log" "$log" "wonderland"
expect_absent "no Base64 password in the log" "$log" "d29uZGVybGFuZA"
expect_absent "no Base64 credentials in the log" "$log" "YWxpY2U6d29uZGVybGFuZA"
expect_absent "no traversal alarm" "$log" "Intrusion try detected"
expect_contains "the space name is logged decoded" "$log" "GET-Request: /my file.html"
expect_contains "the UTF-8 name is logged decoded" "$log" "GET-Request: /$utf8_name"

# --- the TLS example ------------------------------------------------------------
tls_port=$(free_port)
plain_port=$(free_port)
mkdir -p "$WORK/tls-site/tls" "$WORK/tls-site/sites/www"
cp "$TOLVAR_SOURCE_DIR/examples/tls.yaml" "$WORK/tls-site/tolvar.yaml"
with_ports "$WORK/tls-site/tolvar.yaml" "8443=$tls_port" "8080=$plain_port"
printf 'over TLS\n' >"$WORK/tls-site/sites/www/index.html"
# The key and certificate exactly as the README makes them.
(cd "$WORK/tls-site" && openssl req -x509 -newkey rsa:2048 -nodes -days 365 \
  -subj /CN=secure.example.test -addext subjectAltName=DNS:secure.example.test \
  -keyout tls/secure.example.test.key -out tls/secure.example.test.crt 2>/dev/null)

start_tolvar "$WORK/tls-site" tls -f tolvar.yaml
require_listening "$WORK/tls-site/tls.err" "$tls_port" "$plain_port"

secure="secure.example.test:$tls_port"
secure_plain="secure.example.test:$plain_port"
t() { curl -sS --max-time 10 --resolve "$secure:127.0.0.1" --resolve "$secure_plain:127.0.0.1" "$@"; }

result=$(t -k --tlsv1.2 -o "$WORK/tls.body" -w '%{http_code} %{scheme}' "https://$secure/")
expect_eq "curl -k --tlsv1.2" "200 HTTPS" "$result"
expect_file_eq "document over TLS" "$WORK/tls-site/sites/www/index.html" "$WORK/tls.body"
# The certificate verifies for its name when curl trusts it.
result=$(t --cacert "$WORK/tls-site/tls/secure.example.test.crt" -o /dev/null \
  -w '%{http_code} %{ssl_verify_result}' "https://$secure/")
expect_eq "verified TLS" "200 0" "$result"
# The plain port of the example sends clients to the TLS site.
result=$(t -L --cacert "$WORK/tls-site/tls/secure.example.test.crt" -o "$WORK/tls-redirect.body" \
  -w '%{http_code} %{num_redirects} %{url_effective}' "http://$secure_plain/")
expect_eq "plain port redirects to TLS" "200 1 https://$secure/" "$result"
# TLS 1.3 alone is refused.
if t -k --tlsv1.3 -o /dev/null "https://$secure/" 2>/dev/null; then
  fail "a TLS 1.3-only client was served"
else
  printf 'ok: TLS 1.3 refused\n'
fi
expect_eq "no errors from the servers" "" "$(cat "$WORK/multi.err" "$WORK/tls-site/tls.err")"

finish
