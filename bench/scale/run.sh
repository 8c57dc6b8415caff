#!/usr/bin/env bash
# Many mirrors on one node: with 100 and with 10,000 mirrors in the store,
# the latency of creating one more (POST /api/v1/mirrors, p50 and p99 of
# CREATES creations one after another on one keep-alive connection) and the
# service's resident memory (VmRSS) when idle, after one listing (GET
# /api/v1/mirrors) and after a burst of concurrent listings (wrk -t4 -c16
# for 3s), with the peak (VmHWM).
#
# Given a second build directory, the same rounds run its binary too,
# alternately with the first, so a busy machine weighs on both alike; the
# medians over the rounds are reported side by side.
#
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNCOT_BENCH=ON
#   cmake --build build-bench
#   bench/scale/run.sh build-bench [BASELINE_BUILD_DIR|-] [ROUNDS=3] [CREATES=200] [COUNTS="100 10000"]
#
# Needs wrk, curl and python3. The seeded records look like those of a node
# that has run a while (bench_scale_seed); half the new mirrors take a name
# that is already used, the other half also a local path that is. New
# mirrors are due at once, so the scheduler starts runs of them meanwhile;
# their sources are local paths and a loopback port where nothing listens,
# so they fail fast and nothing leaves the machine. Databases live under
# $TMPDIR (default /tmp); the token reaches the service and the clients
# through the environment only.
set -euo pipefail
shopt -s inherit_errexit

build=${1:?usage: run.sh BUILD_DIR [BASELINE_BUILD_DIR|-] [ROUNDS] [CREATES] [COUNTS]}
baseline=${2:--}
rounds=${3:-3}
creates=${4:-200}
counts=${5:-100 10000}
build=$(cd "$build" && pwd)
seed=$build/bench/scale/bench_scale_seed
bins=("new=$build/ferncot")
if [[ $baseline != - ]]; then
  baseline=$(cd "$baseline" && pwd)
  bins+=("baseline=$baseline/ferncot")
fi
for f in "$seed" "${bins[@]#*=}"; do
  [[ -x $f ]] || { echo "missing $f (build with -DFERNCOT_BENCH=ON)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

export FERNCOT_BENCH_TOKEN
FERNCOT_BENCH_TOKEN=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')

for n in $counts; do
  mkdir -p "$tmp/node-$n"
  "$seed" "$tmp/seed-$n.db" "$n" "$tmp/node-$n/data"
done

# One run of one binary on a fresh copy of the seeded database:
# "<p50 ms> <p99 ms> <idle kB> <listed kB> <burst kB> <peak kB>".
measure() {
  local bin=$1 n=$2 dir=$tmp/node-$2 port out
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$tmp/seed-$n.db" "$dir/ferncot.db"
  port=$(freeport)
  FERNCOT_ADDR=127.0.0.1:$port FERNCOT_DB=$dir/ferncot.db FERNCOT_DATA_DIR=$dir/data \
    FERNCOT_AUTH_TOKEN=$FERNCOT_BENCH_TOKEN "$bin" 2>"$dir/ferncot.log" &
  pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/api/v1/health" >/dev/null && break
    sleep 0.1
  done
  out=$(python3 - "$port" "$pid" "$n" "$creates" <<'PY'
import http.client, json, os, statistics, subprocess, sys, time

port, pid, n, creates = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
auth = {"Authorization": "Bearer " + os.environ["FERNCOT_BENCH_TOKEN"]}

def rss():
    fields = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status"))
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])

conn = http.client.HTTPConnection("127.0.0.1", int(port))
def call(method, path, body=None):
    headers = dict(auth)
    if body is not None:
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    return r.status, r.read()

idle, _ = rss()
ms = []
for i in range(creates):
    k = i % n + 1
    if i % 2:
        # the seeded mirror's owner too: its name and its local path are
        # taken; each pass over the seeded ones on another loopback address
        src = f"http://127.0.0.{1 + i // n}:9/owner{k % 97}/project-{k}"
    else:
        src = f"/srv/scale-bench/owner-b{i}/project-{k}.git"
    t = time.perf_counter()
    status, body = call("POST", "/api/v1/mirrors", json.dumps({"source_url": src}))
    ms.append((time.perf_counter() - t) * 1000)
    if status != 201:
        sys.exit(f"create {src}: {status} {body[:200]!r}")
ms.sort()
status, body = call("GET", "/api/v1/mirrors")
listed = len(json.loads(body)["mirrors"])
if status != 200 or listed != n + creates:
    sys.exit(f"listing: {status}, {listed} mirrors")
time.sleep(0.5)
after_one, _ = rss()
subprocess.run(["wrk", "-t4", "-c16", "-d3s", "-H", "Authorization: " + auth["Authorization"],
                f"http://127.0.0.1:{port}/api/v1/mirrors"], check=True, stdout=subprocess.DEVNULL)
time.sleep(0.5)
after_burst, peak = rss()
print(f"{statistics.median(ms):.2f} {ms[min(len(ms) - 1, len(ms) * 99 // 100)]:.2f} "
      f"{idle} {after_one} {after_burst} {peak}")
PY
  )
  kill "$pid" && wait "$pid" || true
  pid=""
  echo "$out"
}

results=$tmp/results
: >"$results"
for r in $(seq "$rounds"); do
  for n in $counts; do
    for b in "${bins[@]}"; do
      line="$n ${b%%=*} $(measure "${b#*=}" "$n")"
      echo "round $r: $line" >&2
      echo "$line" >>"$results"
    done
  done
done

python3 - "$results" "$rounds" "$creates" "$(nproc)" "${TMPDIR:-/tmp}" <<'PY'
import statistics, sys
path, rounds, creates, cpus, where = sys.argv[1:]
rows = {}
for line in open(path):
    n, name, *vals = line.split()
    rows.setdefault((int(n), name), []).append([float(v) for v in vals])
print()
print(f"{creates} creations and then listings per run; {rounds} rounds; {cpus} CPUs; "
      f"databases under {where}; medians")
print(f"{'mirrors':>8} {'binary':>9} {'create p50':>11} {'p99 ms':>7} {'idle MB':>8} "
      f"{'1 listing':>10} {'burst':>7} {'peak MB':>8}")
for (n, name), runs in sorted(rows.items(), key=lambda kv: (kv[0][0], kv[0][1] != "new")):
    p50, p99, idle, one, burst, peak = (statistics.median(col) for col in zip(*runs))
    print(f"{n:>8} {name:>9} {p50:>11.2f} {p99:>7.2f} {idle / 1024:>8.1f} {one / 1024:>10.1f} "
          f"{burst / 1024:>7.1f} {peak / 1024:>8.1f}")
PY
