#!/usr/bin/env bash
# GET /api/v1/mirrors with 100 mirrors in the store, measured with wrk against
# the real service and against nginx serving the same JSON body as a static
# file, in one run. Rounds alternate the two so that a busy machine weighs on
# both alike. Prints requests/s and p99 of each round, their medians and the
# ratio service/nginx of the median requests/s.
#
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNCOT_BENCH=ON
#   cmake --build build-bench
#   bench/mirrors/run.sh build-bench [N] [DURATION] [ROUNDS=1]
#
# Needs wrk, nginx (Debian nginx-light), curl and python3. Everything lives in
# a temporary directory; both servers listen on loopback ports the OS picks.
set -euo pipefail

build=${1:?usage: run.sh BUILD_DIR [N] [DURATION] [ROUNDS]}
n=${2:-100}
dur=${3:-10s}
rounds=${4:-1}
build=$(cd "$build" && pwd)
ferncot=$build/ferncot
seed=$build/bench/mirrors/bench_mirrors_seed
for f in "$ferncot" "$seed"; do
  [[ -x $f ]] || { echo "missing $f (build with -DFERNCOT_BENCH=ON)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

token=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
"$seed" "$tmp/ferncot.db" "$n"

fport=$(freeport)
FERNCOT_ADDR=127.0.0.1:$fport FERNCOT_DB=$tmp/ferncot.db FERNCOT_DATA_DIR=$tmp/data \
  FERNCOT_AUTH_TOKEN=$token "$ferncot" 2>"$tmp/ferncot.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$fport/api/v1/health" >/dev/null && break
  sleep 0.1
done

mkdir -p "$tmp/www/api/v1" "$tmp/nginx/logs"
curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$fport/api/v1/mirrors" \
  >"$tmp/www/api/v1/mirrors"
bytes=$(wc -c <"$tmp/www/api/v1/mirrors")
count=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["mirrors"]))' \
  "$tmp/www/api/v1/mirrors")

nport=$(freeport)
user_line=""
[[ $(id -u) == 0 ]] && user_line="user $(id -un) $(id -gn);"
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
    location / { default_type "application/json; charset=utf-8"; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nport/api/v1/mirrors" >/dev/null && break
  sleep 0.1
done
cmp -s "$tmp/www/api/v1/mirrors" <(curl -sf "http://127.0.0.1:$nport/api/v1/mirrors") ||
  { echo "nginx does not serve the body" >&2; exit 1; }

# wrk's "Requests/sec" and the 99% line of --latency, in ms.
measure() {
  local out
  out=$(wrk -t4 -c64 -d"$dur" --latency "$@")
  echo "$out" >&2
  python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
v, unit = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
p99 = float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
print(f"{rps:.0f} {p99:.2f}")
PY
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
n_rpss=() n_p99s=() f_rpss=() f_p99s=()
for r in $(seq "$rounds"); do
  read -r rps p99 < <(measure "http://127.0.0.1:$nport/api/v1/mirrors")
  n_rpss+=("$rps") n_p99s+=("$p99")
  read -r rps p99 < <(measure -H "Authorization: Bearer $token" "http://127.0.0.1:$fport/api/v1/mirrors")
  f_rpss+=("$rps") f_p99s+=("$p99")
  echo "round $r: ferncot ${f_rpss[-1]} req/s p99 ${f_p99s[-1]} ms, nginx ${n_rpss[-1]} req/s p99 ${n_p99s[-1]} ms"
done
n_rps=$(printf '%s\n' "${n_rpss[@]}" | median)
n_p99=$(printf '%s\n' "${n_p99s[@]}" | median)
f_rps=$(printf '%s\n' "${f_rpss[@]}" | median)
f_p99=$(printf '%s\n' "${f_p99s[@]}" | median)

if grep -q "ferncot:" "$tmp/ferncot.log"; then
  echo "--- service log" >&2
  cat "$tmp/ferncot.log" >&2
fi
echo
echo "GET /api/v1/mirrors, $count mirrors, $bytes-byte body, wrk -t4 -c64 -d$dur, $(nproc) CPUs, medians of $rounds rounds"
printf "%-8s %12s %10s\n" server "requests/s" "p99 ms"
printf "%-8s %12s %10s\n" ferncot "$f_rps" "$f_p99"
printf "%-8s %12s %10s\n" nginx "$n_rps" "$n_p99"
python3 -c "import sys; print(f'ratio ferncot/nginx: {float(sys.argv[1])/float(sys.argv[2]):.2f} (target 0.5)')" "$f_rps" "$n_rps"
