#!/usr/bin/env bash
# Installs what the build needs, builds the engine and the demo hosts, then runs both demos on
# generated assets: the video demo (a short clip with sound restored and upscaled x4 through
# bx::RestoreVideo) and the picture demo (a picture restored through the ombt_ interface).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target braxen_restore make_braxen_assets ombrel2_demo make_demo_assets

# The video demo. The checkpoints are generated at the models' full shape but carry no trained
# weights, so the upscaled video is the decoder's bicubic enlargement, not a learned restoration.
./build/tools/make_braxen_assets build/demo-video
mkdir -p build/demo-video/out
rm -f build/demo-video/out/clip-x4.mp4
./build/tools/braxen_restore --x4 --expected 0.667 build/demo-video/models build/demo-video/clip.mp4 \
  build/demo-video/out/clip-x4.mp4

# The picture demo.
./build/tools/make_demo_assets build/demo
./build/tools/ombrel2_demo build/demo/package build/demo/out build/demo/picture.png

echo
echo "restored video: build/demo-video/out/clip-x4.mp4 (input: build/demo-video/clip.mp4)"
echo "restored picture: build/demo/out/picture-restored.png (input: build/demo/picture.png)"
echo "The demo models are generated at test time and carry no trained weights: the outputs show the"
echo "engine at work, not the quality of a trained model."
