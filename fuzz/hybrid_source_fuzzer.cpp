// Fuzz target: the source descriptions of a hybrid model package on arbitrary bytes. The input is
// ffns/source.json and attention/source.json, separated by a NUL byte; the 98 compiled model folders
// are present, so a package whose descriptions qualify is accepted. The package is validated as the
// hybrid session validates it before loading any model; an accepted package must have named all 32
// blocks for the qualified DiT weights in both folders.
#include "fuzz/fuzz_support.h"
#include "native/torch/ane_gpu.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void require(bool ok) {
  if (!ok) std::abort();
}

const fs::path& package(const omb::fuzz::Scratch& scratch) {
  static const fs::path root = [&] {
    const fs::path made = scratch / "hybrid";
    for (int n = 0; n < 32; ++n) {
      const std::string b = std::to_string(n);
      fs::create_directories(made / "ffns" / ("block-" + b + ".mlmodelc"));
      fs::create_directories(made / "attention" / ("qkv-" + b + ".mlmodelc"));
      fs::create_directories(made / "attention" / ("out-" + b + ".mlmodelc"));
    }
    fs::create_directories(made / "vae-left" / "encode.mlmodelc");
    fs::create_directories(made / "vae-left" / "decode.mlmodelc");
    return made;
  }();
  return root;
}

// What the backend relies on once the package qualified: each description names blocks 0 to 31 and
// the qualified DiT weights.
void check_accepted(const std::string& text) {
  const nlohmann::json source = nlohmann::json::parse(text);
  std::vector<std::int64_t> blocks = source.at("blocks").get<std::vector<std::int64_t>>();
  std::sort(blocks.begin(), blocks.end());
  require(blocks.size() == 32);
  for (std::size_t i = 0; i < blocks.size(); ++i) require(blocks[i] == static_cast<std::int64_t>(i));
  require(source.at("sha256") == omb::torch_backend::ane_gpu::dit_sha);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const omb::fuzz::Scratch scratch;
  const fs::path& root = package(scratch);
  const std::vector<std::string_view> parts = omb::fuzz::split_parts(data, size, 2);
  omb::fuzz::write_file(root / "ffns" / "source.json", parts[0]);
  omb::fuzz::write_file(root / "attention" / "source.json", parts[1]);
  try {
    omb::torch_backend::ane_gpu::validate_models(root);
  } catch (const std::exception&) {
    return 0;  // refusals are the expected outcome
  }
  check_accepted(std::string(parts[0]));
  check_accepted(std::string(parts[1]));
  return 0;
}
