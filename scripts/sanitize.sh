#!/bin/bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer in
# its own build directory and runs the whole test suite under them. Any
# finding fails the run: UB is fatal at once, and every report (also one from
# a child process whose exit status a test does not look at) lands in a log
# file that is checked at the end. Leak detection is on (DETECT_LEAKS=0
# turns it off).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
JOBS="${JOBS:-$(nproc)}"

[ "${SKIP_DEPS:-0}" = 1 ] || "$ROOT/scripts/install-deps.sh"

FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# The fuzz targets are a clang build with ASan of their own, run by the
# plain suite already, and the benchmarks run no tests; both are left out.
# -O1, as the sanitizers advise: the reports stay exact and the build is
# much faster than at -O2.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTESK_FUZZ=OFF -DTESK_BENCH=OFF
cmake --build "$BUILD" -j"$JOBS"

LOGS="$BUILD/sanitizer-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
# Tests run programs as an ordinary account too; their reports land here as well.
chmod 1777 "$LOGS"
# No strict_string_checks: it takes the system's keyboard library to task for
# strndup on a buffer without a closing zero, which is valid C, as soon as a
# real X display is used (the picture check).
export ASAN_OPTIONS="detect_leaks=${DETECT_LEAKS:-1}:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$LOGS/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$LOGS/ubsan"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"

status=0
# The picture check drives a real X display by what it sees on the screen in
# time limits; sanitized, the wizard is too slow for them, and the plain
# suite runs it already.
(cd "$BUILD" && ctest --output-on-failure -j"$JOBS" --timeout 900 -E '^screenshots$') || status=$?

if compgen -G "$LOGS/*" >/dev/null; then
  echo "Sanitizer reports:"
  for f in "$LOGS"/*; do
    echo "== $f"
    cat "$f"
  done
  status=1
fi
exit $status
