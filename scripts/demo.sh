#!/bin/bash
# Installs what is missing, builds the program and the demo installer server
# directory (<build>/demo-installer, made from demo/installer/), serves it over
# HTTP on 127.0.0.1 and starts the setup wizard on it. Further arguments go to the program (for example
# -expert). Without a desktop the wizard runs on a virtual X server
# (xvfb-run).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target raduda demo-installer -j"$(nproc)"

# A real download server, so that the download page shows real transfers.
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$BUILD/demo-installer" "$PORT" >/dev/null 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null' EXIT
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$PORT/sm_task.xml" && break
  sleep 0.1
done
echo "Demo server: http://127.0.0.1:$PORT/" >&2

RADUDA=("$BUILD/setup/raduda" -uri "http://127.0.0.1:$PORT/" "$@")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No desktop found: the wizard runs on a virtual X server; stop it with Ctrl-C." >&2
  xvfb-run -a "${RADUDA[@]}"
else
  "${RADUDA[@]}"
fi
