// Hybrid model packages for the hybrid backend's tests.
#include "tests/support/hybrid_models.h"

#include "tests/support/coreml_models.h"
#include "tests/support/graph_package.h"

#include <ATen/CPUGeneratorImpl.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

namespace omb::test {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t kWidth = 2560;

// Row scale that keeps a layer of `k` inputs near unit gain: integers uniform in [-128, 127] have a
// standard deviation of about 74, so a row sums to about 74 sqrt(k) times the input's magnitude. A
// power of two, so the float16 and BF16 copies of the scale are exact.
double unit_gain_scale(double integer_deviation, std::int64_t k) {
  return std::exp2(-std::round(std::log2(integer_deviation * std::sqrt(static_cast<double>(k)))));
}

W8Layer ffn_layer(std::int64_t n, std::int64_t k, std::uint64_t seed) {
  W8Layer layer = make_w8_layer(n, k, seed);
  layer.scales = at::full({n}, unit_gain_scale(74, k), at::kBFloat16);
  layer.packed = pack_w8(layer.weight, layer.scales);
  return layer;
}

// A rank-4 projection: integers u v^T with u [n, 4] and v [k, 4] in [-5, 5] (|u v^T| <= 100).
struct LowRank {
  at::Tensor u, v;  // int64
  W8Layer layer;    // scales and container (the integers themselves are not kept)
};

LowRank low_rank_layer(std::int64_t n, std::int64_t k, std::uint64_t seed) {
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  LowRank r;
  r.u = at::randint(-5, 6, {n, 4}, generator, at::TensorOptions().dtype(at::kLong));
  r.v = at::randint(-5, 6, {k, 4}, generator, at::TensorOptions().dtype(at::kLong));
  // u v^T, written out (a plain loop is much faster here than a tensor product of depth 4).
  at::Tensor product = at::empty({n, k}, at::kChar);
  const std::int64_t* pu = r.u.data_ptr<std::int64_t>();
  const std::int64_t* pv = r.v.data_ptr<std::int64_t>();
  std::int8_t* out = product.data_ptr<std::int8_t>();
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t* a = pu + 4 * i;
      const std::int64_t* b = pv + 4 * j;
      out[i * k + j] = static_cast<std::int8_t>(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]);
    }
  // Products of two factors of deviation sqrt(10) over 4 terms: deviation 20.
  r.layer.scales = at::full({n}, unit_gain_scale(20, k), at::kBFloat16);
  r.layer.packed = pack_w8(product, r.layer.scales);
  return r;
}

struct BlockLayers {
  W8Layer gate, up, down;
  LowRank qkv, out;
  at::Tensor qkv_bias;
};

BlockLayers make_block_layers(int block, std::int64_t ffn_width) {
  const std::uint64_t seed = 1000 + 10 * static_cast<std::uint64_t>(block);
  BlockLayers l;
  l.gate = ffn_layer(ffn_width, kWidth, seed);
  l.up = ffn_layer(ffn_width, kWidth, seed + 1);
  l.down = ffn_layer(kWidth, ffn_width, seed + 2);
  l.qkv = low_rank_layer(3 * kWidth, kWidth, seed + 3);
  l.out = low_rank_layer(kWidth, kWidth, seed + 4);
  l.qkv_bias = (at::arange(3 * kWidth, at::kFloat).add(static_cast<double>(seed)).sin() / 8).to(at::kBFloat16);
  return l;
}

// The layers of a block, made once per process: the package writers and the model writer all ask.
const BlockLayers& block_layers(int block, std::int64_t ffn_width) {
  static std::mutex mutex;
  static std::map<std::pair<int, std::int64_t>, BlockLayers> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = made.find({block, ffn_width});
  if (it == made.end()) it = made.emplace(std::make_pair(block, ffn_width), make_block_layers(block, ffn_width)).first;
  return it->second;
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

HybridBlock containers(const BlockLayers& l) {
  return {l.gate.packed, l.up.packed, l.down.packed, l.qkv.layer.packed, l.out.layer.packed, l.qkv_bias};
}

}  // namespace

