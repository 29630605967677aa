// The feed-forward set check of the Core ML hybrid.
#include "native/braxen/hybrid/hybrid_manifest.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace bx::detail {
namespace {

using json = nlohmann::json;

// Equal as a JSON number (an integer, or a float of that value).
bool number_equals(const json& value, std::int64_t expected) {
  // The library compares an integer with a float by value, so both 512 and 512.0 match an expected
  // 512, while the string "512" does not.
  return value.is_number() && value == json(expected);
}

}  // namespace

void check_ffn_set(const std::filesystem::path& dir, bool wan, const HybridShapes& shapes) {
  const std::int64_t tokens = wan ? shapes.wan_tokens : shapes.flash_tokens;
  const int blocks = wan ? WanDims::blocks : 10;
  std::ifstream in(dir / "manifest.json", std::ios::binary);
  // A file that could not be opened reads as empty input, which parse rejects with its own
  // exception, so the stream needs no separate test.
  const json manifest = json::parse(in);
  const auto require = [](bool ok) {
    if (!ok) throw std::runtime_error("Braxen FFN manifest mismatch");
  };
  require(number_equals(manifest.at("tokens"), tokens));
  if (wan) {
    require(manifest.at("schema") == "qdnx-wan-ffn-w8-v1");
    require(number_equals(manifest.at("input_channels"), shapes.wan.hidden));
    require(number_equals(manifest.at("intermediate_channels"), shapes.wan.ffn));
  } else {
    require(manifest.at("schema") == "braxen-flash-int8-ffn-v1");
    require(number_equals(manifest.at("hidden"), 512));
    require(number_equals(manifest.at("intermediate"), 1408));
    // The next two keys are optional: an absent one takes the default and passes, while a present
    // one must agree with it.
    require(manifest.value("ane_intermediate", 1408) == 1408);
    require(manifest.value("fuse_residual", false) == false);
  }
  for (int n = 0; n < blocks; ++n) {
    // Folders are numbered from 0, so a set of 10 ends at "block-9.mlmodelc". Only the folder's
    // existence is tested, not its contents.
    if (!std::filesystem::is_directory(dir / ("block-" + std::to_string(n) + ".mlmodelc"))) {
      throw std::runtime_error("missing Braxen FFN graph");
    }
  }
}

}  // namespace bx::detail
