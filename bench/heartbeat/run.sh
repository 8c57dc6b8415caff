#!/usr/bin/env bash
# Heartbeats per second: POST /api/v1/heartbeat against the running service,
# measured with wrk (heartbeat.lua rotates 200 devices, 20 projects each),
# against the same transaction run straight on the database
# (bench_heartbeat_direct), in one run. Rounds alternate the two, each on a
# fresh database, so a noisy disk weighs on both alike; the medians are
# reported with the ratio service/direct and wrk's p99.
#
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNCOT_BENCH=ON
#   cmake --build build-bench
#   bench/heartbeat/run.sh build-bench [SECONDS=10] [ROUNDS=3] [CONNECTIONS=16] [BACKEND=sqlite] \
#     [BASELINE_BUILD]
#
# Given a second build directory, each round also runs that build's
# service ("baseline"), so an earlier version is measured in the same run.
#
# BACKEND sqlite: the SQLite file with the store's pragmas, against the
# SQLite C API. BACKEND postgres: a private PostgreSQL 15 server that this
# script starts (initdb into a temporary directory, a Unix socket only, as
# nobody when run as root, its default settings) and stops; the service
# gets FERNCOT_DB=postgresql://..., the direct run sends the same statements
# through libpq.
#
# Needs wrk, curl and python3 (and postgresql-15 for postgres). Databases
# live under $TMPDIR (default /tmp; on a disk every commit waits for its
# fsync, TMPDIR=/dev/shm leaves only the CPU cost); the service listens on a
# loopback port the OS picks. The token reaches the service and wrk's script
# through the environment only.
set -euo pipefail

build=${1:?usage: run.sh BUILD_DIR [SECONDS] [ROUNDS] [CONNECTIONS] [sqlite|postgres] [BASELINE_BUILD]}
secs=${2:-10}
rounds=${3:-3}
conns=${4:-16}
backend=${5:-sqlite}
case $backend in
  sqlite | postgres) ;;
  *) echo "BACKEND is sqlite or postgres" >&2; exit 2 ;;
esac
baseline=""
if [[ -n ${6:-} ]]; then
  baseline=$(cd "$6" && pwd)/ferncot
  [[ -x $baseline ]] || { echo "missing $baseline" >&2; exit 1; }
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
ferncot=$build/ferncot
direct=$build/bench/heartbeat/bench_heartbeat_direct
for f in "$ferncot" "$direct"; do
  [[ -x $f ]] || { echo "missing $f (build with -DFERNCOT_BENCH=ON)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pid=""
pgpid=""
pgdir=""
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [[ -n $pgpid ]]; then kill -INT "$pgpid" 2>/dev/null || true; wait "$pgpid" 2>/dev/null || true; fi
  rm -rf "$tmp" ${pgdir:+"$pgdir"}
}
trap cleanup EXIT

# The private PostgreSQL server: its cluster and socket in $pgdir.
pgbin=/usr/lib/postgresql/15/bin
psql_() { "$pgbin/psql" -h "$pgdir" -U ferncot -d "${2:-postgres}" -qtAXc "$1"; }
uri() { echo "postgresql:///$1?host=$pgdir&user=ferncot"; }
if [[ $backend == postgres ]]; then
  [[ -x $pgbin/postgres ]] || { echo "missing $pgbin/postgres (postgresql-15)" >&2; exit 1; }
  pgdir=$(mktemp -d)
  as=()
  if [[ $(id -u) == 0 ]]; then
    chown nobody:nogroup "$pgdir"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  "${as[@]}" "$pgbin/initdb" -U ferncot -A trust -E UTF8 --locale=C.UTF-8 --no-instructions \
    -D "$pgdir/data" >/dev/null
  "${as[@]}" "$pgbin/postgres" -D "$pgdir/data" -k "$pgdir" -c listen_addresses= \
    >"$pgdir/log" 2>&1 &
  pgpid=$!
  for _ in $(seq 100); do
    "$pgbin/pg_isready" -q -h "$pgdir" && break
    sleep 0.1
  done
fi

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

export FERNCOT_BENCH_TOKEN
FERNCOT_BENCH_TOKEN=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')

