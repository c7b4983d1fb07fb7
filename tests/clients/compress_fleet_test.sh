#!/usr/bin/env bash
# Two servers that share one compress_dir, as the servers of a fleet (or a
# restart) do: the second serves the variant the first made, the same bytes
# under the same tag, without compressing anything itself; a file in the
# folder that does not decode to its document is never sent.
source "$(dirname "$0")/client_support.sh"

command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit "$SKIP"; }

first_port=$(free_port)
second_port=$(free_port)
mkdir -p "$WORK/www" "$WORK/variants"
# Under the size a worker compresses at once, and above it.
for ((i = 0; i < 1500; i++)); do printf '<p class="row">row %d of the page</p>\n' "$i"; done >"$WORK/www/page.html"
for ((i = 0; i < 12000; i++)); do printf 'line %d of the large text\n' "$i"; done >"$WORK/www/large.txt"
for ((i = 0; i < 400; i++)); do printf 'body { margin: %dpx; }\n' "$i"; done >"$WORK/www/style.css"
for name in first second; do
  port=$first_port
  [ "$name" = second ] && port=$second_port
  cat >"$WORK/$name.yaml" <<YAML
hosts:
  "fleet.example.test:$port":
    root: www
    compress: true
ssl: {}
compress_dir: variants
YAML
done

# field HEAD NAME: the value of a field of a saved head, any letter case.
field() {
  tr -d '\r' <"$1" | grep -i "^$2:" | head -1 | cut -d' ' -f2-
}

# fetch_best NAME PORT CODING DOCUMENT: GETs the document until it comes
# with the best variant's tag (at most 240 tries a quarter of a second
# apart); head and body in $WORK/NAME.head and $WORK/NAME.body.
fetch_best() {
  local name=$1 port=$2 coding=$3 document=$4 tag try
  tag=$(sha256 "$WORK/www/$document")
  for ((try = 0; try < 240; try++)); do
    curl -sS --max-time 20 --resolve "fleet.example.test:$port:127.0.0.1" \
      -H "Accept-Encoding: $coding" -D "$WORK/$name.head" -o "$WORK/$name.body" \
      "http://fleet.example.test:$port/$document" || fail "$name: curl failed"
    [ "$(field "$WORK/$name.head" etag)" = "\"$tag-$coding\"" ] && return 0
    sleep 0.25
  done
  fail "$name: the best variant never came"
}

# wait_file PATH: waits (bounded, 60 s) until the file exists.
wait_file() {
  local try
  for ((try = 0; try < 240; try++)); do
    [ -f "$1" ] && return 0
    sleep 0.25
  done
  fail "$1 was never written"
}

start_tolvar "$WORK" first -f first.yaml
require_listening "$WORK/first.err" "$first_port"
for case in page.html:br large.txt:zstd style.css:gzip; do
  document=${case%%:*} coding=${case##*:}
  fetch_best "first-$document" "$first_port" "$coding" "$document"
  wait_file "$WORK/variants/$(sha256 "$WORK/www/$document")-$coding"
done
expect_contains "the first server made variants" "$WORK/first.log" "Compression: "

# A file of the folder that is not its document's variant: the second
# server makes its own rather than send it.
css_tag=$(sha256 "$WORK/www/style.css")
printf 'not gzip at all' >"$WORK/variants/$css_tag-gzip"

start_tolvar "$WORK" second -f second.yaml
require_listening "$WORK/second.err" "$second_port"
for case in page.html:br large.txt:zstd; do
  document=${case%%:*} coding=${case##*:}
  fetch_best "second-$document" "$second_port" "$coding" "$document"
  expect_eq "$document: the same tag from both servers" "$(field "$WORK/first-$document.head" etag)" \
    "$(field "$WORK/second-$document.head" etag)"
  expect_file_eq "$document: the same bytes from both servers" "$WORK/first-$document.body" \
    "$WORK/second-$document.body"
done
# The page is under the size compressed on a worker: the second server's
# first answer already is the first server's variant.
tag=$(sha256 "$WORK/www/page.html")
curl -sS --max-time 20 --resolve "fleet.example.test:$second_port:127.0.0.1" \
  -H 'Accept-Encoding: br' -D "$WORK/again.head" -o /dev/null \
  "http://fleet.example.test:$second_port/page.html" || fail "again: curl failed"
expect_eq "a variant read from the folder is the best one" "\"$tag-br\"" \
  "$(field "$WORK/again.head" etag)"
expect_absent "the second server compressed nothing for those" "$WORK/second.log" "Compression: "

fetch_best "second-style.css" "$second_port" gzip style.css
gzip -d -c <"$WORK/second-style.css.body" >"$WORK/style.decoded" 2>/dev/null ||
  fail "the damaged file was sent"
expect_file_eq "the damaged file is replaced by a variant that decodes" "$WORK/www/style.css" \
  "$WORK/style.decoded"
expect_eq "no errors from the first server" "" "$(cat "$WORK/first.err")"
expect_eq "no errors from the second server" "" "$(cat "$WORK/second.err")"
finish
