// Hybrid asset fixtures: checkpoints, templates and the recipe that ties them together.
#include "tests/support/hybrid_assets.h"

#include "native/platform/common_crypto.h"
#include "native/platform/coreml.h"
#include "tests/support/coreml_models.h"

#include <c10/util/Half.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <iterator>

namespace omb::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::int64_t kFlashHidden = 512;
// The gate and up halves are this wide each; gate_up_proj produces both at once, 2 * 1408 = 2816
// channels.
constexpr std::int64_t kFlashFfn = 1408;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High nibble first, so byte 0xBE becomes "be".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// A checkpoint file's tensors: the absolute offset of each payload.
struct Layout {
  std::string bytes;
  json header;
  std::uint64_t data_offset = 0;

  explicit Layout(const fs::path& path) : bytes(read_file(path)) {
    std::uint64_t n = 0;
    // The file starts with an 8-byte header length, copied straight into a host integer, which
    // relies on a little-endian host. The file must hold at least those 8 bytes.
    std::memcpy(&n, bytes.data(), 8);
    header = json::parse(bytes.substr(8, n));
    data_offset = 8 + n;
  }
  std::uint64_t offset(const std::string& name) const {
    // Header offsets count from the data section, so they are rebased to the start of the file:
    // with a 200-byte header, a payload beginning at 64 lies at 8 + 200 + 64 = 272.
    return data_offset + header.at(name).at("data_offsets")[0].get<std::uint64_t>();
  }
  const char* data(const std::string& name) const { return bytes.data() + offset(name); }
  std::int64_t count(const std::string& name) const {
    // Starting at 1 gives a scalar, whose shape is empty, a count of one element.
    std::int64_t c = 1;
    for (const json& d : header.at(name).at("shape")) c *= d.get<std::int64_t>();
    return c;
  }
};

// The values the cache writes for a span, as floats that convert to half exactly as it does.
std::vector<float> span_values(const Layout& file, const std::string& name, const std::string& type) {
  const std::int64_t n = file.count(name);
  std::vector<float> out(static_cast<std::size_t>(n));
  const char* p = file.data(name);
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint32_t bits = 0;
    if (type == "BF16") {
      std::uint16_t b = 0;
      std::memcpy(&b, p + 2 * i, 2);
      // A bfloat16 is the upper half of a float32, so shifting it up by 16 widens it without loss.
      bits = static_cast<std::uint32_t>(b) << 16;
    } else {
      std::memcpy(&bits, p + 4 * i, 4);
      // Adding 0x7FFF rounds up only what lies above the midpoint; the lowest kept bit adds one
      // more, so a tie moves only when that bit is odd. 0x3F808000 stays at 0x3F80, while
      // 0x3F818000 goes up to 0x3F82. The final shift clears the discarded half.
      bits = ((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16) << 16;  // to bfloat16, ties to even
    }
    std::memcpy(&out[static_cast<std::size_t>(i)], &bits, 4);
  }
  return out;
}

// One INT8 weight-only layer: three payloads in the blob and three spans in the recipe.
void add_layer(CompiledModelWriter& writer, json& spans, const Layout& file, const std::string& name,
               const std::string& bias_type, const std::string& in, const std::string& out, std::int64_t n) {
  const auto span = [&](std::uint64_t header_at, const std::string& tensor, const std::string& type) {
    // Copies the region header that the writer has just put at `header_at`, so a payload must be
    // added to the blob before its span is made. The copy stays valid when the blob grows later.
    const std::vector<std::uint8_t> header(writer.blob().begin() + static_cast<std::ptrdiff_t>(header_at),
                                           writer.blob().begin() + static_cast<std::ptrdiff_t>(header_at) +
                                               platform::coreml::kRegionHeaderBytes);
    // `offset` is absolute within the checkpoint file, and `count` is in elements, not bytes;
    // `type` says how wide each source element is.
    spans.push_back({{"prefix", hex(header)}, {"offset", file.offset(tensor)}, {"type", type},
                     {"count", file.count(tensor)}});
  };
  const std::string weight = name + ".weight";
  // One byte per element, so the element count also serves as the byte length of the range.
  const std::vector<std::int8_t> w(file.data(weight), file.data(weight) + file.count(weight));
  const std::uint64_t w_at = writer.add_int8(w);
  span(w_at, weight, "I8");
  // Scales are F32 in both checkpoints; only the bias type differs, which is why it alone is a
  // parameter. Spans are pushed in the order the payloads are added: weight, scale, bias.
  const std::uint64_t s_at = writer.add_float16(span_values(file, name + ".weight_scale", "F32"));
  span(s_at, name + ".weight_scale", "F32");
  const std::uint64_t b_at = writer.add_float16(span_values(file, name + ".bias", bias_type));
  span(b_at, name + ".bias", bias_type);
  writer.linear(in, out, n, w_at, &s_at, &b_at);
}

void write_json(const fs::path& p, const json& j) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << j.dump(1);
}

}  // namespace

bx::HybridShapes small_hybrid_shapes() {
  // Only the Wan dimensions and the two token counts are set here. The Flash widths come from the
  // constants at the top, which the checkpoint and the templates both use.
  bx::HybridShapes shapes;
  shapes.wan = WanOptions::reduced().dims;
  shapes.wan_tokens = 64;
  shapes.flash_tokens = 256;
  return shapes;
}

