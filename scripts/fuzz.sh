#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build/fuzz and runs each for a
# bounded time. Usage: scripts/fuzz.sh [seconds per target, default 60] [target name filter]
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
cmake --build build/fuzz -j "$(nproc)" "${targets[@]}"
status=0
for target in build/fuzz/client_api/fuzz/fuzz_* build/fuzz/desktop/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="client_api/fuzz/seeds/$name"
  echo "== $name (${seconds}s)"
  if [ -d "$seeds" ]; then
    "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "$seeds" || status=1
  else
    "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" || status=1
  fi
done
exit $status
