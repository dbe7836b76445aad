#!/usr/bin/env bash
# Builds the benchmarks optimised (build/release) and runs them; arguments go to each
# benchmark (for example --benchmark_filter=Queue). Each one's results are also written as JSON
# to build/release/bench-results/NAME.json; at the end every figure that has a goal in
# bench/goals.tsv is printed beside it (scripts/bench_summary.py). JOBS limits the build
# (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export CCACHE_BASEDIR="$(pwd)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=OFF \
  -DTARVO_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}"
results=build/release/bench-results
mkdir -p "$results"
rm -f "$results"/*.json
for bench in build/release/bench/bench_*; do
  [ -x "$bench" ] || continue
  name="$(basename "$bench")"
  echo "== $name (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  # A benchmark that fails still leaves the others to run; its goals show as not run.
  "$bench" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" ||
    echo "== $name failed with status $?"
done
python3 scripts/bench_summary.py bench/goals.tsv "$results"
