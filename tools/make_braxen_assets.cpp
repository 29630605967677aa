// Generates the video demo's assets: Braxen checkpoints of both scales at the models' full shape and
// a short clip with AAC audio.
//
//   make_braxen_assets <dir>   writes <dir>/models and <dir>/clip.mp4
//
// The checkpoints carry no trained weights: their tensors are a deterministic hash fill, and tensors
// of one shape share one payload, so the files stay small while every step of a run works at full
// size. Flash's residual projection is zero, so every restored picture is the decoder's bicubic
// enlargement of its frame.
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/clips.h"

#include <cstdio>
#include <exception>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The clip: 96 x 64 pixels (384 x 256 after x4), 20 frames at 29.97 frames per second (two groups,
// three keyframes), one second of sound.
constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr int kFrames = 20;

void write_models(const fs::path& models) {
  const omb::test::WanOptions wan = omb::test::WanOptions::full();
  for (const int scale : {2, 4}) {
    omb::test::write_model_directory(models, scale, wan);
    const bx::BraxCheckpoint kind = scale == 2 ? bx::BraxCheckpoint::FlashX2 : bx::BraxCheckpoint::FlashX4;
    omb::test::CheckpointSpec flash = omb::test::flash_checkpoint(kind);
    flash.zero("residual_projection.weight");
    flash.zero("residual_projection.bias");
    const fs::path file = models / (scale == 2 ? "vae/braxen_flash_vae_x2_fp32.safetensors"
                                               : "vae/braxen_flash_vae_x4_fp32.safetensors");
    fs::remove(file);
    omb::test::write_checkpoint(file, flash);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_braxen_assets <dir>\n");
    return 2;
  }
  const fs::path dir = argv[1];
  try {
    fs::remove_all(dir / "models");
    fs::remove(dir / "clip.mp4");
    fs::create_directories(dir);
    write_models(dir / "models");
    omb::test::make_clip(dir / "clip.mp4", kWidth, kHeight, kFrames, "30000/1001", 1.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_braxen_assets: %s\n", e.what());
    return 1;
  }
  std::printf("video demo assets in %s (models: no trained weights)\n", dir.c_str());
  return 0;
}
