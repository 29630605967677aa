// The projection paths of the layer primitives over generated checkpoints: ConvRot layers of a Wan
// checkpoint on the rotation fall-back, INT8 weight-only and floating layers of the generic one,
// against float64 on awkward row counts; the choice of path; shared activations; zero weights.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "native/braxen/layers/hadamard.h"
#include "native/braxen/layers/layers.h"
#include "native/braxen/layers/layers_detail.h"
#include "native/platform/mps.h"
#include "tests/braxen/numerics.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/rounded_once.h"
#include "tests/support/temp_dir.h"

namespace bx {
namespace {

using bx::test::excess;
using bx::test::generator;
using bx::test::ulp;
using omb::test::CheckpointSpec;

// A checkpoint written to a temporary file and opened as the restore pass opens it (BF16 on the
// device, floating tensors converted).
class Checkpoint {
 public:
  Checkpoint(const CheckpointSpec& spec, BraxCheckpoint kind) : spec_(spec) {
    omb::test::write_checkpoint(dir_ / "model.safetensors", spec_);
    weights_ =
        std::make_unique<Weights>((dir_ / "model.safetensors").string(),
                                  omb::platform::mps::device(), at::kBFloat16, false, kind, false);
  }
  const Weights& weights() const { return *weights_; }
  // The stored tensor as float64 (by its stored name).
  at::Tensor stored(const std::string& name) const {
    return omb::test::stored_tensor(spec_, name).to(at::kDouble);
  }

