#!/usr/bin/env bash
# "make install" through CMake's install rules, into a temporary DESTDIR:
# the binary, tolvar-passwd, the welcome page, the example configurations,
# the README and the systemd unit land where the unit expects them, and the
# installed binary serves the welcome page with the installed configuration
# from the unit's working directory.
source "$(dirname "$0")/client_support.sh"

dest="$WORK/dest"
if ! DESTDIR="$dest" cmake --install "$TOLVAR_BUILD_DIR" --prefix /usr/local >"$WORK/install.out" 2>&1; then
  cat "$WORK/install.out" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi
root="$dest/usr/local"

for file in bin/tolvar bin/tolvar-passwd; do
  if [ -x "$root/$file" ]; then printf 'ok: %s installed, executable\n' "$file"; else fail "$file missing"; fi
done
expect_file_eq "welcome page" "$TOLVAR_SOURCE_DIR/default/welcomepage/index.html" \
  "$root/share/tolvar/welcomepage/index.html"
for example in tolvar.yaml multi-host.yaml tls.yaml tls-hosts.yaml balanced.yaml users; do
  expect_file_eq "example $example" "$TOLVAR_SOURCE_DIR/examples/$example" \
    "$root/share/tolvar/examples/$example"
done
expect_file_eq "README" "$TOLVAR_SOURCE_DIR/README.md" "$root/share/doc/tolvar/README.md"
unit="$root/lib/systemd/system/tolvar.service"
expect_file_eq "systemd unit" "$TOLVAR_SOURCE_DIR/contrib/tolvar.service" "$unit"
expect_eq "nothing outside the prefix" "usr" "$(ls "$dest")"

# The unit runs the installed binary with /etc/tolvar/tolvar.yaml (the
# installed example, copied there) in the data directory, as an unprivileged
# user that may bind low ports.
unit_value() { sed -n "s/^$1=//p" "$unit"; }
expect_eq "ExecStart" "/usr/local/bin/tolvar -f /etc/tolvar/tolvar.yaml" "$(unit_value ExecStart)"
expect_eq "WorkingDirectory" "/usr/local/share/tolvar" "$(unit_value WorkingDirectory)"
expect_eq "AmbientCapabilities" "CAP_NET_BIND_SERVICE" "$(unit_value AmbientCapabilities)"
user=$(unit_value User)
if [ -n "$user" ] && [ "$user" != root ] && [ "$user" != 0 ]; then
  printf 'ok: runs as user %s\n' "$user"
else
  fail "the unit must run as an unprivileged user, found User=[$user]"
fi
if command -v systemd-analyze >/dev/null; then
  # Checked against the installed tree: the paths moved into DESTDIR.
  sed "s|/usr/local/|$root/|g" "$unit" >"$WORK/tolvar.service"
  systemd-analyze verify "$WORK/tolvar.service" >"$WORK/verify.out" 2>&1 && verify_rc=0 || verify_rc=$?
  expect_eq "systemd-analyze verify status" 0 "$verify_rc"
  expect_eq "systemd-analyze verify remarks" "" "$(grep -v 'dbus' "$WORK/verify.out" || true)"
else
  printf 'note: systemd-analyze is not installed; the unit syntax was not verified\n'
fi

# The installed binary, the installed configuration (port moved), run where
# the unit runs it: the relative root "welcomepage" resolves there.
port=$(free_port)
cp "$root/share/tolvar/examples/tolvar.yaml" "$WORK/tolvar.yaml"
with_ports "$WORK/tolvar.yaml" "8080=$port"
TOLVAR_BINARY="$root/bin/tolvar" start_tolvar "$root/share/tolvar" "$WORK/installed" -f "$WORK/tolvar.yaml"
require_listening "$WORK/installed.err" "$port"
status=$(curl -sS --max-time 10 -o "$WORK/welcome.html" -w '%{http_code} %{content_type}' \
  "http://127.0.0.1:$port/")
expect_eq "installed server answers" "200 text/html" "$status"
expect_file_eq "installed server serves the welcome page" \
  "$TOLVAR_SOURCE_DIR/default/welcomepage/index.html" "$WORK/welcome.html"
expect_contains "start-up names the configuration" "$WORK/installed.log" "Config file: $WORK/tolvar.yaml"

# The installed tolvar-passwd works.
expect_eq "installed tolvar-passwd" "alice:d29uZGVybGFuZA==" \
  "$(printf 'wonderland\n' | "$root/bin/tolvar-passwd" alice)"

finish
