// One Wan block against a float64 reference written out here, over six keyframes of one stream: the
// ring (slot reuse from the fifth keyframe on), the rotary positions of every attended keyframe, the
// attention window (the grid is wider than the window), the modulation rows, the cross-attention and
// the feed-forward network. The reference keeps every keyframe's keys by index, so it shares nothing
// with the ring's slot arithmetic.
#include "native/braxen/wan/wan_block.h"

#include "native/braxen/wan/wan_positions.h"
#include "native/braxen/layers/weights.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/temp_dir.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bx::detail {
namespace {

constexpr std::int64_t kHidden = 512;
constexpr std::int64_t kHeads = 4;
constexpr std::int64_t kHead = 128;
constexpr double kEps = 1e-6;

at::Generator generator(std::uint64_t seed) { return at::make_generator<at::CPUGeneratorImpl>(seed); }

at::Tensor f64(const at::Tensor& t) { return t.to(at::kDouble); }

// The float64 model of one block, reading the same (stored, rounded) weights.
class ReferenceBlock {
 public:
  ReferenceBlock(const Weights& weights, int block, const at::Tensor& time_modulation)
      : weights_(weights), prefix_("blocks." + std::to_string(block)) {
    e_ = f64(weights.get(prefix_ + ".scale_shift_table"))[0] + f64(time_modulation)[0][0];  // [6, C]
  }

  at::Tensor linear(const at::Tensor& x, const std::string& name) {
    at::Tensor& w = dequantised_[name];
    if (!w.defined()) {
      w = f64(weights_.get(name + ".weight"));
      if (weights_.contains(name + ".weight_scale"))
        w = w * f64(weights_.get(name + ".weight_scale")).reshape({-1, 1});
    }
    at::Tensor y = at::matmul(x, w.t());
    if (weights_.contains(name + ".bias")) y = y + f64(weights_.get(name + ".bias"));
    return y;
  }
  static at::Tensor layernorm(const at::Tensor& x) {
    const at::Tensor mean = x.mean(-1, true);
    const at::Tensor var = (x - mean).square().mean(-1, true);
    return (x - mean) / at::sqrt(var + kEps);
  }
  at::Tensor rms(const at::Tensor& x, const std::string& weight) const {
    return x / at::sqrt(x.square().mean(-1, true) + kEps) * f64(weights_.get(weight));
  }
  // [L, C] -> [H, L, 128]
  static at::Tensor split(const at::Tensor& x) { return x.reshape({x.size(0), kHeads, kHead}).transpose(0, 1); }
  // Rotates [H, L, 128] of keyframe position t over an h x w grid.
  static at::Tensor rotate(const at::Tensor& x, std::int64_t t, std::int64_t h, std::int64_t w) {
    at::Tensor out = x.clone();
    auto in = x.accessor<double, 3>();
    auto o = out.accessor<double, 3>();
    for (std::int64_t l = 0; l < h * w; ++l) {
      const std::int64_t y = l / w, col = l % w;
      for (int j = 0; j < 64; ++j) {
        double a;
        if (j < 22) a = t * std::pow(10000.0, -2.0 * j / 44.0);
        else if (j < 43) a = y * std::pow(10000.0, -2.0 * (j - 22) / 42.0);
        else a = col * std::pow(10000.0, -2.0 * (j - 43) / 42.0);
        for (std::int64_t head = 0; head < x.size(0); ++head) {
          const double re = in[head][l][2 * j], im = in[head][l][2 * j + 1];
          o[head][l][2 * j] = re * std::cos(a) - im * std::sin(a);
          o[head][l][2 * j + 1] = re * std::sin(a) + im * std::cos(a);
        }
      }
    }
    return out;
  }
  // Query token q sees key token k (same keyframe grid) when k lies in q's window box.
  static bool visible(std::int64_t q, std::int64_t k, std::int64_t h, std::int64_t w) {
    const std::int64_t wh = std::min<std::int64_t>(h, 22), ww = std::min<std::int64_t>(w, 40);
    const std::int64_t top = std::clamp(q / w - wh / 2, std::int64_t{0}, h - wh);
    const std::int64_t left = std::clamp(q % w - ww / 2, std::int64_t{0}, w - ww);
    return k / w >= top && k / w < top + wh && k % w >= left && k % w < left + ww;
  }

