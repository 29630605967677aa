#!/usr/bin/env bash
# Runs the benchmarks and prints the goal table.
#   bash tools/bench.sh [filter]
# Builds ombrel2_bench in build/ (Release) when needed, pins the thread pools of whatever a benchmark
# does not pin itself, runs the benchmarks whose names match the regular expression `filter` (all
# when absent) with repetitions, and ends with the table: pair, ratio (medians, wall time), goal, met.
# The slow full-width 1080p benchmarks run only when the filter names them: bash tools/bench.sh Full1080p
# Environment: OMBREL2_BENCH_REPETITIONS (default 3), OMBREL2_BENCH_THREADS (default 4),
# OMBREL2_BUILD_JOBS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
filter="${1:-.}"
build=build
type=""
if [ -f "$build/CMakeCache.txt" ]; then
  type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
fi
if [ "$type" != "Release" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
ninja -C "$build" -j"${OMBREL2_BUILD_JOBS:-3}" ombrel2_bench

threads="${OMBREL2_BENCH_THREADS:-4}"
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads" MKL_NUM_THREADS="$threads"
export OMP_DYNAMIC=false
exec "$build/bench/ombrel2_bench" --benchmark_filter="$filter" \
  --benchmark_repetitions="${OMBREL2_BENCH_REPETITIONS:-3}"