HybridBlock hybrid_block(int block, std::int64_t ffn_width) {
  return containers(block_layers(block, ffn_width));
}

// Fixed VAE tile weights over 8x8 pixel groups (pixel_unshuffle order: colour-major, then the 64
// pixels of the group). Latent channel o averages colour o % 3 of its group with a ripple; the
// decoder spreads each latent channel back over its colour, so a round trip keeps the picture's
// colours and contrast, blurred per group.
at::Tensor vae_tile_encode_weight() {
  const at::Tensor o = at::arange(32, at::kFloat).reshape({32, 1, 1});
  const at::Tensor c = at::arange(3, at::kFloat).reshape({1, 3, 1});
  const at::Tensor k = at::arange(64, at::kFloat).reshape({1, 1, 64});
  const at::Tensor own = (at::remainder(o, 3) == c).to(at::kFloat);
  const at::Tensor w = own * (1 + 0.5 * at::sin(o * 7 + k)) / 64;
  return w.reshape({32, 192}).to(at::kHalf).to(at::kFloat);
}
at::Tensor vae_tile_decode_weight() {
  const at::Tensor c = at::arange(3, at::kFloat).reshape({3, 1, 1});
  const at::Tensor k = at::arange(64, at::kFloat).reshape({1, 64, 1});
  const at::Tensor o = at::arange(16, at::kFloat).reshape({1, 1, 16});
  const at::Tensor own = (at::remainder(o, 3) == c).to(at::kFloat);
  const at::Tensor w = own * (1 + 0.3 * at::cos(o * 5 + k)) / 6;
  return w.reshape({192, 16}).to(at::kHalf).to(at::kFloat);
}

at::Tensor fixture_vae_encode(const at::Tensor& x) {
  const at::Tensor u = at::pixel_unshuffle(x.to(at::kFloat), 8);
  return at::einsum("oc,nchw->nohw", {vae_tile_encode_weight(), u});
}

at::Tensor fixture_vae_decode(const at::Tensor& z) {
  return at::pixel_shuffle(at::einsum("oc,nchw->nohw", {vae_tile_decode_weight(), z.to(at::kFloat)}), 8);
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
    const BlockLayers& l = block_layers(b, options.ffn_width);
    layers[b] = containers(l);
    CompiledModelWriter f;
    f.input("x", {1, kWidth, 1, 944}).output("y", {1, kWidth, 1, 944});
    int8_linear(f, "x", "g", l.gate);
    int8_linear(f, "x", "u", l.up);
    f.operation({{"op", "silu"}, {"inputs", {"g"}}, {"outputs", {"s"}}});
    f.operation({{"op", "mul"}, {"inputs", {"s", "u"}}, {"outputs", {"m"}}});
    int8_linear(f, "m", "y", l.down);
    f.write(ffn);

    if (!options.projections) {
      fs::create_directories(qkv);
      fs::create_directories(out);
      continue;
    }
    for (const bool is_qkv : {true, false}) {
      const LowRank& r = is_qkv ? l.qkv : l.out;
      const std::int64_t outputs = r.u.size(0);
      // float16 weights: v^T (small integers), then u times the row scales (exact).
      const at::Tensor scaled_u = r.u.to(at::kFloat) * r.layer.scales.to(at::kFloat).unsqueeze(1);
      CompiledModelWriter p;
      p.input("x", {1, kWidth, 1, 1376}).output("y", {1, outputs, 1, 1376});
      p.linear("x", "t", 4, p.add_float16(float_values(r.v.t())));
      p.linear("t", "y", outputs, p.add_float16(float_values(scaled_u)));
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
  e.linear("u", "y", 32, e.add_float16(float_values(vae_tile_encode_weight())));
  e.write(encode);
  CompiledModelWriter d;
  d.input("x", {1, 16, 64, 64}).output("y", {1, 3, 512, 512});
  d.linear("x", "h", 192, d.add_float16(float_values(vae_tile_decode_weight())));
  d.operation({{"op", "pixel_shuffle"}, {"inputs", {"h"}}, {"outputs", {"y"}}, {"factor", 8}});
  d.write(decode);
  return layers;
}

}  // namespace omb::test