  // Keyframe `frame` (x [L, C] in float64).
  at::Tensor run(const at::Tensor& x, std::int64_t frame, std::int64_t h, std::int64_t w, const at::Tensor& cross_k,
                 const at::Tensor& cross_v) {
    const std::int64_t tokens = h * w;
    const auto row = [this](int r) { return e_[r]; };
    const at::Tensor a = layernorm(x) * (row(1) + 1) + row(0);
    const at::Tensor q = split(rms(linear(a, prefix_ + ".attn1.to_q"), prefix_ + ".attn1.norm_q.weight"));
    keys_.push_back(split(rms(linear(a, prefix_ + ".attn1.to_k"), prefix_ + ".attn1.norm_k.weight")));
    values_.push_back(split(linear(a, prefix_ + ".attn1.to_v")));

    // The current keyframe and up to three earlier ones, each at its own temporal position.
    std::vector<at::Tensor> ks, vs;
    for (std::int64_t g = std::max<std::int64_t>(0, frame - 3); g <= frame; ++g) {
      ks.push_back(rotate(keys_[g], g, h, w));
      vs.push_back(values_[g]);
    }
    const at::Tensor k = at::cat(ks, 1), v = at::cat(vs, 1);
    at::Tensor allowed = at::empty({tokens, k.size(1)}, at::kBool);
    auto m = allowed.accessor<bool, 2>();
    for (std::int64_t i = 0; i < tokens; ++i)
      for (std::int64_t j = 0; j < k.size(1); ++j) m[i][j] = visible(i, j % tokens, h, w);
    at::Tensor scores = at::matmul(rotate(q, frame, h, w), k.transpose(1, 2)) / std::sqrt(double(kHead));
    scores = scores.masked_fill(allowed.logical_not(), -INFINITY);
    at::Tensor o = at::matmul(at::softmax(scores, -1), v).transpose(0, 1).reshape({tokens, kHidden});
    at::Tensor out = x + linear(o, prefix_ + ".attn1.to_out.0") * row(2);

    const at::Tensor c = layernorm(out) * f64(weights_.get(prefix_ + ".norm2.weight")) +
                         f64(weights_.get(prefix_ + ".norm2.bias"));
    const at::Tensor q2 = split(rms(linear(c, prefix_ + ".attn2.to_q"), prefix_ + ".attn2.norm_q.weight"));
    const at::Tensor p2 = at::softmax(at::matmul(q2, f64(cross_k)[0].transpose(1, 2)) / std::sqrt(double(kHead)), -1);
    const at::Tensor o2 = at::matmul(p2, f64(cross_v)[0]).transpose(0, 1).reshape({tokens, kHidden});
    out = out + linear(o2, prefix_ + ".attn2.to_out.0");

    const at::Tensor f = layernorm(out) * (row(4) + 1) + row(3);
    const at::Tensor y = linear(at::gelu(linear(f, prefix_ + ".ffn.net.0.proj"), "tanh"), prefix_ + ".ffn.net.2");
    return out + y * row(5);
  }

