// Generates the video demo's assets: Braxen checkpoints of both scales at the models' full shape and
// a short clip with AAC audio.
//
//   make_braxen_assets [--small] <dir>   writes <dir>/models and <dir>/clip.mp4
//
// The checkpoints carry no trained weights: their tensors are a deterministic hash fill, and tensors
// of one shape share one payload, so the files stay small while every step of a run works at full
// size. Flash's residual projection is zero, so every restored picture is the decoder's bicubic
// enlargement of its frame.
//
// --small writes the quick check's assets instead: Wan checkpoints at the reduced widths of the
// tests (hidden 512 in 4 heads, FFN 1024), which only the test build of the video host runs
// (braxen_restore_reduced), and a clip of a few small frames, so that the whole demo path takes
// seconds.
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/clips.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// The clip: 96 x 64 pixels (384 x 256 after x4), 20 frames at 29.97 frames per second (two groups,
// three keyframes), one second of sound. With --small: 48 x 32 pixels, 4 frames, one group.
struct ClipShape {
  int width, height, frames;
};
constexpr ClipShape kDemoClip{96, 64, 20};
constexpr ClipShape kSmallClip{48, 32, 4};

void write_models(const fs::path& models, const omb::test::WanOptions& wan) {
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
  const bool small = argc == 3 && std::string(argv[1]) == "--small";
  if (argc != 2 + (small ? 1 : 0) || argv[argc - 1][0] == '-') {
    std::fprintf(stderr, "usage: make_braxen_assets [--small] <dir>\n");
    return 2;
  }
  const fs::path dir = argv[argc - 1];
  const ClipShape clip = small ? kSmallClip : kDemoClip;
  try {
    fs::remove_all(dir / "models");
    fs::remove(dir / "clip.mp4");
    fs::create_directories(dir);
    write_models(dir / "models", small ? omb::test::WanOptions::reduced() : omb::test::WanOptions::full());
    omb::test::make_clip(dir / "clip.mp4", clip.width, clip.height, clip.frames, "30000/1001", 1.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_braxen_assets: %s\n", e.what());
    return 1;
  }
  std::printf("video demo assets in %s (models: no trained weights)\n", dir.c_str());
  return 0;
}
