#!/usr/bin/env bash
# Installs the Debian packages a task needs, in sets:
#   build  building and running the server (make run, make install)
#   test   build, plus the test suite and the real clients it drives (make test)
#   dev    test, plus clang's tools: formatting, sanitizers, fuzzing
#   bench  build, plus the load generators and the peers measured beside tolvar
# Usage: install-deps.sh [SET...] (default: test). Idempotent: packages already
# present are left alone, and apt is only touched when something is missing.
#
# Packages that bring a service (nginx, HAProxy, h2o) are installed without
# starting or enabling it: the tests and benchmarks start their own instances
# on loopback, and a server installed as a dependency must not take a port,
# such as 80, that the user wants for tolvar.
set -euo pipefail

build=(
  g++ cmake make pkg-config
  libssl-dev openssl
  libyaml-cpp-dev libcli11-dev libnghttp2-dev libcrypt-dev
  libbrotli-dev zlib1g-dev libzstd-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  media-types
)
test=(
  libgtest-dev libgmock-dev
  python3 python3-hpack curl openssl nghttp2-client haproxy
  fonts-dejavu-core woff2 webp brotli zstd
  ngtcp2-client
)
dev=(clang clang-format libclang-rt-14-dev)
bench=(
  libbenchmark-dev
  python3 python3-hpack curl openssl nghttp2-client wrk nginx haproxy brotli
)
# Large or only used by one test or benchmark, which reports itself skipped
# (or the peer left out) when the package is absent: a failure to install one
# of these is not fatal.
test_optional=(chromium prometheus)
bench_optional=(chromium h2o)

# Services these packages would start or enable on installation.
services=(nginx haproxy h2o prometheus)

sets=("$@")
[ "${#sets[@]}" -gt 0 ] || sets=(test)
required=()
optional=()
for set in "${sets[@]}"; do
  case "$set" in
    build) required+=("${build[@]}") ;;
    test) required+=("${build[@]}" "${test[@]}") optional+=("${test_optional[@]}") ;;
    dev) required+=("${build[@]}" "${test[@]}" "${dev[@]}") optional+=("${test_optional[@]}") ;;
    bench) required+=("${build[@]}" "${bench[@]}") optional+=("${bench_optional[@]}") ;;
    *)
      echo "install-deps: unknown set '$set' (build, test, dev or bench)" >&2
      exit 2
      ;;
  esac
done

# One installation at a time: make -j may start several targets' sets at
# once, and apt holds the dpkg lock (and this script the policy file).
exec 9>"${TMPDIR:-/tmp}/tolvar-install-deps.$(id -u).lock"
flock 9

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done | sort -u
}

mapfile -t need < <(missing_of "${required[@]}")
mapfile -t want < <(missing_of "${optional[@]}")
[ "${#need[@]}" -eq 0 ] && [ "${#want[@]}" -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

# Installation starts a package's service and enables it for the next boot.
# A policy-rc.d that refuses every start is in place while apt runs (one
# already there is the administrator's and stays, unless it is this script's
# own, left by a run that was killed), and the services that this run
# installed are disabled on the way out, whether apt succeeded or not.
policy=/usr/sbin/policy-rc.d
policy_mark="# Written by tolvar install-deps.sh while it installs packages."
own_policy=0
if [ ! -e "$policy" ] || grep -qxF "$policy_mark" "$policy" 2>/dev/null; then
  own_policy=1
fi

disable_new_services() {
  local service
  for service in "${services[@]}"; do
    printf '%s\n' "${need[@]}" "${want[@]}" | grep -qx "$service" || continue
    dpkg-query -W -f='${Status}\n' "$service" 2>/dev/null | grep -q '^install ok installed$' || continue
    if command -v systemctl >/dev/null; then
      "${sudo_cmd[@]}" systemctl disable --quiet "$service.service" 2>/dev/null || true
    fi
    if [ -e "/etc/init.d/$service" ] && command -v update-rc.d >/dev/null; then
      "${sudo_cmd[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
    echo "install-deps: $service installed, not started, not enabled"
  done
}

finish() {
  disable_new_services
  if [ "$own_policy" = 1 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi
}
trap finish EXIT

if [ "$own_policy" = 1 ]; then
  printf '#!/bin/sh\n%s\nexit 101\n' "$policy_mark" | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
fi

"${sudo_cmd[@]}" apt-get update -qq
if [ "${#need[@]}" -gt 0 ]; then
  echo "install-deps: installing ${need[*]}"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
# One at a time: a package that cannot be had does not keep the others out.
for package in "${want[@]}"; do
  echo "install-deps: installing $package (optional)"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$package" ||
    echo "install-deps: could not install $package; what needs it will be skipped"
done
