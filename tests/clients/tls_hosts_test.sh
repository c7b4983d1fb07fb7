#!/usr/bin/env bash
# The example with two sites on one TLS port (examples/tls-hosts.yaml), its
# port moved to a free one, against curl and openssl s_client: each site is
# reached with a certificate that verifies for its own name, clients that
# name no site get the port's pair, TLS 1.3 and ALPN (http/1.1, also when h2
# is offered first) are served, and TLS 1.2 sessions resume on a site's pair.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }
command -v openssl >/dev/null || { echo "skipped: openssl is not installed"; exit "$SKIP"; }

tls_port=$(free_port)
site="$WORK/site"
mkdir -p "$site/tls" "$site/sites/www" "$site/sites/shop"
cp "$TOLVAR_SOURCE_DIR/examples/tls-hosts.yaml" "$site/tolvar.yaml"
with_ports "$site/tolvar.yaml" "443=$tls_port"
printf 'the main site\n' >"$site/sites/www/index.html"
printf 'the shop\n' >"$site/sites/shop/index.html"
# The keys and certificates exactly as the example makes them.
(cd "$site" && for name in www.example.test shop.example.test; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 \
    -subj "/CN=$name" -addext "subjectAltName=DNS:$name" \
    -keyout "tls/$name.key" -out "tls/$name.crt" 2>/dev/null
done)

start_tolvar "$site" hosts -f tolvar.yaml
require_listening "$site/hosts.err" "$tls_port"

www="www.example.test:$tls_port"
shop="shop.example.test:$tls_port"
t() { curl -sS --max-time 10 --resolve "$www:127.0.0.1" --resolve "$shop:127.0.0.1" "$@"; }

# Each site's certificate verifies for its own name: the name chose it.
result=$(t --cacert "$site/tls/www.example.test.crt" -o "$WORK/www.body" \
  -w '%{http_code} %{ssl_verify_result}' "https://$www/")
expect_eq "www verified with its own certificate" "200 0" "$result"
expect_file_eq "www document" "$site/sites/www/index.html" "$WORK/www.body"
result=$(t --cacert "$site/tls/shop.example.test.crt" -o "$WORK/shop.body" \
  -w '%{http_code} %{ssl_verify_result}' "https://$shop/")
expect_eq "shop verified with its own certificate" "200 0" "$result"
expect_file_eq "shop document" "$site/sites/shop/index.html" "$WORK/shop.body"
# Trusting only the shop's certificate, the main site does not verify.
if t --cacert "$site/tls/shop.example.test.crt" -o /dev/null "https://$www/" 2>/dev/null; then
  fail "the main site verified with the shop's certificate"
else
  printf 'ok: each site has its own certificate\n'
fi

# s_client: certificate, version and ALPN of one handshake (no request).
handshake() { openssl s_client -connect "127.0.0.1:$tls_port" "$@" </dev/null 2>/dev/null; }
subject() { handshake "$@" | sed -n 's/^subject=//p' | tr -d ' '; }
expect_eq "no name: the port's pair" "CN=www.example.test" "$(subject -noservername)"
expect_eq "a name in capitals" "CN=shop.example.test" "$(subject -servername SHOP.Example.Test)"
expect_eq "an unknown name: the port's pair" "CN=www.example.test" \
  "$(subject -servername other.example.test)"
expect_contains_text() { # NAME TEXT OUTPUT
  if grep -qF -- "$2" <<<"$3"; then printf 'ok: %s\n' "$1"; else fail "$1: [$2] not in [$3]"; fi
}
out=$(handshake -tls1_3 -servername shop.example.test -alpn h2,http/1.1)
expect_contains_text "TLS 1.3" "New, TLSv1.3," "$out"
expect_contains_text "ALPN http/1.1 with h2 offered first" "ALPN protocol: http/1.1" "$out"
out=$(handshake -tls1_2 -servername shop.example.test -reconnect)
expect_eq "TLS 1.2 sessions resume on the shop's pair" "5" "$(grep -c '^Reused, TLSv1.2,' <<<"$out")"
# curl offers h2 first when it can; the answer is HTTP/1.1.
result=$(t -k -o /dev/null -w '%{http_code} %{http_version}' "https://$shop/")
expect_eq "curl over ALPN" "200 1.1" "$result"

expect_eq "no errors from the server" "" "$(cat "$site/hosts.err")"
finish
