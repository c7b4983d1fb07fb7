#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking and the
# browser tests need. Idempotent: packages already present are left alone, and
# apt is only touched when something is missing.
set -euo pipefail

required=(
  g++ cmake make pkg-config
  libssl-dev openssl
  libyaml-cpp-dev libcli11-dev libnghttp2-dev libcrypt-dev
  media-types
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  python3 curl
  wrk nginx nghttp2-client python3-hpack haproxy
  fonts-dejavu-core woff2 webp brotli
)
# The browser is large and only the browser test needs it; that test reports
# itself skipped when it is absent, so a failure to install it is not fatal.
optional=(chromium)

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

mapfile -t need < <(missing_of "${required[@]}")
mapfile -t want < <(missing_of "${optional[@]}")
[ "${#need[@]}" -eq 0 ] && [ "${#want[@]}" -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
if [ "${#need[@]}" -gt 0 ]; then
  echo "install-deps: installing ${need[*]}"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
if [ "${#want[@]}" -gt 0 ]; then
  echo "install-deps: installing ${want[*]} (optional)"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${want[@]}" ||
    echo "install-deps: could not install ${want[*]}; the browser test will be skipped"
fi
