#!/usr/bin/env bash
# make install into a staging root (DESTDIR): the executable, a unit that
# systemd-analyze verify accepts, a settings file readable by its owner only
# that a later install keeps, and a service that starts from the unit's and
# the file's settings with its state where the unit puts it.
# Usage: install_test.sh SOURCE_DIR BUILT_EXECUTABLE
set -euo pipefail
src=$1
bin=$2
tmp=$(mktemp -d)
svc=
trap '[ -z "$svc" ] || kill -9 "$svc" 2>/dev/null || true; rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
mode() { stat -c %a "$1"; }
root=$tmp/root
unit=$root/usr/local/lib/systemd/system/ferncot.service
envfile=$root/etc/ferncot/ferncot.env
install_into() { make -s -C "$src" install BUILD="$(dirname "$bin")" DESTDIR="$root" PREFIX=/usr/local "$@" >/dev/null; }

# Without a build there is nothing to install.
if make -s -C "$src" install BUILD="$tmp/none" DESTDIR="$root" >/dev/null 2>&1; then
  fail "install without a built executable succeeded"
fi

install_into
cmp -s "$bin" "$root/usr/local/bin/ferncot" || fail "installed executable differs from the build"
[ "$(mode "$root/usr/local/bin/ferncot")" = 755 ] || fail "executable mode $(mode "$root/usr/local/bin/ferncot")"
[ "$(mode "$unit")" = 644 ] || fail "unit mode $(mode "$unit")"
[ "$(mode "$envfile")" = 600 ] || fail "settings file mode $(mode "$envfile"), want 600"
for line in ExecStart=/usr/local/bin/ferncot EnvironmentFile=/etc/ferncot/ferncot.env \
  DynamicUser=yes StateDirectory=ferncot NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes ProtectHome=yes; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
if grep -Eq "@[A-Z]+@" "$unit"; then fail "unit keeps a placeholder: $(grep -E "@[A-Z]+@" "$unit")"; fi

# systemd-analyze resolves the unit's dependencies (sysinit.target and the
# rest) in the root, and checks that ExecStart names an executable there.
command -v systemd-analyze >/dev/null || fail "systemd-analyze missing: scripts/deps.sh test installs systemd"
mkdir -p "$root/usr/lib/systemd"
cp -r "$(readlink -f /usr/lib/systemd/system)" "$root/usr/lib/systemd/system"
out=$(systemd-analyze verify --root="$root" ferncot.service 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"

# An upgrade replaces the executable and keeps the operator's settings.
echo "FERNCOT_AUTH_TOKEN=kept-secret" >"$envfile"
chmod 0640 "$envfile"
echo old >"$root/usr/local/bin/ferncot"
install_into
[ "$(cat "$envfile")" = "FERNCOT_AUTH_TOKEN=kept-secret" ] || fail "a later install overwrote the settings file"
[ "$(mode "$envfile")" = 640 ] || fail "a later install changed the settings file's mode"
cmp -s "$bin" "$root/usr/local/bin/ferncot" || fail "a later install kept the old executable"

# The service as the unit starts it: the unit's Environment= lines, then the
# shipped settings file (NAME=value lines), with the state directory and the
# port moved into this test.
cp "$src/dist/ferncot.env" "$envfile"
state=$tmp/state
mkdir -p "$state"
settings=()
while IFS= read -r line; do
  case $line in '' | '#'*) continue ;; esac
  settings+=("${line//\/var\/lib\/ferncot/$state}")
done < <(sed -n 's/^Environment=//p' "$unit"; cat "$envfile")
healthy=
for attempt in 1 2 3; do
  port=$((20000 + RANDOM % 30000))
  (cd "$state" && exec env -i PATH="$PATH" HOME="$state" "${settings[@]}" FERNCOT_ADDR=127.0.0.1:$port \
    ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} "$root/usr/local/bin/ferncot" 2>"$tmp/log") &
  svc=$!
  for _ in $(seq 100); do
    kill -0 "$svc" 2>/dev/null || break
    if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      printf 'GET /api/v1/health HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
      reply=$(cat <&3 || true)
      exec 3<&-
      case $reply in "HTTP/1."?" 200"*) healthy=1; break ;; esac
    fi
    sleep 0.1
  done
  [ -z "$healthy" ] || break
  kill "$svc" 2>/dev/null || true
  wait "$svc" || true
  svc=
done
[ -n "$healthy" ] || fail "the service did not answer its health route: $(cat "$tmp/log")"
[ -f "$state/ferncot.db" ] || fail "no database at the unit's FERNCOT_DB"
kill -TERM "$svc"
status=0
wait "$svc" || status=$?
svc=
[ "$status" = 0 ] || fail "the service exited with $status on SIGTERM: $(cat "$tmp/log")"
echo "ok"