 private:
  omb::test::TempDir dir_;
  CheckpointSpec spec_;
  std::unique_ptr<Weights> weights_;
};

const Checkpoint& wan_x4() {
  static const auto checkpoint = std::make_unique<Checkpoint>(
      omb::test::wan_checkpoint(BraxCheckpoint::WanX4), BraxCheckpoint::WanX4);
  return *checkpoint;
}

// The generic Wan file, with a ".comfy_quant" entry added to one weight-only layer: only the Wan
// kinds read it.
const Checkpoint& generic() {
  static const auto checkpoint = [] {
    CheckpointSpec spec = omb::test::wan_checkpoint(BraxCheckpoint::Generic);
    omb::test::TensorSpec meta;
    meta.name = "blocks.0.attn1.to_q.comfy_quant";
    meta.dtype = "U8";
    meta.raw = R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":256})";
    meta.shape = {static_cast<std::int64_t>(meta.raw.size())};
    spec.add(meta);
    // A floating layer at the models' width, for the BF16 product's summation.
    spec.add(omb::test::tensor_spec("wide_probe.weight", "BF16", {33, 3072}, omb::test::Fill::hash(0.05, 7)));
    spec.add(omb::test::tensor_spec("wide_probe.bias", "BF16", {33}, omb::test::Fill::hash(0.5, 8)));
    return std::make_unique<Checkpoint>(spec, BraxCheckpoint::Generic);
  }();
  return *checkpoint;
}

at::Tensor bf16_input(std::vector<std::int64_t> sizes, std::uint64_t seed) {
  return at::randn(sizes, generator(seed)).to(at::kBFloat16);
}

// The exact product of BF16 activations a [M, K] with float64 weights w [N, K] plus bias, and a
// tolerance: one BF16 unit of the product (rounded before the bias is added), one of the result,
// the float32 sum's error, and `slack` BF16 units of each activation carried through |w|.
struct Expected {
  at::Tensor value, tolerance;
};
Expected product(const at::Tensor& a, const at::Tensor& w, const at::Tensor& bias, double slack) {
  const at::Tensor a64 = a.to(at::kDouble);
  const at::Tensor plain = at::matmul(a64, w.t());
  const at::Tensor value = plain + bias;
  const at::Tensor magnitude = at::matmul(a64.abs(), w.abs().t());
  const at::Tensor carried =
      magnitude * (slack * std::pow(2.0, -8) + a.size(1) * std::pow(2.0, -24));
  return {value, ulp(plain, at::kBFloat16) + ulp(value, at::kBFloat16) + carried};
}

TEST(LayersProjectionTest, ConvRotFallBackIsTheRotatedInt8Product) {
  const Checkpoint& c = wan_x4();
  struct Layer {
    std::string name;
    std::int64_t n, k;
  };
  for (const Layer& layer :
       {Layer{"blocks.0.attn1.to_q", 512, 512}, Layer{"blocks.7.ffn.net.0.proj", 1024, 512},
        Layer{"blocks.0.ffn.net.2", 512, 1024}}) {
    ASSERT_TRUE(detail::is_convrot_projection(c.weights(), layer.name));
    const auto stored = [&](const std::string& suffix) {
      return c.stored(omb::test::wan_stored_name(layer.name + suffix));
    };
    const at::Tensor w = stored(".weight");
    const at::Tensor s = stored(".weight_scale").to(at::kBFloat16).to(at::kDouble);  // in x's type
    const at::Tensor bias = stored(".bias");
    for (std::int64_t rows : {1, 7, 37}) {
      const at::Tensor x = bf16_input({rows, layer.k}, rows);
      // The rotated activation, rounded to BF16 as the fall-back rounds it (one unit of slack for
      // a different rounding of the float32 transform).
      const at::Tensor rotated = at::matmul(x.to(at::kDouble).reshape({-1, 256}),
                                            detail::hadamard_matrix().to(at::kDouble))
                                     .reshape({rows, layer.k})
                                     .to(at::kBFloat16);
      const Expected want = product(rotated, w * s, bias, 1.0);
      const at::Tensor got = linear(x, c.weights(), layer.name);
      ASSERT_EQ(got.sizes(), (std::vector<std::int64_t>{rows, layer.n}));
      EXPECT_EQ(excess(got, want.value, want.tolerance), "") << layer.name << " rows " << rows;
      EXPECT_TRUE(at::equal(linear_gelu(x, c.weights(), layer.name), at::gelu(got, "tanh")));
    }
  }
  // Leading dimensions are kept.
  EXPECT_EQ(linear(bf16_input({2, 5, 512}, 3), c.weights(), "blocks.0.attn1.to_k").sizes(),
            (std::vector<std::int64_t>{2, 5, 512}));
}

TEST(LayersProjectionTest, WeightOnlyAndFloatingLayersOfTheGenericCheckpoint) {
  const Checkpoint& c = generic();
  // The ".comfy_quant" entry is ignored outside the Wan kinds: a weight-only layer.
  EXPECT_FALSE(detail::is_convrot_projection(c.weights(), "blocks.0.attn1.to_q"));
  for (std::int64_t rows : {1, 5, 37}) {
    const at::Tensor x = bf16_input({1, rows, 512}, 10 + rows);
    const std::string name = "blocks.0.ffn.net.0.proj";
    const at::Tensor w = c.stored(name + ".weight");
    const at::Tensor s = c.stored(name + ".weight_scale").to(at::kBFloat16).to(at::kDouble);
    const Expected want =
        product(x.reshape({rows, 512}), w * s.unsqueeze(1), c.stored(name + ".bias"), 0.0);
    const at::Tensor got = linear(x, c.weights(), name);
    ASSERT_EQ(got.sizes(), (std::vector<std::int64_t>{1, rows, 1024}));
    EXPECT_EQ(excess(got.reshape({rows, 1024}), want.value, want.tolerance), "") << "rows " << rows;

    const std::string q = "blocks.0.attn1.to_q";
    const at::Tensor wq =
        c.stored(q + ".weight") *
        c.stored(q + ".weight_scale").to(at::kBFloat16).to(at::kDouble).unsqueeze(1);
    const Expected want_q = product(x.reshape({rows, 512}), wq, c.stored(q + ".bias"), 0.0);
    EXPECT_EQ(
        excess(linear(x, c.weights(), q).reshape({rows, 512}), want_q.value, want_q.tolerance), "");
  }
  // A floating layer is at::linear with its bias.
  const std::string f = "condition_embedder.text_embedder.linear_2";
  const at::Tensor x = bf16_input({3, 512}, 20);
  EXPECT_TRUE(at::equal(linear(x, c.weights(), f), at::linear(x, c.weights().get(f + ".weight"),
                                                              c.weights().get(f + ".bias"))));
  EXPECT_TRUE(
      at::equal(linear_gelu(x, c.weights(), f), at::gelu(linear(x, c.weights(), f), "tanh")));
}

// A floating BF16 layer sums in float32 and rounds once, whatever the activation's layout: a
// transposed view (as the conditioning branch hands over its flattened convolution output), a
// sliced one, a single row.
TEST(LayersProjectionTest, FloatingLayersRoundTheFloatSumOnceInEveryLayout) {
  const Checkpoint& c = generic();
  const at::Tensor w = c.stored("wide_probe.weight"), b = c.stored("wide_probe.bias");
  const at::Tensor planes = omb::test::product_operand({1, 3072, 3, 5}, 1).to(at::kBFloat16);
  const at::Tensor wide = omb::test::product_operand({4, 3100}, 2).to(at::kBFloat16);
  const struct {
    const char* what;
    at::Tensor x;
  } cases[] = {
      {"transposed view", planes.flatten(2, -1).transpose(1, 2)},
      {"sliced rows", wide.narrow(1, 11, 3072)},
      {"one row", wide.narrow(1, 0, 3072).narrow(0, 3, 1)},
  };
  for (const auto& k : cases) {
    const at::Tensor got = linear(k.x, c.weights(), "wide_probe");
    const at::Tensor x = k.x.to(at::kDouble);
    const omb::test::RoundingReport report =
        omb::test::rounded_once(got, at::linear(x, w, b), at::linear(x.abs(), w.abs(), b.abs()));
    EXPECT_EQ(report.off, 0) << k.what << ": " << report.text();
  }
}

TEST(LayersProjectionTest, SharedActivationsGiveTheSameResultsAsSeparateProjections) {
  const Checkpoint& c = wan_x4();
  const at::Tensor x = bf16_input({1, 9, 512}, 30);
  const std::vector<std::string> qkv = {"blocks.0.attn1.to_q", "blocks.0.attn1.to_k",
                                        "blocks.0.attn1.to_v"};
  const std::vector<at::Tensor> shared = linear_shared(x, c.weights(), qkv);
  ASSERT_EQ(shared.size(), 3u);
  for (std::size_t i = 0; i < qkv.size(); ++i)
    EXPECT_TRUE(at::equal(shared[i], linear(x, c.weights(), qkv[i])));
  // One floating layer among the ConvRot ones: every projection on its own.
  const std::vector<std::string> mixed = {qkv[0], "condition_embedder.text_embedder.linear_2",
                                          qkv[1]};
  const std::vector<at::Tensor> separate = linear_shared(x, c.weights(), mixed);
  ASSERT_EQ(separate.size(), 3u);
  for (std::size_t i = 0; i < mixed.size(); ++i)
    EXPECT_TRUE(at::equal(separate[i], linear(x, c.weights(), mixed[i])));
  EXPECT_TRUE(linear_shared(x, c.weights(), {}).empty());
  EXPECT_EQ(c.weights().quantizations, 0u);  // the TensorOps path is not chosen here
}

TEST(LayersProjectionTest, ZeroWeightsGiveTheBiasInEveryRow) {
  CheckpointSpec wan = omb::test::wan_checkpoint(BraxCheckpoint::WanX4);
  wan.zero(omb::test::wan_stored_name("blocks.0.attn1.to_q.weight"));
  const Checkpoint convrot(wan, BraxCheckpoint::WanX4);
  CheckpointSpec plain = omb::test::wan_checkpoint(BraxCheckpoint::Generic);
  plain.zero("blocks.0.attn1.to_q.weight");
  const Checkpoint weight_only(plain, BraxCheckpoint::Generic);
  const at::Tensor x = bf16_input({6, 512}, 40);
  for (const Checkpoint* c : {&convrot, &weight_only}) {
    const at::Tensor bias = c->weights().get("blocks.0.attn1.to_q.bias");
    EXPECT_TRUE(at::equal(linear(x, c->weights(), "blocks.0.attn1.to_q"), bias.expand({6, 512})));
  }
}

}  // namespace
}  // namespace bx
