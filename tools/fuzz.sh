#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and fuzzes each for a given time:
#   tools/fuzz.sh <seconds per target> [<target>...]     (every target when none is named)
# Each run starts from the committed seeds (fuzz/corpus/<target>/) and the working corpus of earlier
# runs (build-fuzz/corpus/<target>/, where new inputs go), so repeated runs add up. Crashing inputs
# land in build-fuzz/artifacts/<target>/; logs in build-fuzz/logs/. Prints the executions of each
# target and fails when any target crashed.
# FUZZ_PARALLEL (default 1) targets run at a time, each niced; JOBS (default 3) bounds the build;
# FUZZ_ARGS adds libFuzzer options (e.g. FUZZ_ARGS=-max_len=65536).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <seconds per target> [<target>...]" >&2
  exit 2
fi
seconds="$1"
shift
bash tools/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBREL2_FUZZ=ON -DOMBREL2_BUILD_TESTS=OFF -DOMBREL2_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"${JOBS:-3}" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do
    t="$(basename "$dir")"
    # A corpus whose parser does not build with clang is replayed by the test suite only.
    if [ -x "build-fuzz/fuzz/fuzz_$t" ]; then targets+=("$t"); else echo "$t: replayed in the test suite only"; fi
  done
fi

out="$PWD/build-fuzz"
mkdir -p "$out/logs"
run_target() {
  local t="$1"
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  local dict=()
  if [ -f "fuzz/dict/$t.dict" ]; then dict=(-dict="fuzz/dict/$t.dict"); fi
  local rc=0
  # One thread per target: libtorch's operator threads would only contend on a shared machine.
  OMP_NUM_THREADS=1 ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  nice -n 10 "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" "${dict[@]}" ${FUZZ_ARGS:-} \
    "$out/corpus/$t" "fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$out/logs/$t.rc"
}

status=0
for t in "${targets[@]}"; do
  if [ ! -x "$out/fuzz/fuzz_$t" ]; then echo "no fuzz target $t" >&2; exit 2; fi
  while [ "$(jobs -rp | wc -l)" -ge "${FUZZ_PARALLEL:-1}" ]; do wait -n || true; done
  rm -f "$out/logs/$t.rc"
  run_target "$t" &
done
wait
for t in "${targets[@]}"; do
  rc="$(cat "$out/logs/$t.rc" 2>/dev/null || echo 1)"
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$t.log" | grep -o '[0-9]*$' || true)"
  if [ "$rc" -eq 0 ]; then
    echo "$t: ${execs:-?} executions in ${seconds} s, no crash"
  else
    echo "$t: CRASHED (exit $rc) after ${execs:-?} executions; see $out/logs/$t.log and $out/artifacts/$t/"
    status=1
  fi
done
exit "$status"