CheckpointSpec hybrid_flash_checkpoint() {
  CheckpointSpec spec = flash_checkpoint(bx::BraxCheckpoint::Generic, FlashOptions{Sharing::None});
  for (int b = 0; b < 10; ++b) {
    // These names must match the ones write_hybrid_templates looks up, where a missing tensor
    // makes the header lookup throw.
    const std::string p = "backbone.blocks." + std::to_string(b) + ".feed_forward.";
    const auto layer = [&](const std::string& name, std::int64_t n, std::int64_t k) {
      // Dividing by 127 makes a full-scale weight of 127 come out as 1/sqrt(k), about 0.044 for k
      // = 512, or 1.5 and 0.5 times that with the other two scales.
      const double s = 1.0 / std::sqrt(static_cast<double>(k));
      spec.add(tensor_spec(p + name + ".weight", "I8", {n, k}, Fill::hash(127.0)));
      spec.add(tensor_spec(p + name + ".weight_scale", "F32", {n},
                           Fill::repeat({s / 127.0, 1.5 * s / 127.0, 0.5 * s / 127.0})));
      spec.add(tensor_spec(p + name + ".bias", "F32", {n}, Fill::hash(0.02)));
    };
    layer("gate_up_proj", 2 * kFlashFfn, kFlashHidden);
    layer("down", kFlashHidden, kFlashFfn);
  }
  return spec;
}

HybridAssets write_hybrid_assets(const fs::path& model_dir, const fs::path& templates,
                                 const bx::HybridShapes& shapes) {
  WanOptions wan_options = WanOptions::reduced();
  // The checkpoint has to be built with the same Wan dimensions the templates use, otherwise the
  // element counts in the spans would not fit the layers.
  wan_options.dims = shapes.wan;
  HybridAssets assets{wan_checkpoint(bx::BraxCheckpoint::Generic, wan_options), hybrid_flash_checkpoint()};
  write_checkpoint(model_dir / "wan.safetensors", assets.wan);
  write_checkpoint(model_dir / "flash.safetensors", assets.flash);
  // Runs last because it reads both checkpoints back from disk for their offsets and hashes.
  write_hybrid_templates(model_dir, templates, shapes);
  return assets;
}

void write_hybrid_templates(const fs::path& model_dir, const fs::path& templates, const bx::HybridShapes& shapes) {
  json recipe = {{"version", 1}};
  for (const bool wan : {true, false}) {
    const std::string model = wan ? "wan" : "flash";
    const fs::path source = model_dir / (model + ".safetensors");
    const Layout file(source);
    const std::int64_t channels = wan ? shapes.wan.hidden : kFlashHidden;
    const std::int64_t tokens = wan ? shapes.wan_tokens : shapes.flash_tokens;
    // Input and output share this shape, as the second linear layer projects back to the model's
    // channel count.
    const std::vector<std::int64_t> shape{1, channels, 1, tokens};
    json blocks = json::array();
    for (int b = 0; b < (wan ? bx::WanDims::blocks : 10); ++b) {
      // A fresh writer for each block keeps the blobs separate, so region offsets and the hash
      // below concern that block alone.
      CompiledModelWriter writer;
      writer.input("x", shape).output("y", shape);
      json spans = json::array();
      if (wan) {
        const std::string p = "blocks." + std::to_string(b) + ".ffn.net.";
        // Wan data flow: x is widened to h, gelu gives g, and the second layer narrows it to y.
        add_layer(writer, spans, file, p + "0.proj", "BF16", "x", "h", shapes.wan.ffn);
        writer.operation({{"op", "gelu"}, {"inputs", {"h"}}, {"outputs", {"g"}}});
        add_layer(writer, spans, file, p + "2", "BF16", "g", "y", channels);
      } else {
        const std::string p = "backbone.blocks." + std::to_string(b) + ".feed_forward.";
        // Flash data flow: the 2816 channels of gu are split into g and u, silu(g) * u gives the
        // 1408 channels of m, and `down` returns to 512.
        add_layer(writer, spans, file, p + "gate_up_proj", "F32", "x", "gu", 2 * kFlashFfn);
        writer.operation({{"op", "split"}, {"inputs", {"gu"}}, {"outputs", {"g", "u"}}});
        writer.operation({{"op", "silu"}, {"inputs", {"g"}}, {"outputs", {"s"}}});
        writer.operation({{"op", "mul"}, {"inputs", {"s", "u"}}, {"outputs", {"m"}}});
        add_layer(writer, spans, file, p + "down", "F32", "m", "y", channels);
      }
      writer.write(templates / model / ("block-" + std::to_string(b) + ".mlmodelc"), /*with_weights=*/false);
      // The hash covers the complete blob held in memory, payloads included, although the model is
      // written with `with_weights` false.
      blocks.push_back({{"sha256", platform::sha256_hex(writer.blob().data(), writer.blob().size())},
                        {"spans", spans}});
    }
    // The two manifests use different key names for the same two widths, so they cannot share one
    // branch.
    json manifest = {{"tokens", tokens}};
    if (wan) {
      manifest["schema"] = "qdnx-wan-ffn-w8-v1";
      manifest["input_channels"] = shapes.wan.hidden;
      manifest["intermediate_channels"] = shapes.wan.ffn;
    } else {
      manifest["schema"] = "braxen-flash-int8-ffn-v1";
      manifest["hidden"] = kFlashHidden;
      manifest["intermediate"] = kFlashFfn;
    }
    write_json(templates / model / "manifest.json", manifest);
    // The spans hold absolute file offsets, so they are valid only for this exact checkpoint. Size
    // and hash pin it down; after rewriting a checkpoint, the templates and recipe must be
    // generated again.
    recipe[model] = {{"source_size", file.bytes.size()},
                     {"source_sha256", platform::sha256_hex(file.bytes.data(), file.bytes.size())},
                     {"blocks", blocks}};
  }
  write_json(templates / "recipe.json", recipe);
}

}  // namespace omb::test
