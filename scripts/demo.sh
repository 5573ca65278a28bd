#!/bin/bash
# Installs what is missing, builds the program and the demo installer server
# directory (<build>/demo-installer, made from demo/installer/) and starts the
# setup wizard on it. Further arguments go to the program (for example
# -expert). Without a desktop the wizard runs on a virtual X server
# (xvfb-run).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target raduda demo-installer -j"$(nproc)"

RADUDA=("$BUILD/setup/raduda" -uri "$BUILD/demo-installer" "$@")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No desktop found: the wizard runs on a virtual X server; stop it with Ctrl-C." >&2
  exec xvfb-run -a "${RADUDA[@]}"
fi
exec "${RADUDA[@]}"
