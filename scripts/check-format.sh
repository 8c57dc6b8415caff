#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format 14 makes of it
# with the committed .clang-format, naming the files and the command that
# fixes them. Usage: scripts/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."

fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
  echo "check-format: clang-format 14 not found (scripts/deps.sh test installs it)" >&2
  exit 1
fi
case "$("$fmt" --version)" in
  *"version 14."*) ;;
  *) echo "check-format: $fmt is not clang-format 14; other versions format differently" >&2; exit 1 ;;
esac

# Tracked files when this is a git checkout, every C++ file otherwise.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp')
else
  mapfile -d '' files < <(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null)
fi

# One clang-format per file, a few at a time; each prints the file's name
# when its formatting differs.
mapfile -t bad < <(printf '%s\0' "${files[@]}" | xargs -0 -r -P 6 -n 8 sh -c '
  fmt=$1; shift
  for f; do
    [ -f "$f" ] || continue  # deleted in the work tree, not yet in the index
    "$fmt" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"
  done' sh "$fmt" | sort)

if [ ${#bad[@]} -ne 0 ]; then
  echo "check-format: these files are not formatted with .clang-format:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "fix them with: $(basename "$fmt") -i ${bad[*]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