 private:
  const Weights& weights_;
  std::string prefix_;
  at::Tensor e_;
  std::vector<at::Tensor> keys_, values_;
  std::map<std::string, at::Tensor> dequantised_;
};

// Which of the block's three branches add to the residual stream; the others get zero output
// projections, so that each branch's contribution is held against the reference on its own.
struct Branches {
  const char* what;
  bool self, cross, ffn;
  int keyframes;
  double tolerance;  // of the error relative to what the block adds to x
};

std::unique_ptr<Weights> open_block(const omb::test::TempDir& dir, const Branches& b) {
  omb::test::CheckpointSpec spec = omb::test::wan_checkpoint(BraxCheckpoint::Generic);
  // Unit norms make the attention logits large enough for positions and the window to matter.
  for (const char* norm : {"attn1.norm_q.weight", "attn1.norm_k.weight", "attn2.norm_q.weight"})
    spec.constant("blocks.0." + std::string(norm), 1.0);
  const std::pair<bool, const char*> outputs[] = {
      {b.self, "attn1.to_out.0"}, {b.cross, "attn2.to_out.0"}, {b.ffn, "ffn.net.2"}};
  for (const auto& [kept, layer] : outputs)
    if (!kept)
      for (const char* part : {".weight", ".bias"}) spec.zero("blocks.0." + std::string(layer) + part);
  const std::filesystem::path path = dir / (std::string(b.what) + ".safetensors");
  omb::test::write_checkpoint(path, spec);
  return std::make_unique<Weights>(path.string(), at::kCPU, at::kBFloat16, false, BraxCheckpoint::Generic, false);
}

TEST(WanBlock, KeyframesOfOneStreamMatchTheFloat64Reference) {
  at::set_num_threads(1);  // small tensors: one thread spends no time in barriers
  omb::test::TempDir dir;
  const std::int64_t h = 3, w = 44, tokens = h * w;  // wider than the 40-column window; two query chunks
  // Wrong key positions or a missing window give errors of 0.05 to 0.2 on the self-attention.
  for (const Branches b : {Branches{"whole block", true, true, true, 6, 0.02},
                           Branches{"self-attention", true, false, false, 6, 0.03},
                           Branches{"cross-attention", false, true, false, 1, 0.02}}) {
    const std::unique_ptr<Weights> weights = open_block(dir, b);
    at::Generator gen = generator(7);
    // Shifts and scales around 0, gates around 1.
    at::Tensor time_modulation = at::randn({1, 1, 6, kHidden}, gen) * 0.2;
    time_modulation.select(2, 2).add_(1.0);
    time_modulation.select(2, 5).add_(1.0);
    const at::Tensor cross_k = at::randn({1, kHeads, 16, kHead}, gen).to(at::kBFloat16);
    const at::Tensor cross_v = at::randn({1, kHeads, 16, kHead}, gen).to(at::kBFloat16);

    ReferenceBlock reference(*weights, 0, time_modulation);
    at::Tensor self_keys, self_values;
    for (std::int64_t frame = 0; frame < b.keyframes; ++frame) {
      const at::Tensor x = at::randn({1, tokens, kHidden}, gen).to(at::kBFloat16);
      const WanPositions positions = wan_positions(frame);
      WanWindow window(h, w, static_cast<std::int64_t>(positions.keys.size()), at::kCPU, false);
      const WanMask mask = [&window](std::int64_t s, std::int64_t e) { return window.mask(s, e); };
      const at::Tensor out = run_block(*weights, 0, x, time_modulation, cross_k, cross_v, self_keys, self_values,
                                       frame, h, w, rope(h, w, positions.query, x), rope(h, w, positions.keys, x),
                                       mask, nullptr);
      ASSERT_EQ(out.sizes(), x.sizes());
      ASSERT_EQ(out.scalar_type(), at::kBFloat16);
      ASSERT_EQ(self_keys.sizes(), (std::vector<std::int64_t>{1, kHeads, 4 * tokens, kHead}));

      const at::Tensor expected = reference.run(f64(x)[0], frame, h, w, cross_k, cross_v);
      const double error =
          (f64(out)[0] - expected).norm().item<double>() / (expected - f64(x)[0]).norm().item<double>();
      EXPECT_LT(error, b.tolerance) << b.what << ", keyframe " << frame;
    }
  }
}

}  // namespace
}  // namespace bx::detail
