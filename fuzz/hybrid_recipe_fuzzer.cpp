// Fuzz target: the Core ML asset cache's recipe and the feed-forward sets' manifests on arbitrary
// bytes. The input is recipe.json, wan/manifest.json and flash/manifest.json of the template folder,
// separated by NUL bytes; the checkpoints and the template models are fixed (hybrid_recipe_fixture.h).
// The cache is prepared as the hybrid prepares it, in a cache folder of the process that is emptied
// after every input. An accepted recipe must yield an entry inside the cache whose every block blob
// holds exactly the bytes its spans describe (prefix bytes, then one byte per I8 value or two per
// BF16 or F32 value), and the hybrid's check of each of the entry's sets before loading must come to
// the verdict it comes to on the template's set.
#include "fuzz/fuzz_support.h"
#include "fuzz/hybrid_recipe_fixture.h"
#include "native/braxen/hybrid/hybrid_graph_cache.h"
#include "native/braxen/hybrid/hybrid_manifest.h"
#include "native/platform/foundation.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Folders {
  fs::path templates, weights, caches;
};

const Folders& folders(const omb::fuzz::Scratch& scratch) {
  static const Folders f = [&] {
    Folders made{scratch / "templates", scratch / "weights", scratch / "caches"};
    fs::create_directories(made.weights);
    fs::create_directories(made.caches);
    for (const auto& [name, blocks] : {std::pair<const char*, int>{"wan", omb::fuzz::kRecipeWanBlocks},
                                       {"flash", omb::fuzz::kRecipeFlashBlocks}}) {
      omb::fuzz::write_file(made.weights / (std::string(name) + ".safetensors"),
                            omb::fuzz::recipe_checkpoint(name));
      for (int b = 0; b < blocks; ++b) {
        const fs::path model = made.templates / name / ("block-" + std::to_string(b) + ".mlmodelc");
        fs::create_directories(model);
        omb::fuzz::write_file(model / "model.json", omb::fuzz::recipe_template_model());
      }
    }
    omb::platform::foundation::set_user_caches_directories_for_testing(std::vector<fs::path>{made.caches});
    braxen::detail::set_hybrid_cache_hash_threads(1);
    return made;
  }();
  return f;
}

// A recipe count as the cache reads it (a float is truncated).
std::uint64_t recipe_number(const json& j) {
  return j.is_number_float() ? static_cast<std::uint64_t>(j.get<double>()) : j.get<std::uint64_t>();
}

// The blob size the spans of one block describe.
std::uint64_t blob_bytes(const json& block) {
  std::uint64_t bytes = 0;
  for (const json& span : block.at("spans")) {
    bytes += (span.at("prefix").get<std::string>().size() + 1) / 2;
    const std::uint64_t count = recipe_number(span.at("count"));
    bytes += span.at("type") == "I8" ? count : 2 * count;
  }
  return bytes;
}

// The hybrid's verdict on a feed-forward set: empty when it passes, otherwise the refusal's message.
std::string ffn_set_verdict(const fs::path& dir, bool wan) {
  try {
    bx::detail::check_ffn_set(dir, wan, bx::HybridShapes{});
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

void check_accepted(const json& recipe, const fs::path& entry, const Folders& f) {
  require(entry.parent_path() == f.caches / "Quillmend" / "BraxenANE");
  for (const char* name : {"wan", "flash"}) {
    const json& blocks = recipe.at(name).at("blocks");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const fs::path blob =
          entry / name / ("block-" + std::to_string(i) + ".mlmodelc") / "weights" / "weight.bin";
      require(fs::file_size(blob) == blob_bytes(blocks.at(i)));
    }
  }
  // The entry holds the templates' sets as they are: the hybrid judges each set of the entry as it
  // judges the template's (the same manifest), and every block's model folder is there.
  for (const bool wan : {true, false}) {
    const char* name = wan ? "wan" : "flash";
    const std::string verdict = ffn_set_verdict(entry / name, wan);
    require(verdict == ffn_set_verdict(f.templates / name, wan));
    require(verdict != "missing Braxen FFN graph");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const omb::fuzz::Scratch scratch;
  const Folders& f = folders(scratch);
  const std::vector<std::string_view> parts = omb::fuzz::split_parts(data, size, 3);
  omb::fuzz::write_file(f.templates / "recipe.json", parts[0]);
  omb::fuzz::write_file(f.templates / "wan" / "manifest.json", parts[1]);
  omb::fuzz::write_file(f.templates / "flash" / "manifest.json", parts[2]);
  fs::path entry;
  try {
    entry = braxen::PrepareHybridGraphs(f.templates, f.weights);
  } catch (const std::exception&) {
    // Refusals (the cache's messages, filesystem, stream and JSON errors) are the expected outcome.
  }
  if (!entry.empty()) check_accepted(json::parse(parts[0]), entry, f);
  // Every input starts from an empty cache and forgets the digests of the files it wrote.
  std::error_code ignored;
  fs::remove_all(f.caches / "Quillmend", ignored);
  braxen::detail::clear_hybrid_cache_digests();
  return 0;
}
