#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build/fuzz and runs each for a
# bounded time. Usage: scripts/fuzz.sh [seconds per target, default 60] [target name filter]
# FUZZ_JOBS=N runs N targets side by side (default 1), each logging to build/fuzz/logs/; JOBS=N
# limits the build (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
filter="${2:-}"
./scripts/install-deps.sh
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: fuzz targets skipped"
  exit 0
fi
export CCACHE_BASEDIR="$(pwd)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARVO_SANITIZE=address -DTARVO_FUZZ=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF >/dev/null
# Only the fuzz targets: the shared library is not needed here and takes minutes to link.
targets=(--target client_api/fuzz/all)
# The desktop program's targets, when the tree builds it.
grep -q 'desktop/fuzz/all' build/fuzz/build.ninja && targets+=(--target desktop/fuzz/all)
cmake --build build/fuzz -j "${JOBS:-$(nproc)}" "${targets[@]}"
# Runs one target; its output goes to standard output, or to a log file of its own when
# several run side by side (FUZZ_JOBS > 1).
run_target() {
  local target=$1 name corpus seeds
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="client_api/fuzz/seeds/$name"
  [ -d "$seeds" ] || seeds=
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" ${seeds:+"$seeds"}
}
selected=()
for target in build/fuzz/client_api/fuzz/fuzz_* build/fuzz/desktop/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  selected+=("$target")
done
jobs=${FUZZ_JOBS:-1}
status=0
if [ "$jobs" -le 1 ]; then
  for target in "${selected[@]}"; do
    echo "== $(basename "$target") (${seconds}s)"
    run_target "$target" || status=1
  done
  exit $status
fi
logs=build/fuzz/logs
mkdir -p "$logs"
declare -A running=()
finish_one() {
  local pid rc=0
  wait -n -p pid || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "ok     ${running[$pid]}"
  else
    echo "FAILED ${running[$pid]} (exit $rc, see $logs/${running[$pid]}.log)"
    status=1
  fi
  unset "running[$pid]"
}
for target in "${selected[@]}"; do
  [ "${#running[@]}" -ge "$jobs" ] && finish_one
  name=$(basename "$target")
  echo "== $name (${seconds}s, log $logs/$name.log)"
  run_target "$target" >"$logs/$name.log" 2>&1 &
  running[$!]=$name
done
while [ "${#running[@]}" -gt 0 ]; do finish_one; done
exit $status
