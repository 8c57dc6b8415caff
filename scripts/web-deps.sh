#!/usr/bin/env bash
# Installs the browser driver of the console test (playwright-core, no
# browser download: the test drives Debian's chromium).
set -euo pipefail
cd "$(dirname "$0")/../tests/web"
[ -f package.json ] || exit 0
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
