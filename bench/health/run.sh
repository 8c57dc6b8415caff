#!/usr/bin/env bash
# Requests per second of GET /api/v1/health on the service against nginx
# serving a static file of the same size as the health reply, both measured
# with the same wrk command (-t4 -c64 -d10s by default) in one run, on
# loopback ports picked free. Rounds alternate the two so that a busy
# machine weighs on both alike; prints each round, the medians and the ratio
# service/nginx of the medians.
#
#   bench/health/run.sh [BUILD_DIR=build] [SECONDS=10] [CONNECTIONS=64] [ROUNDS=1]
#
# Builds nothing: BUILD_DIR must hold the ferncot executable (a Release or
# RelWithDebInfo build). Needs wrk, curl, python3 and nginx (Debian's
# nginx-light); nginx runs as the current user from a temporary prefix with
# the configuration nginx.conf beside this script. The service and nginx
# both get 4 threads / worker processes, as many as wrk.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
secs=${2:-10}
conns=${3:-64}
rounds=${4:-1}
ferncot=$(cd "$build" && pwd)/ferncot
nginx=${NGINX:-/usr/sbin/nginx}
[[ -x $ferncot ]] || { echo "missing $ferncot" >&2; exit 1; }
[[ -x $nginx ]] || { echo "missing $nginx (apt-get install nginx-light)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
waitfor() {
  for _ in $(seq 100); do
    curl -sf "$1" >/dev/null && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}
rate() {  # wrk's Requests/sec of one run against $1
  local out
  out=$(wrk -t4 -c"$conns" -d"${secs}s" "$1")
  echo "$out" >&2
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

# The service, on an empty database.
sport=$(freeport)
mkdir -p "$tmp/service"
FERNCOT_ADDR=127.0.0.1:$sport FERNCOT_DB=$tmp/service/ferncot.db FERNCOT_DATA_DIR=$tmp/service/data \
  "$ferncot" 2>"$tmp/service/ferncot.log" &
pids+=($!)
health=http://127.0.0.1:$sport/api/v1/health
waitfor "$health"

# nginx, with a file as long as a health reply.
nport=$(freeport)
mkdir -p "$tmp/nginx/www"
curl -sf "$health" >"$tmp/nginx/www/health.json"
size=$(wc -c <"$tmp/nginx/www/health.json")
sed -e "s|@PORT@|$nport|g" -e "s|@PREFIX@|$tmp/nginx|g" -e "s|@WORKERS@|4|g" -e "s|@USER@|$(id -un)|g" \
  "$here/nginx.conf" >"$tmp/nginx/nginx.conf"
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/stderr.log" &
pids+=($!)
static=http://127.0.0.1:$nport/health.json
waitfor "$static"

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
svcs=() ngxs=()
for r in $(seq "$rounds"); do
  echo "== round $r: ferncot $health (reply body $size bytes)" >&2
  svcs+=("$(rate "$health")")
  echo "== round $r: nginx $static" >&2
  ngxs+=("$(rate "$static")")
  echo "round $r: ferncot ${svcs[-1]} req/s, nginx ${ngxs[-1]} req/s"
done
svc=$(printf '%s\n' "${svcs[@]}" | median)
ngx=$(printf '%s\n' "${ngxs[@]}" | median)
printf 'ferncot health: %s req/s\nnginx static:   %s req/s\nratio ferncot/nginx: %s\n' \
  "$svc" "$ngx" "$(python3 -c "print(f'{$svc/$ngx:.2f}')")"
