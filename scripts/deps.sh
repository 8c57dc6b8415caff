#!/usr/bin/env bash
# Installs the Debian packages that building, running or testing needs,
# but only those that are missing. Usage: scripts/deps.sh build|test|bench
set -euo pipefail

build_pkgs=(g++ cmake ninja-build make git pkg-config
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev
  libsqlite3-dev libpq-dev nlohmann-json3-dev libfmt-dev googletest libgtest-dev ca-certificates
  libssl-dev)
# openssl signs webhook bodies independently of the code under test;
# prometheus brings promtool, which checks the metrics exposition;
# systemd brings systemd-analyze, which checks the installed unit;
# postgresql-15: the store tests start private PostgreSQL servers of their own;
# clang 14 with its sanitizer and libFuzzer runtimes builds the fuzz tree.
test_pkgs=(chromium fonts-wqy-microhei openssl prometheus systemd postgresql-15
  clang-format clang libclang-rt-14-dev)
bench_pkgs=(wrk nginx-light)

want=("${build_pkgs[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test_pkgs[@]}") ;;
  bench) want+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
esac
# The browser test needs node and npm; a machine may have them from
# elsewhere than Debian, and Debian's npm would then conflict.
if [ "${1:-build}" != build ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq || true
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
