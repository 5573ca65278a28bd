#!/bin/bash
# Builds the program and starts the setup wizard on the demo installer server
# directory demo/. Further arguments go to the program (for example -expert).
#
# Without a desktop, run it under a virtual X server:
#     xvfb-run -a scripts/demo.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

cmake -S "$ROOT" -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target raduda -j"$(nproc)"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No desktop found: run it as 'xvfb-run -a $0' (package xvfb)." >&2
  exit 2
fi
exec "$BUILD/setup/raduda" -uri "$ROOT/demo" "$@"
