// Generates the video demo's assets: Braxen checkpoints at the models' full shape (the x2 and x4
// pairs and the generic wan.safetensors and flash.safetensors), the Core ML feed-forward hybrid's
// template folder "BraxenANE" made for those generic checkpoints, and a short clip with AAC audio.
//
//   make_braxen_assets [--small] [--bicubic] [--clip <width>x<height>x<frames>] [--resources <folder>] <dir>
//       writes <dir>/models, <dir>/clip.mp4 and <folder>/BraxenANE
//
// The checkpoints carry no trained weights: their tensors are a deterministic hash fill, and tensors
// of one shape share one payload, so the files stay small while every step of a run works at full
// size. Flash's residual projection is small but not zero, so every restored picture is the
// decoder's bicubic enlargement of its frame plus a faint pattern that depends on every Wan and
// Flash layer: the modes of the video host can be told apart by their output, and the picture still
// looks like its source.
//
// The template folder goes into the resources folder of an application bundle, where the video host
// looks for it: by default the bundle this tool sits in ("<executable dir>/../Resources"), which is
// also the bundle of the video host built beside it; --resources names another bundle's resources
// folder. The templates hold the recipe (the generic checkpoints' sizes and digests and how the
// feed-forward weight blobs are derived from them), the Wan and Flash manifests and the compiled
// models without their weight blobs, at the models' full shape; the host's asset cache derives the
// blobs on its first run.
//
// --small writes the quick check's assets instead: Wan checkpoints at the reduced widths of the
// tests (hidden 512 in 4 heads, FFN 1024), which only the test build of the video host runs
// (braxen_restore_reduced), and a clip of a few small frames, so that the whole demo path takes
// seconds; it writes no templates. --bicubic writes the checkpoints with a zero residual projection
// and no templates: restored with them, every frame is the plain bicubic enlargement of its source,
// the reference the tests compare the modes' outputs with. --clip sets the clip's size and length.
//
// Two more options, for the tests only and left out of the usage line, write wrong Wan checkpoints
// (and no templates), so that a test can show that Wan's arithmetic reaches the picture: --no-wan
// zeroes Wan's output projection (the restored latent is then the noise itself, as if Wan were not
// there), --copy-wan-block puts a copy of Wan block 15 in the place of block 14.
//
// The tool replaces only what it wrote itself: <dir>/models and <folder>/BraxenANE each hold a
// marker file of its own (the one in <dir>/models records the digest of the clip it wrote). When
// either exists without that marker, or <dir>/clip.mp4 exists and is not the clip the marker
// records, it refuses (exit 1) and touches nothing. Exit status 2 for usage errors.
#include "native/platform/bundle.h"
#include "native/platform/common_crypto.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/clips.h"
#include "tests/support/hybrid_assets.h"

#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The clip: 96 x 64 pixels (384 x 256 after x4), 20 frames at 29.97 frames per second (two groups,
// three keyframes), one second of sound. With --small: 48 x 32 pixels, 4 frames, one group.
struct ClipShape {
  int width, height, frames;
};
constexpr ClipShape kDemoClip{96, 64, 20};
constexpr ClipShape kSmallClip{48, 32, 4};

// Inside <dir>/models and the template folder: "make_braxen_assets" on the first line; in
// <dir>/models then "clip.mp4 <sha-256>" once the clip is in place.
constexpr const char* kMarker = ".make_braxen_assets";
constexpr const char* kMarkerTitle = "make_braxen_assets";

struct CheckpointPair {
  bx::BraxCheckpoint wan_kind;
  const char* wan_file;
  bx::BraxCheckpoint flash_kind;
  const char* flash_file;
};
constexpr std::array<CheckpointPair, 3> kPairs{{
    {bx::BraxCheckpoint::WanX2, "diffusion_models/braxen_x2_lightx2v_int8_convrot.safetensors",
     bx::BraxCheckpoint::FlashX2, "vae/braxen_flash_vae_x2_fp32.safetensors"},
    {bx::BraxCheckpoint::WanX4, "diffusion_models/braxen_x4_int8_convrot.safetensors",
     bx::BraxCheckpoint::FlashX4, "vae/braxen_flash_vae_x4_fp32.safetensors"},
    {bx::BraxCheckpoint::Generic, "wan.safetensors", bx::BraxCheckpoint::Generic, "flash.safetensors"},
}};

