# shellcheck shell=bash
# Helpers for the client tests (sourced, not run). Each test starts its own
# tolvar on free loopback ports, in a temporary directory that goes away at
# the end; the servers it started are killed by PID on every exit path.
#
# Environment (set by CTest): TOLVAR_BINARY, TOLVAR_SOURCE_DIR,
# TOLVAR_BUILD_DIR.

set -euo pipefail

: "${TOLVAR_BINARY:?TOLVAR_BINARY must name the tolvar binary}"
: "${TOLVAR_SOURCE_DIR:?TOLVAR_SOURCE_DIR must name the source tree}"
: "${TOLVAR_BUILD_DIR:?TOLVAR_BUILD_DIR must name the build tree}"

# Exit status that CTest reports as "skipped".
export SKIP=77

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvar-client.XXXXXX")
STARTED_PIDS=()

cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

FAILURES=0

# fail MESSAGE...: records a failed check and goes on.
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  FAILURES=$((FAILURES + 1))
}

# expect_eq NAME EXPECTED ACTUAL
expect_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1: expected [$2], got [$3]"
  else
    printf 'ok: %s\n' "$1"
  fi
}

# expect_file_eq NAME EXPECTED_FILE ACTUAL_FILE: byte for byte.
expect_file_eq() {
  if cmp -s "$2" "$3"; then
    printf 'ok: %s\n' "$1"
  else
    fail "$1: $3 differs from $2"
    { printf -- '--- expected\n'; od -c "$2" | head -20
      printf -- '--- actual\n'; od -c "$3" | head -20; } >&2
  fi
}

# expect_contains NAME FILE TEXT / expect_absent NAME FILE TEXT (fixed text)
expect_contains() {
  if grep -qF -- "$3" "$2"; then printf 'ok: %s\n' "$1"; else fail "$1: [$3] not in $2"; fi
}
expect_absent() {
  if grep -qF -- "$3" "$2"; then
    fail "$1: [$3] found in $2"
    grep -nF -- "$3" "$2" | head -5 >&2
  else
    printf 'ok: %s\n' "$1"
  fi
}

# finish: the test's exit status.
finish() {
  if [ "$FAILURES" -ne 0 ]; then
    printf '%d check(s) failed\n' "$FAILURES" >&2
    exit 1
  fi
  printf 'all checks passed\n'
  exit 0
}

# free_port: a TCP port of 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# is_listening PORT: some socket listens on PORT of all IPv4 interfaces
# (read from /proc/net/tcp, without connecting).
is_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -qE "^ *[0-9]+: 00000000:$hex 00000000:0000 0A " /proc/net/tcp
}

# wait_listening PORT [SECONDS]: waits (bounded) until PORT listens.
wait_listening() {
  local port=$1 tries=$((${2:-10} * 20)) i
  for ((i = 0; i < tries; i++)); do
    is_listening "$port" && return 0
    sleep 0.05
  done
  return 1
}

# require_listening ERRFILE PORT...: waits for each port; when one does not
# open, shows ERRFILE and ends the test as failed.
require_listening() {
  local errors=$1 port
  shift
  for port in "$@"; do
    if ! wait_listening "$port"; then
      cat "$errors" >&2
      printf 'FAIL: port %s did not open\n' "$port" >&2
      exit 1
    fi
  done
}

# start_tolvar DIR NAME ARGS...: starts tolvar with ARGS in DIR, standard
# output into DIR/NAME.log, standard error into DIR/NAME.err. Sets
# SERVER_PID.
start_tolvar() {
  local dir=$1 name=$2
  shift 2
  (cd "$dir" && exec "$TOLVAR_BINARY" "$@" >"$name.log" 2>"$name.err") &
  SERVER_PID=$!
  STARTED_PIDS+=("$SERVER_PID")
}

# with_ports FILE OLD=NEW...: rewrites every port number OLD in FILE (a copy
# of an example) to NEW, all in one pass.
with_ports() {
  local file=$1
  shift
  PORT_MAP="$*" perl -pi -e '
    BEGIN { %map = map { split /=/ } split / /, $ENV{PORT_MAP}; $alt = join "|", keys %map }
    s/\b($alt)\b/$map{$1}/g' "$file"
}

# http_date EPOCH: the HTTP date of a time in seconds.
http_date() {
  LC_ALL=C TZ=GMT date -d "@$1" '+%a, %d %b %Y %H:%M:%S GMT'
}

# sha256 FILE: 64 lower-case hexadecimal digits.
sha256() {
  sha256sum "$1" | cut -d' ' -f1
}

# mask_date: replaces the value of a Date line in a head (standard input)
# by <date>, only when it has the HTTP date form.
mask_date() {
  sed -E 's/^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r$/Date: <date>\r/'
}
