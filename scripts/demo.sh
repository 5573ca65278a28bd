#!/bin/bash
# The demos of the build, served over HTTP on 127.0.0.1.
#
#   scripts/demo.sh [program arguments]
#     Builds the program and the demo installer server directory
#     (<build>/demo-installer, made from demo/installer/) and starts the setup
#     wizard on it. Arguments go to the program (for example -expert).
#     Without a desktop the wizard runs on a virtual X server (xvfb-run).
#
#   scripts/demo.sh update
#     Builds the demo update series (<build>/demo-series) and, on a fresh copy
#     of its demo installation, runs the silent check and the automatic mode
#     against the served series, then prints what changed.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

# Serves directory $1 over HTTP on a free port of 127.0.0.1 until the script
# ends; sets PORT.
serve() {
  PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 -m http.server --bind 127.0.0.1 --directory "$1" "$PORT" >/dev/null 2>&1 &
  SERVER=$!
  trap 'kill $SERVER 2>/dev/null' EXIT
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$PORT/sm_task.xml" && break
    sleep 0.1
  done
  echo "Demo server: http://127.0.0.1:$PORT/" >&2
}

# Every file and link below the installation, with its mode and checksum or
# target; the restore directory is left out.
listing() {
  (cd "$1" && find tesk-9 -path tesk-9/restore -prune -o \( -type f -o -type l \) -print | sort |
    while read -r path; do
      if [ -L "$path" ]; then
        echo "$path -> $(readlink "$path")"
      else
        echo "$path $(stat -c %a "$path") $(md5sum < "$path" | cut -c1-8)"
      fi
    done)
}

update_demo() {
  cmake --build "$BUILD" --target raduda demo-series -j"$(nproc)"
  serve "$BUILD/demo-series/series"
  WORK=$(mktemp -d)
  trap 'kill $SERVER 2>/dev/null; rm -rf "$WORK"' EXIT
  cp -a "$BUILD/demo-series/client" "$WORK/client"
  local program="$WORK/client/tesk-9/bin/raduda"
  local uri="http://127.0.0.1:$PORT/"
  listing "$WORK/client" > "$WORK/before"

  echo "=== raduda -check-silent (exit status: new updates)"
  local status=0
  "$program" -uri "$uri" -check-silent "$WORK/result" || status=$?
  echo "exit status $status, result file: $(cat "$WORK/result")"

  echo "=== raduda -auto"
  status=0
  "$program" -uri "$uri" -auto || status=$?
  echo "exit status $status"

  echo "=== What changed in the installation (- before, + after)"
  listing "$WORK/client" > "$WORK/after"
  diff "$WORK/before" "$WORK/after" | grep '^[<>]' | sed 's/^</-/; s/^>/+/' || true
  echo "=== The restore directory"
  ls -l "$WORK/client/tesk-9/restore"
  echo "=== update.log"
  cat "$WORK/client/tesk-9/restore/update.log"

  echo "=== raduda -check-silent again"
  status=0
  "$program" -uri "$uri" -check-silent "$WORK/result" || status=$?
  echo "exit status $status, result file: $(cat "$WORK/result")"
}

"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" >/dev/null
if [ "${1:-}" = update ]; then
  update_demo
  exit 0
fi
cmake --build "$BUILD" --target raduda demo-installer -j"$(nproc)"

# A real download server, so that the download page shows real transfers.
serve "$BUILD/demo-installer"

RADUDA=("$BUILD/setup/raduda" -uri "http://127.0.0.1:$PORT/" "$@")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No desktop found: the wizard runs on a virtual X server; stop it with Ctrl-C." >&2
  xvfb-run -a "${RADUDA[@]}"
else
  "${RADUDA[@]}"
fi
