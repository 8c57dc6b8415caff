#!/usr/bin/env bash
# Throughput of due mirrors: one service node against three nodes on one
# PostgreSQL database, with runs that have nothing to move (every source is
# a local repository that the node's bare copy already holds). Rounds
# alternate the two, each on a fresh database, so a noisy machine weighs on
# both alike; the medians are reported with the ratio three/one.
#
#   make build
#   bench/nodes/run.sh build [MIRRORS=600] [TICKS=4] [ROUNDS=2] [WORKERS=20]
#
# Each node runs with the service's own periods (a poll every 15 s, at most
# 20 mirrors a poll) and FERNCOT_WORKERS=WORKERS. MIRRORS mirrors, all long
# due and with a day's interval, are written straight into the database once
# the nodes have made the schema; after the first poll of every node, the
# mirrors that have run are counted over TICKS whole periods of 15 s, which
# hold TICKS polls of each node. MIRRORS must exceed 20 x 3 x (TICKS + 2).
#
# A private PostgreSQL 15 server is started by the script (initdb into a
# temporary directory, a Unix socket only, as nobody when run as root, its
# default settings) and stopped at the end. Needs git, curl, python3 and
# postgresql-15. Everything lives under $TMPDIR (default /tmp).
set -euo pipefail

build=${1:?usage: run.sh BUILD_DIR [MIRRORS] [TICKS] [ROUNDS] [WORKERS]}
mirrors=${2:-600}
ticks=${3:-4}
rounds=${4:-2}
workers=${5:-20}
(( mirrors > 60 * (ticks + 2) )) || { echo "MIRRORS must exceed $((60 * (ticks + 2)))" >&2; exit 2; }
build=$(cd "$build" && pwd)
ferncot=$build/ferncot
[[ -x $ferncot ]] || { echo "missing $ferncot (make build)" >&2; exit 1; }
pgbin=/usr/lib/postgresql/15/bin
[[ -x $pgbin/postgres ]] || { echo "missing $pgbin/postgres (postgresql-15)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
pgpid=""
pgdir=""
stop_nodes() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_nodes
  if [[ -n $pgpid ]]; then kill -INT "$pgpid" 2>/dev/null || true; wait "$pgpid" 2>/dev/null || true; fi
  rm -rf "$tmp" ${pgdir:+"$pgdir"}
}
trap cleanup EXIT

# The private PostgreSQL server: its cluster and socket in $pgdir.
psql_() { "$pgbin/psql" -h "$pgdir" -U ferncot -d "${2:-postgres}" -qtAXc "$1"; }
uri() { echo "postgresql:///$1?host=$pgdir&user=ferncot"; }
pgdir=$(mktemp -d)
as=()
if [[ $(id -u) == 0 ]]; then
  chown nobody:nogroup "$pgdir"
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
"${as[@]}" "$pgbin/initdb" -U ferncot -A trust -E UTF8 --locale=C.UTF-8 --no-instructions \
  -D "$pgdir/data" >/dev/null
"${as[@]}" "$pgbin/postgres" -D "$pgdir/data" -k "$pgdir" -c listen_addresses= \
  -c max_connections=200 >"$pgdir/log" 2>&1 &
pgpid=$!
for _ in $(seq 100); do
  "$pgbin/pg_isready" -q -h "$pgdir" && break
  sleep 0.1
done

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# One source, under MIRRORS names (symbolic links), and a bare copy of it
# that each node's data directory gets under every mirror's place.
git init -q --bare "$tmp/base.git"
git -C "$tmp" init -q work
git -C "$tmp/work" -c user.name=b -c user.email=b@b commit -q --allow-empty -m one
git -C "$tmp/work" push -q "$tmp/base.git" HEAD:refs/heads/main
git -C "$tmp/base.git" symbolic-ref HEAD refs/heads/main
mkdir -p "$tmp/src/o"
for i in $(seq "$mirrors"); do ln -s "$tmp/base.git" "$tmp/src/o/r$i.git"; done

