#!/usr/bin/env bash
# Runs one fuzz harness for a bounded time from its seed corpus.
# Usage: fuzz/run.sh HARNESS SEED_DIR WORK_DIR [DICT] [-- LIBFUZZER_FLAGS...]
#
# WORK_DIR is emptied first; new inputs go to WORK_DIR/corpus, never into
# the seed directory; a crash leaves WORK_DIR/crash-* and the command that replays
# it. FERNCOT_FUZZ_SECONDS (default 10) bounds the run.
set -euo pipefail
harness=$1 seeds=$2 work=$3
shift 3
dict=""
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  dict=$1
  shift
fi
[ "${1:-}" = "--" ] && shift

rm -rf "$work"
mkdir -p "$work/corpus"
args=(-max_total_time="${FERNCOT_FUZZ_SECONDS:-10}" -timeout=25 -rss_limit_mb=4096
  -print_final_stats=1 -artifact_prefix="$work/")
[ -n "$dict" ] && args+=(-dict="$dict")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if ! "$harness" "${args[@]}" "$@" "$work/corpus" "$seeds"; then
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$f" ] && echo "replay with: $harness $f" >&2
  done
  exit 1
fi
