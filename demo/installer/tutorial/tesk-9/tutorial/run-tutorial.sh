#!/bin/sh
# Walks through the rivad examples one by one; needs the examples component.
set -e
here=$(cd "$(dirname "$0")" && pwd)
examples="$here/../examples/rivad"
for input in "$examples"/*.inp; do
  echo "== $(basename "$input")"
  sed -n 's/^title *//p' "$input"
  "$here/../bin/rivad" "$input"
done
