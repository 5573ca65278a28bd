#!/bin/bash
# Sets up a fresh Debian machine, builds everything and runs the test suite,
# then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh). TESK_SANITIZE=0 leaves
# that second part out (a developer's quick run; never in CI). Prints how
# long each part took.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

if [ -n "${TESK_CI:-}" ] && [ "${TESK_CI}" != 0 ] && [ "${TESK_SANITIZE:-1}" = 0 ]; then
  echo "TESK_SANITIZE=0 is not allowed under TESK_CI: CI always runs the sanitized suite" >&2
  exit 2
fi

"$ROOT/scripts/install-deps.sh"

start=$SECONDS
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$(nproc)"
built=$SECONDS
(cd "$BUILD" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
plain=$SECONDS
echo "Plain part: build $((built - start)) s, tests $((plain - built)) s"

[ "${TESK_SANITIZE:-1}" = 0 ] && exit 0
SKIP_DEPS=1 bash "$ROOT/scripts/sanitize.sh"
echo "Plain part: build $((built - start)) s, tests $((plain - built)) s;" \
  "sanitized part: $((SECONDS - plain)) s; in all $((SECONDS - start)) s"
