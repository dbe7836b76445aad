#!/usr/bin/env bash
# Installs what is missing, builds the test tree and runs every test with CTest.
#   ./test.sh                    AddressSanitizer + UndefinedBehaviorSanitizer (build/asan)
#   SANITIZE=thread ./test.sh    ThreadSanitizer (build/tsan)
#   SANITIZE=none ./test.sh      no sanitizer (build/plain)
# JOBS=N limits build and test parallelism (default: all cores).
# Extra arguments go to ctest (for example -R base).
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

./scripts/install-deps.sh
./scripts/check-format.sh

case "${SANITIZE:-address}" in
  1|address|asan) sanitize=address; dir=build/asan ;;
  thread|tsan)    sanitize=thread;  dir=build/tsan ;;
  0|none|plain)   sanitize=none;    dir=build/plain ;;
  *) echo "SANITIZE must be address, thread or none" >&2; exit 2 ;;
esac

jobs=${JOBS:-$(nproc)}
# Most tests wait on sockets and timers, so twice as many run side by side as there are cores.
test_jobs=${TEST_JOBS:-$((jobs * 2))}
export CCACHE_BASEDIR="$top"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Qt's libraries are not instrumented: the suppressions leave out only what happens inside them.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan-suppressions.txt}"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE="$sanitize" \
  -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "$jobs"

run_ctest() { ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600 "$@"; }
if [ "$sanitize" = thread ]; then
  # ThreadSanitizer cannot map its shadow memory under the kernel's widest address randomisation.
  setarch "$(uname -m)" -R true 2>/dev/null && run_ctest() {
    setarch "$(uname -m)" -R ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600 "$@"; }
fi
run_ctest "$@"