# One configuration on a fresh database: "<mirrors per minute> <failed runs>".
measure() {
  local name=$1 nodes=$2 db port i n
  psql_ "CREATE DATABASE $name"
  db=$(uri "$name")
  for n in $(seq "$nodes"); do
    mkdir -p "$tmp/$name/node$n/data/mirrors/o"
    for i in $(seq "$mirrors"); do cp -r "$tmp/base.git" "$tmp/$name/node$n/data/mirrors/o/r$i.git"; done
  done
  for n in $(seq "$nodes"); do
    local dir=$tmp/$name/node$n
    port=$(freeport)
    FERNCOT_ADDR=127.0.0.1:$port FERNCOT_DB=$db FERNCOT_DATA_DIR=$dir/data \
      FERNCOT_NODE_NAME=node$n FERNCOT_WORKERS=$workers "$ferncot" 2>"$dir/ferncot.log" &
    pids+=($!)
    for _ in $(seq 100); do
      curl -sf "http://127.0.0.1:$port/api/v1/health" >/dev/null && break
      sleep 0.1
    done
  done
  psql_ "INSERT INTO mirrors(source_url, host, owner, repo, name, interval_seconds, releases_backup,
           enabled, local_path, last_error, last_ref_count, next_run_at, created_at)
         SELECT '$tmp/src/o/r' || i || '.git', '', 'o', 'r' || i, 'r' || i, 86400, 0, 1,
           '/elsewhere/mirrors/o/r' || i || '.git', '', 0, '2000-01-01T00:00:00Z',
           '2000-01-01T00:00:00Z'
         FROM generate_series(1, $mirrors) AS i" "$name"
  local ran="SELECT count(*) FROM mirrors WHERE last_ok_at IS NOT NULL"
  # The nodes started within a second or two; their first polls come 15 s
  # later. Counting begins a little after the first run shows.
  until [[ $(psql_ "$ran" "$name") -gt 0 ]]; do sleep 0.2; done
  sleep 3
  local c0 c1
  c0=$(psql_ "$ran" "$name")
  sleep $((15 * ticks))
  c1=$(psql_ "$ran" "$name")
  local failed
  failed=$(psql_ "SELECT count(*) FROM mirrors WHERE last_error <> ''" "$name")
  stop_nodes
  python3 -c "print(f'{($c1 - $c0) * 60 / (15 * $ticks):.1f}', $failed)"
}

results=$tmp/results
: >"$results"
for r in $(seq "$rounds"); do
  echo "$r one $(measure one$r 1)" >>"$results"
  echo "$r three $(measure three$r 3)" >>"$results"
  echo "round $r:" $(grep "^$r " "$results" | cut -d' ' -f2-) >&2
done

python3 - "$results" "$mirrors" "$ticks" "$rounds" "$workers" "$(nproc)" <<'PY'
import statistics, sys
path, mirrors, ticks, rounds, workers, cpus = sys.argv[1:]
rows = {}
for line in open(path):
    _, mode, rate, failed = line.split()
    rows.setdefault(mode, []).append((float(rate), int(failed)))
print()
print(f"due mirrors with no-op runs: {mirrors} mirrors, FERNCOT_WORKERS={workers}, "
      f"{ticks} polls of 15 s counted, {rounds} rounds, {cpus} CPUs")
med = {}
for mode, label in (("one", "one node"), ("three", "three nodes")):
    med[mode] = statistics.median(r for r, _ in rows[mode])
    every = " ".join(f"{r:.1f}" for r, _ in rows[mode])
    failed = sum(f for _, f in rows[mode])
    print(f"{label:12} {med[mode]:8.1f} mirrors/min   (every round: {every}; failed runs: {failed})")
print(f"ratio three/one: {med['three'] / med['one']:.2f}")
PY
