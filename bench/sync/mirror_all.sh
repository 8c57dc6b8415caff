#!/usr/bin/env bash
# Mirrors every "NAME SOURCE" line of LIST with PARALLEL jobs at once.
#   mirror_all.sh LIST PARALLEL      (environment as for mirror_one.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
xargs -P "$2" -n 2 "$here/mirror_one.sh" < "$1"
