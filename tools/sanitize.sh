#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs the
# whole test suite there (the fuzz-corpus replays included). The first finding ends the test that
# made it, so any finding fails the run. Usage: tools/sanitize.sh [ctest arguments...]
# JOBS (default 3) bounds the build's and ctest's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs="${JOBS:-3}"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL2_SANITIZE=ON \
  -DOMBREL2_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
# Leak checking is off: libtorch, OpenBLAS and FFmpeg keep process-lifetime allocations by design.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tools/ubsan.supp"
ctest --test-dir build-asan --output-on-failure -j"$jobs" "$@"
