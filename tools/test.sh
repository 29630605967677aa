#!/usr/bin/env bash
# Installs what the build needs, builds everything into build/ and runs every test. The suite runs
# with TMPDIR pointing at an empty directory of its own and fails if any test leaves something there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
scratch="$(mktemp -d "${TMPDIR:-/tmp}/ombrel2-suite.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
TMPDIR="$scratch" ctest --test-dir build --output-on-failure -j"$(nproc)"
if [ -n "$(ls -A "$scratch")" ]; then
  echo "tests left these behind in the temporary directory:" >&2
  ls -lA "$scratch" >&2
  exit 1
fi
