// Hybrid model packages for the hybrid backend's tests.
#include "tests/support/hybrid_models.h"

#include "tests/support/coreml_models.h"
#include "tests/support/graph_package.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <vector>

namespace omb::test {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t kWidth = 2560;

// A W8 layer with small row scales (2^-12 or 2^-13 by seed), so products of the fixture's layers
// stay far from the FP16 range.
W8Layer small_layer(std::int64_t n, std::int64_t k, std::uint64_t seed) {
  W8Layer layer = make_w8_layer(n, k, seed);
  layer.scales = at::full({n}, seed % 2 ? 1.0 / 8192 : 1.0 / 4096, at::kBFloat16);
  layer.packed = pack_w8(layer.weight, layer.scales);
  return layer;
}

std::vector<std::int8_t> int8_values(const at::Tensor& weight) {
  const at::Tensor c = weight.contiguous();
  const auto* p = c.data_ptr<std::int8_t>();
  return std::vector<std::int8_t>(p, p + c.numel());
}

std::vector<float> float_values(const at::Tensor& t) {
  const at::Tensor c = t.to(at::kFloat).contiguous();
  const float* p = c.data_ptr<float>();
  return std::vector<float>(p, p + c.numel());
}

// Linear on the channel axis with int8 weights and float16 row scales.
void int8_linear(CompiledModelWriter& w, const std::string& in, const std::string& out,
                 const W8Layer& layer) {
  const std::uint64_t weight = w.add_int8(int8_values(layer.weight));
  const std::uint64_t scale = w.add_float16(float_values(layer.scales));
  w.linear(in, out, layer.weight.size(0), weight, &scale);
}

void write_json(const fs::path& file, const nlohmann::json& value) {
  std::ofstream(file) << value.dump();
}

// Fixed VAE tile weights: 192 <-> 32 and 16 <-> 192 channel maps over 8x8 pixel groups.
at::Tensor encode_weight() { return (at::arange(32 * 192, at::kFloat).reshape({32, 192}).sin() / 64).to(at::kHalf).to(at::kFloat); }
at::Tensor decode_weight() { return (at::arange(192 * 16, at::kFloat).reshape({192, 16}).cos() / 8).to(at::kHalf).to(at::kFloat); }

}  // namespace

at::Tensor fixture_vae_encode(const at::Tensor& x) {
  const at::Tensor u = at::pixel_unshuffle(x.to(at::kFloat), 8);
  return at::einsum("oc,nchw->nohw", {encode_weight(), u});
}

at::Tensor fixture_vae_decode(const at::Tensor& z) {
  return at::pixel_shuffle(at::einsum("oc,nchw->nohw", {decode_weight(), z.to(at::kFloat)}), 8);
}

std::map<int, HybridBlock> write_hybrid_models(const fs::path& root, const HybridModelOptions& options) {
  std::vector<int> blocks(32);
  for (int b = 0; b < 32; ++b) blocks[b] = b;
  fs::create_directories(root / "ffns");
  fs::create_directories(root / "attention");
  fs::create_directories(root / "vae-left");
  write_json(root / "ffns" / "source.json",
             {{"blocks", blocks}, {"sha256", options.sha256}, {"tokens", 944}});
  write_json(root / "attention" / "source.json",
             {{"blocks", blocks}, {"sha256", options.sha256}, {"tokens", 1376}, {"kinds", {"qkv", "out"}}});

  std::map<int, HybridBlock> layers;
  for (int b = 0; b < 32; ++b) {
    const std::string n = std::to_string(b);
    const fs::path ffn = root / "ffns" / ("block-" + n + ".mlmodelc");
    const fs::path qkv = root / "attention" / ("qkv-" + n + ".mlmodelc");
    const fs::path out = root / "attention" / ("out-" + n + ".mlmodelc");
    if (!options.blocks.count(b)) {
      for (const fs::path& dir : {ffn, qkv, out}) fs::create_directories(dir);
      continue;
    }
    const std::uint64_t seed = 1000 + 10 * static_cast<std::uint64_t>(b);
    HybridBlock& block = layers[b];
    const W8Layer gate = small_layer(options.ffn_width, kWidth, seed);
    const W8Layer up = small_layer(options.ffn_width, kWidth, seed + 1);
    const W8Layer down = small_layer(kWidth, options.ffn_width, seed + 2);
    block.gate = gate.packed;
    block.up = up.packed;
    block.down = down.packed;
    CompiledModelWriter f;
    f.input("x", {1, kWidth, 1, 944}).output("y", {1, kWidth, 1, 944});
    int8_linear(f, "x", "g", gate);
    int8_linear(f, "x", "u", up);
    f.operation({{"op", "silu"}, {"inputs", {"g"}}, {"outputs", {"s"}}});
    f.operation({{"op", "mul"}, {"inputs", {"s", "u"}}, {"outputs", {"m"}}});
    int8_linear(f, "m", "y", down);
    f.write(ffn);

    if (!options.projections) {
      fs::create_directories(qkv);
      fs::create_directories(out);
      continue;
    }
    for (const bool is_qkv : {true, false}) {
      const std::int64_t outputs = is_qkv ? 3 * kWidth : kWidth;
      const W8Layer layer = small_layer(outputs, kWidth, seed + (is_qkv ? 3 : 4));
      (is_qkv ? block.qkv : block.out) = layer.packed;
      // float16 weights: the dequantised integers.
      const at::Tensor dequantised =
          layer.weight.to(at::kFloat) * layer.scales.to(at::kFloat).unsqueeze(1);
      CompiledModelWriter p;
      p.input("x", {1, kWidth, 1, 1376}).output("y", {1, outputs, 1, 1376});
      const std::uint64_t weight = p.add_float16(float_values(dequantised));
      p.linear("x", "y", outputs, weight);
      p.write(is_qkv ? qkv : out);
    }
  }

  const fs::path encode = root / "vae-left" / "encode.mlmodelc";
  const fs::path decode = root / "vae-left" / "decode.mlmodelc";
  if (!options.vae) {
    fs::create_directories(encode);
    fs::create_directories(decode);
    return layers;
  }
  CompiledModelWriter e;
  e.input("x", {1, 3, 512, 512}).output("y", {1, 32, 64, 64});
  e.operation({{"op", "pixel_unshuffle"}, {"inputs", {"x"}}, {"outputs", {"u"}}, {"factor", 8}});
  e.linear("u", "y", 32, e.add_float16(float_values(encode_weight())));
  e.write(encode);
  CompiledModelWriter d;
  d.input("x", {1, 16, 64, 64}).output("y", {1, 3, 512, 512});
  d.linear("x", "h", 192, d.add_float16(float_values(decode_weight())));
  d.operation({{"op", "pixel_shuffle"}, {"inputs", {"h"}}, {"outputs", {"y"}}, {"factor", 8}});
  d.write(decode);
  return layers;
}

}  // namespace omb::test
