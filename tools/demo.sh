#!/usr/bin/env bash
# Installs what the build needs, builds the engine and runs the demo host on generated assets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target ombt_hello
./build/tools/ombt_hello
