#!/usr/bin/env bash
# Builds the benchmarks optimised (build/release) and runs them; arguments go to each
# benchmark (for example --benchmark_filter=Queue).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export CCACHE_BASEDIR="$(pwd)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=OFF \
  -DTARVO_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j "$(nproc)"
for bench in build/release/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
