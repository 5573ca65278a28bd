#!/bin/bash
# Sets up a fresh Debian machine, builds everything and runs the test suite;
# then, while the time budget allows, the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer (scripts/sanitize.sh),
# which takes about as long again. TESK_SANITIZE=0 leaves that second run out.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
start=$SECONDS

"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$(nproc)"
(cd "$BUILD" && ctest --output-on-failure -j"$(nproc)" --timeout 600)

[ "${TESK_SANITIZE:-1}" = 0 ] && exit 0
# CI must end well within 30 minutes: the sanitized run needs about 9.
if [ $((SECONDS - start)) -lt $((9 * 60)) ]; then
  SKIP_DEPS=1 bash "$ROOT/scripts/sanitize.sh"
else
  echo "Sanitized run left out: the plain run took $((SECONDS - start)) s"
fi
