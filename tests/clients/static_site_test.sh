#!/usr/bin/env bash
# curl against tolvar serving a generated site with the static-site example
# (examples/static-site.yaml): index pages and their redirect, header rules,
# precompressed siblings decoded back to the original bytes, revalidation of
# an encoded answer, the single-page-app fallback and a redirect host that
# keeps the path.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }
command -v gzip >/dev/null || { echo "skipped: gzip is not installed"; exit "$SKIP"; }

site_port=$(free_port)
old_port=$(free_port)
cp "$TOLVAR_SOURCE_DIR/examples/static-site.yaml" "$WORK/tolvar.yaml"
with_ports "$WORK/tolvar.yaml" "8080=$site_port" "8081=$old_port"

blog_dir="$WORK/sites/blog"
mkdir -p "$blog_dir/about" "$blog_dir/assets" "$WORK/sites/app"
printf '<!doctype html>\n<title>home</title>\n<a href="about/">about</a>\n' >"$blog_dir/index.html"
printf '<!doctype html>\n<title>about</title>\n<p>about us</p>\n' >"$blog_dir/about/index.html"
seq 1 3000 | sed 's/^/.c&{margin:0}/' >"$blog_dir/assets/site.css"
gzip -k9 "$blog_dir/assets/site.css"
has_brotli=no
if command -v brotli >/dev/null; then
  brotli -k "$blog_dir/assets/site.css"
  has_brotli=yes
fi
printf '<!doctype html>\n<title>app</title>\n<div id="app"></div>\n' >"$WORK/sites/app/index.html"

start_tolvar "$WORK" site -f tolvar.yaml
require_listening "$WORK/site.err" "$site_port" "$old_port"

blog="blog.example.test:$site_port"
app="app.example.test:$site_port"
old="www.blog.example.test:$old_port"
resolve=(--resolve "$blog:127.0.0.1" --resolve "$app:127.0.0.1" --resolve "$old:127.0.0.1")
c() { curl -sS --max-time 10 "${resolve[@]}" "$@"; }
# field NAME HEADFILE: the value of a field of a head, without its CR.
field() { grep -i "^$1: " "$2" | head -1 | cut -d' ' -f2- | tr -d '\r'; }

# Index pages: the folder with its slash, then without.
status=$(c -o "$WORK/about.body" -D "$WORK/about.head" -w '%{http_code}' "http://$blog/about/")
expect_eq "folder with slash" 200 "$status"
expect_file_eq "folder's index.html" "$blog_dir/about/index.html" "$WORK/about.body"
expect_eq "html rule" "no-cache" "$(field Cache-Control "$WORK/about.head")"
expect_eq "second field of the rule" "nosniff" "$(field X-Content-Type-Options "$WORK/about.head")"
status=$(c -o /dev/null -D "$WORK/redirect.head" -w '%{http_code}' "http://$blog/about?x=1")
expect_eq "folder without slash" 301 "$status"
expect_eq "slash added, query kept" "/about/?x=1" "$(field Location "$WORK/redirect.head")"
status=$(c -L -o "$WORK/followed.body" -w '%{http_code} %{num_redirects}' "http://$blog/about")
expect_eq "curl follows to the page" "200 1" "$status"
expect_file_eq "followed page" "$blog_dir/about/index.html" "$WORK/followed.body"

# Precompressed: gzip, decoded back by gzip itself.
css="$blog_dir/assets/site.css"
c -H 'Accept-Encoding: gzip' -o "$WORK/css.gz" -D "$WORK/css.head" "http://$blog/assets/site.css"
expect_eq "gzip coding" "gzip" "$(field Content-Encoding "$WORK/css.head")"
expect_eq "gzip length" "$(stat -c %s "$css.gz")" "$(field Content-Length "$WORK/css.head")"
expect_eq "type of the document" "text/css" "$(field Content-Type "$WORK/css.head")"
expect_eq "vary" "Accept-Encoding" "$(field Vary "$WORK/css.head")"
expect_eq "asset rule" "max-age=31536000, immutable" "$(field Cache-Control "$WORK/css.head")"
gzip -dc "$WORK/css.gz" >"$WORK/css.decoded"
expect_file_eq "gzip decodes to the original" "$css" "$WORK/css.decoded"
gz_etag=$(field ETag "$WORK/css.head")
expect_eq "the sibling's own tag" "\"$(sha256 "$css.gz")\"" "$gz_etag"
status=$(c -H 'Accept-Encoding: gzip' -H "If-None-Match: $gz_etag" -o /dev/null \
  -D "$WORK/css304.head" -w '%{http_code}' "http://$blog/assets/site.css")
expect_eq "encoded answer revalidated" 304 "$status"
expect_eq "304 keeps the rule" "max-age=31536000, immutable" \
  "$(field Cache-Control "$WORK/css304.head")"
status=$(c -H "If-None-Match: $gz_etag" -o "$WORK/css.plain" -D "$WORK/plain.head" \
  -w '%{http_code}' "http://$blog/assets/site.css")
expect_eq "the gzip tag does not fit the plain answer" 200 "$status"
expect_file_eq "plain answer" "$css" "$WORK/css.plain"
expect_eq "plain has no coding" "" "$(field Content-Encoding "$WORK/plain.head")"
if [ "$has_brotli" = yes ]; then
  c -H 'Accept-Encoding: gzip, deflate, br' -o "$WORK/css.br" -D "$WORK/br.head" \
    "http://$blog/assets/site.css"
  expect_eq "br preferred" "br" "$(field Content-Encoding "$WORK/br.head")"
  brotli -dc "$WORK/css.br" >"$WORK/br.decoded"
  expect_file_eq "br decodes to the original" "$css" "$WORK/br.decoded"
else
  echo "note: brotli is not installed; the br sibling is not checked"
fi

# The single-page app: any path answers the app's page with 200.
status=$(c -o "$WORK/app.body" -w '%{http_code}' "http://$app/users/42/edit")
expect_eq "fallback status" 200 "$status"
expect_file_eq "fallback page" "$WORK/sites/app/index.html" "$WORK/app.body"
status=$(c -o /dev/null -w '%{http_code}' "http://$app/assets/missing.js")
expect_eq "no fallback for a missing asset" 404 "$status"
status=$(c -o /dev/null -w '%{http_code}' "http://$app/../etc/passwd" --path-as-is)
expect_eq "traversal never falls back" 400 "$status"

# The old name keeps the path.
status=$(c -o /dev/null -D "$WORK/old.head" -w '%{http_code}' "http://$old/gallery.html?p=2")
expect_eq "old name" 301 "$status"
expect_eq "path kept" "http://blog.example.test:$site_port/gallery.html?p=2" \
  "$(field Location "$WORK/old.head")"

expect_eq "nothing on standard error" "" "$(cat "$WORK/site.err")"
finish
