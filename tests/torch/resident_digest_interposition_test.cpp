// A program linked against libombrel2_torch that defines the exported digest names itself, as a host
// or a preloaded library could: the library must go on qualifying packages by the digests it was
// built with, not by the program's. (Only this program defines the names; the library is the build's
// own, with the digests of the OMBREL2_RESIDENT_*_SHA256 settings.)
#include "native/torch/ane_gpu.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

namespace omb::torch_backend::ane_gpu {

// Take the place of the library's exported names for every module of the process.
extern const char* const dit_sha = "1111111111111111111111111111111111111111111111111111111111111111";
extern const char* const vae_sha = "2222222222222222222222222222222222222222222222222222222222222222";

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A manifest of the qualified geometry whose graph digests are the build's and whose weights
// digests are `dit` and `vae`.
fs::path write_manifest(const fs::path& dir, const std::string& dit, const std::string& vae) {
  const auto record = [](const std::string& graph, const std::string& weights) {
    return json{{"sha256", graph}, {"weights", {{"sha256", weights}}}};
  };
  const json manifest = {
      {"external_weights", true},
      {"frames", {1}},
      {"height", 512},
      {"padded_width", 688},
      {"output_width", 682},
      {"files",
       {{"encode-1.pt", record(OMBREL2_ENCODE_GPU_SHA256, vae)},
        {"dit-1.pt", record(OMBREL2_DIT_GPU_SHA256, dit)},
        {"decode-1.pt", record(OMBREL2_DECODE_GPU_SHA256, vae)},
        {"postprocess.pt", record(OMBREL2_POSTPROCESS_SHA256, OMBREL2_POSTPROCESS_WEIGHTS_SHA256)}}},
  };
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json") << manifest.dump();
  return dir;
}

std::string failure_of(const fs::path& package) {
  try {
    validate_graphs(package, false);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ResidentDigestInterposition, LibraryKeepsItsPinnedDigests) {
  omb::test::TempDir dir;
  // The program sees its own definitions...
  ASSERT_EQ(std::string(dit_sha), std::string(64, '1'));
  // ...the library qualifies by the build's digests only.
  EXPECT_EQ(failure_of(write_manifest(dir / "pinned", OMBREL2_DIT_WEIGHTS_SHA256, OMBREL2_VAE_WEIGHTS_SHA256)), "");
  EXPECT_EQ(failure_of(write_manifest(dir / "interposed", dit_sha, vae_sha)),
            "Unqualified Ombrel2 resident graph: encode-1.pt");
  EXPECT_EQ(failure_of(write_manifest(dir / "dit-only", dit_sha, OMBREL2_VAE_WEIGHTS_SHA256)),
            "Unqualified Ombrel2 resident graph: dit-1.pt");
}

}  // namespace
}  // namespace omb::torch_backend::ane_gpu
