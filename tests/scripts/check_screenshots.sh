#!/bin/bash
# Runs scripts/screenshots.sh into a temporary directory and checks that it
# made every picture the README shows, each a PNG of the window's size with
# more than a few colours (a page, not an empty screen). Pixels are not
# compared: fonts and styles differ from machine to machine.
#
#   tests/scripts/check_screenshots.sh <build dir>
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$1"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

"$ROOT/scripts/screenshots.sh" "$BUILD" "$OUT"

# The pictures the README links to, in its order.
expected=$(grep -o 'docs/screenshots/[0-9][0-9]-[a-z-]*\.png' "$ROOT/README.md" | sed 's|.*/||')
[ -n "$expected" ] || { echo "no pictures named in README.md" >&2; exit 1; }
status=0
for name in $expected; do
  if [ ! -f "$OUT/$name" ]; then
    echo "missing: $name" >&2
    status=1
    continue
  fi
  read -r format size colours < <(identify -format '%m %wx%h %k\n' "$OUT/$name" 2>/dev/null || echo "unreadable")
  if [ "$format" != PNG ] || [ "$size" != 900x650 ] || [ "${colours:-0}" -le 8 ]; then
    echo "$name: expected a PNG of 900x650 with content, got: $format $size ${colours:-} colours" >&2
    status=1
  fi
done
extra=$(comm -13 <(echo "$expected" | sort) <(ls "$OUT" | sort))
if [ -n "$extra" ]; then
  echo "made but not shown in README.md: $extra" >&2
  status=1
fi
[ $status -eq 0 ] && echo "$(echo "$expected" | wc -l) pictures checked"
exit $status
