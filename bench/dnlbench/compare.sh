#!/bin/bash
# Compares dnlbench with curl on one large file served over loopback.
# Usage: bench/dnlbench/compare.sh [BUILD_DIR] [SIZE_MB] [ROUNDS]
# Each round runs, in turn: curl -o; curl | tee | md5sum (the same job as
# the manager: store and hash); dnlbench. Output files are removed and the
# page cache is flushed to disk between runs so that no run pays for the
# previous one's writeback. Prints seconds and peak resident memory.
set -euo pipefail

BUILD=${1:-build}
SIZE_MB=${2:-1024}
ROUNDS=${3:-3}
DNLBENCH=$(realpath "$BUILD/bench/dnlbench/dnlbench")
WORK=$(mktemp -d)
trap 'kill $SERVER 2>/dev/null || true; rm -rf "$WORK"' EXIT

mkdir -p "$WORK/srv" "$WORK/out"
head -c $((SIZE_MB * 1048576)) /dev/urandom > "$WORK/srv/big.bin"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$WORK/srv" && exec python3 -m http.server "$PORT" --bind 127.0.0.1 >/dev/null 2>&1) &
SERVER=$!
URL="http://127.0.0.1:$PORT/big.bin"
until curl -s -o /dev/null -r 0-0 "$URL"; do sleep 0.2; done
cat "$WORK/srv/big.bin" > /dev/null

# Runs a command line and prints its wall time and peak resident memory.
measure() {
  local label=$1; shift
  rm -f "$WORK"/out/*; sync; sleep 1
  python3 - "$label" "$@" <<'PY'
import os, subprocess, sys, time
label, argv = sys.argv[1], sys.argv[2:]
start = time.monotonic()
child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
seconds = time.monotonic() - start
if status != 0:
    sys.exit(f"{label}: failed with status {status}")
print(f"{label:18} {seconds:6.2f} s  peak {usage.ru_maxrss / 1024:6.1f} MB")
PY
}

for round in $(seq "$ROUNDS"); do
  echo "round $round"
  measure "curl -o" curl -s -o "$WORK/out/c.bin" "$URL"
  measure "curl|tee|md5sum" bash -c "curl -s '$URL' | tee '$WORK/out/t.bin' | md5sum"
  measure "dnlbench" "$DNLBENCH" "$URL" "$WORK/out"
done
