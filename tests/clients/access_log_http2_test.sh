#!/usr/bin/env bash
# The access log of a TLS port with HTTP/2: every answered stream has its
# line, its request line written "... HTTP/2.0", its status and the body
# bytes sent, as a request over HTTP/1.1 on the same port has.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }
command -v openssl >/dev/null || { echo "skipped: openssl is not installed"; exit "$SKIP"; }
curl -V | grep -q HTTP2 || { echo "skipped: curl has no HTTP/2"; exit "$SKIP"; }

port=$(free_port)
mkdir -p "$WORK/www" "$WORK/tls"
printf 'over two\n' >"$WORK/www/index.html"
head -c 100000 /dev/urandom >"$WORK/www/large.bin"
(cd "$WORK" && openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj /CN=h2.example.test -addext subjectAltName=DNS:h2.example.test \
  -keyout tls/h2.key -out tls/h2.crt 2>/dev/null)
cat >"$WORK/tolvar.yaml" <<YAML
keepalive_timeout: 5
access_log: access.log
hosts:
  "h2.example.test:$port":
    root: www
ssl:
  $port:
    key: tls/h2.key
    cert: tls/h2.crt
    http2: true
YAML
start_tolvar "$WORK" h2 -f tolvar.yaml
require_listening "$WORK/h2.err" "$port"

site="h2.example.test:$port"
c() { curl -sS -k --max-time 20 --resolve "$site:127.0.0.1" "$@"; }

# Three streams on one connection, then one request over HTTP/1.1.
answers=$(c --http2 -A 'two/1' -e 'https://ref.test/' -o /dev/null -o /dev/null -o /dev/null \
  -w '%{http_version}:%{size_download} ' \
  "https://$site/index.html" "https://$site/large.bin" "https://$site/missing")
read -r -a answer <<<"$answers"
expect_eq "curl spoke HTTP/2 and got the documents" "2:9 2:100000" "${answer[0]} ${answer[1]}"
page_bytes=${answer[2]#2:}
c --http1.1 -o /dev/null "https://$site/index.html"

for _ in $(seq 1 100); do
  [ "$(wc -l <"$WORK/access.log")" -ge 4 ] && break
  sleep 0.05
done
# The lines without their time, sorted (streams end in any order).
sed -E 's/ \[[^]]*\]//' "$WORK/access.log" | sort >"$WORK/lines"
curl_agent="curl/$(curl -V | head -1 | cut -d' ' -f2)"
sort >"$WORK/expected" <<EOF
127.0.0.1 - - "GET /index.html HTTP/1.1" 200 9 "-" "$curl_agent"
127.0.0.1 - - "GET /index.html HTTP/2.0" 200 9 "https://ref.test/" "two/1"
127.0.0.1 - - "GET /large.bin HTTP/2.0" 200 100000 "https://ref.test/" "two/1"
127.0.0.1 - - "GET /missing HTTP/2.0" 404 $page_bytes "https://ref.test/" "two/1"
EOF
expect_file_eq "the access-log lines of the streams and the HTTP/1.1 request" \
  "$WORK/expected" "$WORK/lines"

finish
