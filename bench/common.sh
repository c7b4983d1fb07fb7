# shellcheck shell=bash
# Shell pieces the loopback benchmarks share (bench/throughput.sh,
# bench/slow_clients.sh, bench/large_files.sh, bench/page_load.sh). Sourced,
# not run: the script sets bench_name first (its messages start with it; its
# Python client, if any, is bench/$bench_name.py).
: "${bench_name:?is set by the script that sources bench/common.sh}"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tolvar="${TOLVAR_BINARY:-$here/build/tolvar}"

# Exits unless every tool named and the server binary are there.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench_name: $tool is missing (make deps-bench)" >&2; exit 1; }
  done
  [ -x "$tolvar" ] || { echo "$bench_name: no server binary at $tolvar (make server)" >&2; exit 1; }
}

# Exits unless every entry of the cases array is one of the names given.
require_cases() {
  local c
  # shellcheck disable=SC2154 # cases is the sourcing script's, from CASES
  for c in "${cases[@]}"; do
    [[ " $* " == *" $c "* ]] || { echo "$bench_name: unknown case '$c' in CASES" >&2; exit 1; }
  done
}

# The descriptor hard limit, as a number: the servers and clients raise their
# soft limit to it.
descriptor_hard_limit() {
  local limit
  limit="$(ulimit -H -n)"
  [ "$limit" = unlimited ] && limit=1048576
  echo "$limit"
}

tolvar_pid=""
nginx_pid=""
stop_servers() {
  # Only the processes this script started, by their PID.
  if [ -n "$tolvar_pid" ] && kill "$tolvar_pid" 2>/dev/null; then wait "$tolvar_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null; then wait "$nginx_pid" 2>/dev/null || true; fi
  tolvar_pid=""
  nginx_pid=""
}
cleanup() {
  stop_servers
  rm -rf "$work"
}

# Makes the run's temporary directory ($work, named after $1); on exit the
# servers are stopped and the directory removed.
make_work() {
  work="$(mktemp -d "/tmp/tolvar-$1-XXXXXX")"
  trap cleanup EXIT
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The start of nginx's http block, the same in every benchmark: no access log,
# its temporary files inside $work/nginx (the built-in paths need not be
# writable), the types of the generated documents (and those in
# $nginx_extra_types, as "type extension;" pairs), sendfile.
nginx_http_settings() {
  cat <<EOF
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; application/octet-stream bin;${nginx_extra_types:+ $nginx_extra_types} }
  sendfile on;
EOF
}

# Starts tolvar on $tolvar_config (default $work/tolvar.yaml) in the
# background, its output appended to the log $1; any further arguments go to
# ulimit first (its descriptor limits).
start_tolvar() {
  local log=$1
  shift
  (if [ $# -gt 0 ]; then ulimit "$@"; fi && exec "$tolvar" -f "${tolvar_config:-$work/tolvar.yaml}") >>"$log" 2>&1 &
  tolvar_pid=$!
}

# Starts nginx on $work/nginx/nginx.conf in the foreground of a background job,
# so that its master's PID is known and it can be stopped by it.
start_nginx() {
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' >>"$work/nginx/stdout.log" 2>&1 &
  nginx_pid=$!
}

# Waits (bounded: 50 tries, each given $4 seconds) until $2 is answered with
# 200 and the whole document of $3 bytes; exits otherwise, naming server $1.
wait_served() {
  local name=$1 url=$2 size=$3 seconds=$4 answer=""
  for _ in $(seq 1 50); do
    answer="$(curl -k -s --max-time "$seconds" -o /dev/null -w '%{http_code} %{size_download}' "$url" || true)"
    [ "$answer" = "200 $size" ] && return 0
    sleep 0.1
  done
  echo "$bench_name: $name answered '$answer' for $url, expected '200 $size'" >&2
  exit 1
}

pid_of() { if [ "$1" = tolvar ]; then echo "$tolvar_pid"; else echo "$nginx_pid"; fi; }

# Runs the Python client with an outer bound ($1 seconds) on top of its own
# time limits; a run that hits the bound leaves no result, which the report
# shows.
client() {
  local bound=$1
  shift
  if ! timeout --kill-after=5 "$bound" python3 "$here/bench/$bench_name.py" "$@"; then
    echo "$bench_name: '$*' ended without a result (bound ${bound}s)" >&2
  fi
}

# Which server goes first; swapped after every case so neither always does.
order=(tolvar nginx)
swap_order() { order=("${order[1]}" "${order[0]}"); }

# The median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The median of the rounds' own ratios $1/$2, both space-separated lists in
# round order. The two runs of a round are back to back, so their ratio
# drifts less with the machine's load than the ratio of the medians.
median_of_ratios() {
  local -a a b ratios=()
  local i
  read -r -a a <<<"$1"
  read -r -a b <<<"$2"
  for i in "${!a[@]}"; do
    ratios+=("$(awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN { printf "%.4f", x / y }')")
  done
  median "${ratios[@]}"
}

# Prints one row per document of the array `documents`: each server's
# median requests per second, tolvar's ratio to each other server by the
# medians and as the median of the rounds' own ratios ("by round"), then
# every round's figures. $1 is the prefix of the keys of the associative
# array `results` ("" or "<mode>,"), whose entries "<prefix><server>,<doc>"
# hold space-separated figures in round order; the further arguments name
# the servers, tolvar first.
print_ratio_table() {
  local prefix=$1 doc server header row rounds_text ratio by_round
  shift
  local -a names=("$@")
  local -A medians
  header="$(printf '%-10s' document)"
  for server in "${names[@]}"; do header+="$(printf ' %13s' "$server req/s")"; done
  for server in "${names[@]:1}"; do header+="$(printf ' %9s %8s' "/$server" "by round")"; done
  echo "$header   rounds (${names[*]})"
  # shellcheck disable=SC2154 # documents and results are the sourcing script's
  for doc in "${documents[@]}"; do
    row="$(printf '%-10s' "$doc")"
    rounds_text=""
    for server in "${names[@]}"; do
      # shellcheck disable=SC2086
      medians[$server]="$(median ${results[$prefix$server,$doc]})"
      row+="$(printf ' %13.0f' "${medians[$server]}")"
      rounds_text+=" |${results[$prefix$server,$doc]}"
    done
    for server in "${names[@]:1}"; do
      ratio="$(awk -v t="${medians[tolvar]}" -v n="${medians[$server]}" 'BEGIN { printf "%.2f", t / n }')"
      by_round="$(awk -v r="$(median_of_ratios "${results[${prefix}tolvar,$doc]}" "${results[$prefix$server,$doc]}")" \
        'BEGIN { printf "%.2f", r }')"
      row+="$(printf ' %9s %8s' "$ratio" "$by_round")"
    done
    echo "$row  ${rounds_text# |}"
  done
}