// Flash's residual projection: a faint hash fill (a few levels of 255 in the output) and no bias.
constexpr double kResidualScale = 0.004;

// What the tests' wrong Wan checkpoints get wrong.
enum class WanFault { None, Removed, CopiedBlock };

void write_models(const fs::path& models, const omb::test::WanOptions& wan, bool bicubic, WanFault fault) {
  for (const CheckpointPair& pair : kPairs) {
    omb::test::CheckpointSpec wan_spec = omb::test::wan_checkpoint(pair.wan_kind, wan);
    const bool stored_names = pair.wan_kind != bx::BraxCheckpoint::Generic;
    if (fault == WanFault::Removed) {
      for (const char* name : {"proj_out.weight", "proj_out.bias"})
        wan_spec.zero(stored_names ? omb::test::wan_stored_name(name) : name);
    } else if (fault == WanFault::CopiedBlock) {
      omb::test::copy_block(wan_spec, "blocks.", 15, 14);
    }
    omb::test::write_checkpoint(models / pair.wan_file, wan_spec);
    // The generic Flash checkpoint has the hybrid's feed-forward width.
    omb::test::CheckpointSpec flash = pair.flash_kind == bx::BraxCheckpoint::Generic
                                          ? omb::test::hybrid_flash_checkpoint()
                                          : omb::test::flash_checkpoint(pair.flash_kind);
    if (bicubic) {
      flash.zero("residual_projection.weight");
    } else {
      flash.refill("residual_projection.weight", omb::test::Fill::hash(kResidualScale, /*seed=*/1));
    }
    flash.zero("residual_projection.bias");
    omb::test::write_checkpoint(models / pair.flash_file, flash);
  }
}

std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  omb::platform::Sha256 sha;
  std::vector<char> chunk(1 << 16);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    sha.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
  return sha.finish_hex();
}

void write_marker(const fs::path& folder, const std::string& clip_digest) {
  std::ofstream out(folder / kMarker, std::ios::binary | std::ios::trunc);
  out << kMarkerTitle << '\n';
  if (!clip_digest.empty()) out << "clip.mp4 " << clip_digest << '\n';
  if (!out.flush()) throw std::runtime_error("cannot write " + (folder / kMarker).string());
}

// The marker's lines, or nothing when <folder> is not a real directory holding the marker.
std::optional<std::vector<std::string>> read_marker(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  if (!fs::is_regular_file(fs::symlink_status(folder / kMarker, ec))) return std::nullopt;
  std::ifstream in(folder / kMarker, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty() || lines[0] != kMarkerTitle) return std::nullopt;
  return lines;
}

bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Empty when the tool may replace what lies at <dir>/models, <dir>/clip.mp4 and `templates` (when
// not empty), else the path that it did not write.
std::string foreign_path(const fs::path& dir, const fs::path& templates) {
  if (!templates.empty() && something_at(templates) && !read_marker(templates)) return templates.string();
  const fs::path models = dir / "models", clip = dir / "clip.mp4";
  const auto marker = something_at(models) ? read_marker(models) : std::nullopt;
  if (something_at(models) && !marker) return models.string();
  if (!something_at(clip)) return "";
  std::error_code ec;
  if (!marker || !fs::is_regular_file(fs::symlink_status(clip, ec))) return clip.string();
  return marker->size() >= 2 && (*marker)[1] == "clip.mp4 " + file_digest(clip) ? "" : clip.string();
}

// Any size the video host restores: up to 4096 a side and 9437184 pixels (above 3840 a side or
// 8294400 pixels it restores in spatial tiles).
bool parse_clip(const std::string& text, ClipShape& clip) {
  char tail = 0;
  return std::sscanf(text.c_str(), "%dx%dx%d%c", &clip.width, &clip.height, &clip.frames, &tail) == 3 &&
         clip.width >= 1 && clip.width <= 4096 && clip.height >= 1 && clip.height <= 4096 &&
         static_cast<long long>(clip.width) * clip.height <= 9437184 && clip.frames >= 1 && clip.frames <= 1000;
}

int usage() {
  std::fprintf(stderr,
               "usage: make_braxen_assets [--small] [--bicubic] [--clip <width>x<height>x<frames>] [--resources <folder>] "
               "<dir>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool small = false;
  bool bicubic = false;
  WanFault fault = WanFault::None;
  std::optional<ClipShape> clip_option;
  std::optional<fs::path> resources_option;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string option = argv[i];
    ClipShape shape{};
    if (option == "--small" && !small) {
      small = true;
    } else if (option == "--bicubic" && !bicubic) {
      bicubic = true;
    } else if (option == "--no-wan" && fault == WanFault::None) {
      fault = WanFault::Removed;
    } else if (option == "--copy-wan-block" && fault == WanFault::None) {
      fault = WanFault::CopiedBlock;
    } else if (option == "--clip" && !clip_option && i + 1 < argc && parse_clip(argv[i + 1], shape)) {
      clip_option = shape;
      ++i;
    } else if (option == "--resources" && !resources_option && i + 1 < argc && argv[i + 1][0] != '\0') {
      resources_option = fs::path(argv[i + 1]);
      ++i;
    } else {
      return usage();
    }
  }
  if (i + 1 != argc) return usage();
  const fs::path dir = argv[i];
  const ClipShape clip = clip_option.value_or(small ? kSmallClip : kDemoClip);
  const fs::path models = dir / "models";
  // The quick check's assets, the bicubic reference and the wrong Wan checkpoints need no templates;
  // the others put theirs where the host looks.
  fs::path templates;
  if (!small && !bicubic && fault == WanFault::None) {
    const fs::path resources = resources_option.value_or(omb::platform::Bundle::main().resource_path());
    if (resources.empty()) {
      std::fprintf(stderr, "make_braxen_assets: cannot tell this program's bundle; name one with --resources\n");
      return 1;
    }
    templates = resources / "BraxenANE";
  }
  try {
    const std::string foreign = foreign_path(dir, templates);
    if (!foreign.empty()) {
      std::fprintf(stderr,
                   "make_braxen_assets: %s exists and was not written by make_braxen_assets; nothing was "
                   "changed (move it away or choose another directory)\n",
                   foreign.c_str());
      return 1;
    }
    fs::remove_all(models);
    fs::remove(dir / "clip.mp4");
    fs::create_directories(models);
    write_marker(models, "");
    write_models(models, small ? omb::test::WanOptions::reduced() : omb::test::WanOptions::full(), bicubic, fault);
    // The clip is made beside the models and moved into place once the marker records it.
    const fs::path partial = models / "clip-in-progress.mp4";
    omb::test::make_clip(partial, clip.width, clip.height, clip.frames, "30000/1001", 1.0);
    write_marker(models, file_digest(partial));
    fs::rename(partial, dir / "clip.mp4");
    if (!templates.empty()) {
      // The hybrid's templates for the generic checkpoints just written, at the models' full shape.
      fs::remove_all(templates);
      fs::create_directories(templates);
      write_marker(templates, "");
      omb::test::write_hybrid_templates(models, templates, bx::HybridShapes{});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_braxen_assets: %s\n", e.what());
    return 1;
  }
  std::printf("video demo assets in %s (models: no trained weights)\n", dir.c_str());
  if (!templates.empty()) std::printf("Core ML feed-forward templates in %s\n", templates.c_str());
  return 0;
}
