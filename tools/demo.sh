#!/usr/bin/env bash
# Installs what the build needs, builds the engine and the demo host, generates a demo graph package
# and a picture, and restores the picture through the engine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target ombrel2_demo make_demo_assets
./build/tools/make_demo_assets build/demo
./build/tools/ombrel2_demo --weights build/demo/weights build/demo/package build/demo/out \
  build/demo/picture.png
# The same picture through a streaming session, which reads the DiT's weights stage by stage.
./build/tools/ombrel2_demo --weights build/demo/weights --streaming --prefetch build/demo/package \
  build/demo/out-streaming build/demo/picture.png
cmp build/demo/out/picture-restored.png build/demo/out-streaming/picture-restored.png
echo "restored picture: build/demo/out/picture-restored.png (input: build/demo/picture.png);"
echo "the streaming session's is identical: build/demo/out-streaming/picture-restored.png"