# One run of the service binary $2 on a fresh database named after $1:
# "<heartbeats/s> <p99 ms>".
service() {
  local bin=$2 dir=$tmp/service port out
  rm -rf "$dir" && mkdir -p "$dir"
  port=$(freeport)
  local db=$dir/ferncot.db
  if [[ $backend == postgres ]]; then
    psql_ "CREATE DATABASE service$1"
    db=$(uri "service$1")
  fi
  FERNCOT_ADDR=127.0.0.1:$port FERNCOT_DB=$db FERNCOT_DATA_DIR=$dir/data \
    FERNCOT_AUTH_TOKEN=$FERNCOT_BENCH_TOKEN "$bin" 2>"$dir/ferncot.log" &
  pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/api/v1/health" >/dev/null && break
    sleep 0.1
  done
  out=$(wrk -t4 -c"$conns" -d"${secs}s" --latency -s "$here/heartbeat.lua" "http://127.0.0.1:$port")
  echo "$out" >&2
  kill "$pid" && wait "$pid" || true
  pid=""
  if grep -q "Non-2xx" <<<"$out"; then
    echo "--- some heartbeats failed; service log:" >&2
    cat "$dir/ferncot.log" >&2
    exit 1
  fi
  # The service stored what it was sent: every device with its 20 status rows.
  local stored
  if [[ $backend == postgres ]]; then
    stored=$(psql_ "SELECT (SELECT COUNT(*) FROM devices) || ' ' || (SELECT COUNT(*) FROM device_projects)" "service$1")
  else
    stored=$(python3 - "$dir/ferncot.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(*(db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in ("devices", "device_projects")))
PY
)
  fi
  echo "stored: $stored (devices, status rows)" >&2
  [[ $stored == "200 4000" ]] || exit 1
  python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
v, unit = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
print(f"{rps:.0f}", f"{float(v) * {'us': 0.001, 'ms': 1.0, 's': 1000.0}[unit]:.2f}")
PY
}

results=$tmp/results
: >"$results"
for r in $(seq "$rounds"); do
  if [[ $backend == postgres ]]; then
    psql_ "CREATE DATABASE direct$r"
    psql_ "CREATE DATABASE store$r"
    "$direct" --pg "$(uri "direct$r")" "$(uri "store$r")" "$secs" | sed "s/^/$r /" >>"$results"
  else
    rm -rf "$tmp/direct" && mkdir -p "$tmp/direct"
    "$direct" "$tmp/direct" "$secs" | sed "s/^/$r /" >>"$results"
  fi
  echo "$r service $(service "$r" "$ferncot")" >>"$results"
  [[ -z $baseline ]] || echo "$r baseline $(service "b$r" "$baseline")" >>"$results"
  echo "round $r:" $(grep "^$r " "$results" | cut -d' ' -f2-) >&2
done

python3 - "$results" "$secs" "$rounds" "$conns" "$(nproc)" "${TMPDIR:-/tmp}" "$backend" <<'PY'
import statistics, sys
path, secs, rounds, conns, cpus, where, backend = sys.argv[1:]
rows = {}
for line in open(path):
    _, mode, rate, p99 = line.split()
    rows.setdefault(mode, []).append((float(rate), float(p99)))
med = {m: (statistics.median(r for r, _ in v), statistics.median(p for _, p in v)) for m, v in rows.items()}
print()
direct = "sqlite" if backend == "sqlite" else "libpq"
print(f"heartbeats of 200 devices x 20 projects on {backend}; {rounds} rounds of {secs}s; "
      f"wrk -t4 -c{conns}; {cpus} CPUs; databases under {where}")
print(f"{'':26} {'heartbeats/s':>12} {'p99 ms':>8}   (median; every round)")
names = {"service": "service (HTTP, wrk)", "baseline": "baseline service",
         "store": "store::UpsertHeartbeat", "sqlite": "SQLite C API", "libpq": "libpq"}
for m in ("service", "baseline", "store", direct):
    if m not in rows:
        continue
    every = " ".join(f"{r:.0f}" for r, _ in rows[m])
    print(f"{names[m]:26} {med[m][0]:12.0f} {med[m][1]:8.2f}   ({every})")
print(f"ratio service/{names[direct]}: {med['service'][0] / med[direct][0]:.2f}")
if "baseline" in rows:
    print(f"ratio baseline/{names[direct]}: {med['baseline'][0] / med[direct][0]:.2f}")
PY
