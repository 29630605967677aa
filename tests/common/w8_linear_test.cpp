// The W8 linear layer: every kernel against the plain reference on awkward shapes, the argument
// checks in their order, and the TorchScript operator qdnx_demo::w8linear.
#include "native/common/w8_linear.h"

#include "tests/support/cpu_forms.h"
#include "tests/support/failure.h"
#include "tests/support/graph_package.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace omb::torch_backend {
namespace {

using ::testing::HasSubstr;
using omb::test::failure_of;
using omb::test::make_w8_layer;
using omb::test::W8Layer;

namespace cpu = omb::platform::cpu;
using omb::test::runnable_cpu_forms;

at::Generator generator(std::uint64_t seed) { return at::make_generator<at::CPUGeneratorImpl>(seed); }

struct Shape {
  std::vector<std::int64_t> x;  // activation sizes; the last one is K
  std::int64_t n;
};

// Awkward shapes for every kernel form: K=2, N=1, M=1, odd M, tails of every block size (the AVX2
// form's 8 inputs, 6-row tiles and 16-column panels; the AVX-512 form's 32), large K, several
// leading dimensions and a one-dimensional x.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table = {
      {{1, 2}, 1},     {{1, 2}, 7},      {{3, 2}, 33},      {{4, 34}, 5},       {{5, 66}, 17},
      {{13, 64}, 33},  {{7, 30}, 1},     {{1, 8192}, 45},   {{2, 7, 130}, 70},  {{37, 2562}, 65},
      {{25, 96}, 100}, {{130}, 31},      {{3, 5, 62}, 3},   {{1, 4098}, 2},     {{12, 32}, 32},
      {{2, 14}, 9},    {{19, 22}, 47},   {{6, 16}, 16},     {{4, 10}, 6},
  };
  return table;
}

std::string describe(const Shape& s) {
  std::string text = "x[";
  for (std::size_t i = 0; i < s.x.size(); ++i) text += (i ? "," : "") + std::to_string(s.x[i]);
  return text + "] N=" + std::to_string(s.n);
}

// Integer activations in [-4, 4], power-of-two scales and integer biases: every sum is exact in
// float, so every kernel must match the reference bit for bit.
TEST(W8LinearTest, KernelsMatchReferenceExactlyOnExactData) {
  for (const Shape& s : shapes()) {
    const std::int64_t k = s.x.back();
    at::Generator g = generator(17);
    const at::Tensor weight = at::randint(-128, 128, {s.n, k}, g, at::TensorOptions().dtype(at::kChar));
    const at::Tensor exponents = at::randint(-6, 0, {s.n}, g);
    const at::Tensor scales = at::pow(2.0, exponents.to(at::kFloat)).to(at::kBFloat16);
    const at::Tensor packed = omb::test::pack_w8(weight, scales);
    const at::Tensor x = at::randint(-4, 5, s.x, g).to(at::kBFloat16);
    const at::Tensor bias = at::randint(-50, 50, {s.n}, g).to(at::kBFloat16);
    for (const std::optional<at::Tensor>& b : {std::optional<at::Tensor>(), std::optional<at::Tensor>(bias)}) {
      const at::Tensor expected = w8_linear_reference(x, packed, b);
      std::vector<std::int64_t> sizes = s.x;
      sizes.back() = s.n;
      EXPECT_EQ(expected.sizes().vec(), sizes) << describe(s);
      for (const cpu::Form form : runnable_cpu_forms()) {
        const cpu::ScopedCpuForm forced(form);
        const at::Tensor got = w8_linear(x, packed, b);
        EXPECT_EQ(got.scalar_type(), at::kBFloat16);
        EXPECT_EQ(got.sizes(), expected.sizes()) << describe(s);
        EXPECT_TRUE(at::equal(got, expected))
            << cpu::form_name(form) << " " << describe(s) << (b ? " with bias" : "");
      }
    }
  }
}

// The product under the W8 layer takes BF16, FP16 and float32 activations and biases, and rounds
// the scaled sum and then the sum with the bias to that type (two roundings, also in float32: no
// multiply-add fused). Integer activations keep every float sum exact, while the scales and biases
// make both steps round (FP16 also overflows to infinity), so every kernel must give the reference's
// bits for every type.
TEST(W8LinearTest, ProductRoundsToEveryActivationTypeAsTheReference) {
  const std::vector<std::vector<std::int64_t>> shapes = {
      {1, 2, 1}, {3, 33, 7}, {4, 130, 33}, {13, 66, 45}, {37, 258, 65}, {7, 30, 1}};  // M, K, N
  for (const std::vector<std::int64_t>& mkn : shapes) {
    const std::int64_t m = mkn[0], k = mkn[1], n = mkn[2];
    at::Generator g = generator(29);
    const at::Tensor weight = at::randint(-128, 128, {n, k}, g, at::TensorOptions().dtype(at::kChar));
    const at::Tensor scales = at::rand({n}, g) * 0.5 + 0.01;
    const at::Tensor x = at::randint(-4, 5, {m, k}, g);
    const at::Tensor bias = at::randn({n}, g) * 50;
    for (const at::ScalarType type : {at::kBFloat16, at::kHalf, at::kFloat}) {
      for (const at::Tensor& b : {at::Tensor(), bias.to(type)}) {
        const at::Tensor expected = int8_weight_product_reference(x.to(type), weight, scales, b);
        for (const cpu::Form form : runnable_cpu_forms()) {
          const cpu::ScopedCpuForm forced(form);
          const at::Tensor got = int8_weight_product(x.to(type), weight, scales, b);
          EXPECT_EQ(got.scalar_type(), type);
          EXPECT_TRUE(at::equal(got, expected)) << cpu::form_name(form) << " " << type << " " << m << "x" << k
                                                << "x" << n << (b.defined() ? " with bias" : "");
        }
      }
    }
  }
}

// Random activations: the kernels sum in float in their own order, the reference in double, so
// results may differ by float rounding of the sum (bounded by the sum of absolute terms) and then by
// one BF16 step.
TEST(W8LinearTest, KernelsMatchReferenceOnRandomData) {
  for (const Shape& s : shapes()) {
    const std::int64_t k = s.x.back();
    const W8Layer layer = make_w8_layer(s.n, k, 5);
    at::Generator g = generator(23);
    const at::Tensor x = at::randn(s.x, g).to(at::kBFloat16);
    const at::Tensor bias = at::randn({s.n}, g).to(at::kBFloat16);
    const at::Tensor expected = w8_linear_reference(x, layer.packed, bias).to(at::kFloat);
    const at::Tensor magnitude =
        at::matmul(x.to(at::kFloat).abs(), layer.weight.to(at::kFloat).abs().t()) *
        layer.scales.to(at::kFloat);
    const at::Tensor tolerance = (expected.abs() + bias.to(at::kFloat).abs()) / 64 +
                                 magnitude * (static_cast<double>(k) / (1 << 22)) + 1e-6;
    for (const cpu::Form form : runnable_cpu_forms()) {
      const cpu::ScopedCpuForm forced(form);
      const at::Tensor got = w8_linear(x, layer.packed, bias).to(at::kFloat);
      EXPECT_TRUE(((got - expected).abs() <= tolerance).all().item<bool>())
          << cpu::form_name(form) << " " << describe(s) << " max difference "
          << (got - expected).abs().max().item<float>();
    }
  }
}

TEST(W8LinearTest, ModelSizedProjectionWithAndWithoutBias) {
  const W8Layer layer = make_w8_layer(3072, 2560, 9);
  at::Generator g = generator(3);
  const at::Tensor x = at::randn({2, 7, 2560}, g).to(at::kBFloat16);
  const at::Tensor bias = at::randn({3072}, g).to(at::kBFloat16);
  ASSERT_EQ(layer.packed.sizes(), (std::vector<std::int64_t>{3072, 1281}));
  const at::Tensor with_bias = w8_linear(x, layer.packed, bias);
  const at::Tensor without = w8_linear(x, layer.packed, std::nullopt);
  EXPECT_EQ(with_bias.sizes(), (std::vector<std::int64_t>{2, 7, 3072}));
  // The bias is a separate BF16 addition after the product.
  EXPECT_TRUE(at::equal(with_bias, (without.to(at::kFloat) + bias.to(at::kFloat)).to(at::kBFloat16)));
  // One-dimensional activations give one row.
  const at::Tensor row = w8_linear(x[0][0], layer.packed, std::nullopt);
  EXPECT_EQ(row.sizes(), (std::vector<std::int64_t>{3072}));
  EXPECT_TRUE(at::allclose(row.to(at::kFloat), without[0][0].to(at::kFloat), 1.0 / 64, 1e-2));
}

TEST(W8LinearTest, UnitWeightWithHalfScaleContributesHalfTheActivation) {
  const std::int64_t n = 3, k = 6;
  at::Tensor weight = at::zeros({n, k}, at::kChar);
  weight[1][4] = 1;
  const at::Tensor scales = at::full({n}, 0.5).to(at::kBFloat16);
  const at::Tensor packed = omb::test::pack_w8(weight, scales);
  const at::Tensor x = at::arange(1, 1 + 2 * k).reshape({2, k}).to(at::kBFloat16);
  for (const cpu::Form form : runnable_cpu_forms()) {
    const cpu::ScopedCpuForm forced(form);
    const at::Tensor out = w8_linear(x, packed, std::nullopt).to(at::kFloat);
    EXPECT_EQ(out[0][1].item<float>(), 2.5f) << cpu::form_name(form);  // 0.5 x x[0][4] = 0.5 x 5
    EXPECT_EQ(out[1][1].item<float>(), 5.5f) << cpu::form_name(form);  // 0.5 x x[1][4] = 0.5 x 11
    EXPECT_EQ(out.select(1, 0).abs().sum().item<float>(), 0.0f);
  }
}

TEST(W8LinearTest, ChecksRunInOrderWithTheirMessages) {
  const char* kActivations = "Ombrel2 W8 requires BF16 MPS activations";
  const char* kContainer = "Invalid Ombrel2 W8 container";
  const char* kShape = "Invalid Ombrel2 W8 matrix shape";
  const char* kBias = "Invalid Ombrel2 W8 bias";
  const at::Tensor packed = make_w8_layer(8, 16, 1).packed;  // N = 8, K = 16
  const at::Tensor x = at::ones({4, 16}, at::kBFloat16);
  const at::Tensor bias = at::zeros({8}, at::kBFloat16);
  struct Case {
    const char* name;
    at::Tensor x, packed;
    std::optional<at::Tensor> bias;
    const char* expected;
  };
  const Case cases[] = {
      {"fp16 activations", x.to(at::kHalf), packed, bias, kActivations},
      {"fp32 activations", x.to(at::kFloat), packed, bias, kActivations},
      {"zero-dimensional activations", at::ones({}, at::kBFloat16), packed, bias, kActivations},
      {"activations first, before a bad container", x.to(at::kHalf), packed.t(), bias, kActivations},
      {"transposed container", x, make_w8_layer(8, 16, 1).packed.t().contiguous().t(), bias, kContainer},
      {"fp32 container", x, packed.to(at::kFloat), bias, kContainer},
      {"three-dimensional container", x, packed.unsqueeze(0), bias, kContainer},
      {"one-dimensional container", x, packed.view({-1}), bias, kContainer},
      {"container before shape", at::ones({4, 15}, at::kBFloat16), packed.to(at::kFloat), bias, kContainer},
      {"odd K", at::ones({4, 15}, at::kBFloat16), omb::test::pack_w8(at::zeros({8, 14}, at::kChar),
                                                                   at::ones({8}, at::kBFloat16)), bias, kShape},
      {"odd K of 2561", at::ones({4, 2561}, at::kBFloat16), make_w8_layer(8, 2560, 1).packed, bias, kShape},
      {"scale row missing", x, packed.narrow(1, 0, 8).contiguous(), bias, kShape},
      {"K of another layer", at::ones({4, 18}, at::kBFloat16), packed, bias, kShape},
      {"no output rows", x, at::empty({0, 9}, at::kBFloat16), std::nullopt, kShape},
      {"empty K", at::ones({4, 0}, at::kBFloat16), at::empty({8, 1}, at::kBFloat16), std::nullopt, kShape},
      {"shape before bias", at::ones({4, 18}, at::kBFloat16), packed, at::zeros({8}), kShape},
      {"fp32 bias", x, packed, at::zeros({8}), kBias},
      {"bias of N + 1", x, packed, at::zeros({9}, at::kBFloat16), kBias},
      {"two-dimensional bias", x, packed, at::zeros({1, 8}, at::kBFloat16), kBias},
      {"undefined bias", x, packed, at::Tensor(), kBias},
  };
  for (const Case& c : cases) {
    for (const cpu::Form form : runnable_cpu_forms()) {
      const cpu::ScopedCpuForm forced(form);
      const std::string failure = failure_of([&] { w8_linear(c.x, c.packed, c.bias); });
      EXPECT_THAT(failure, HasSubstr(c.expected)) << c.name << " " << cpu::form_name(form);
    }
  }
  // The accepted forms of the same arguments: a strided bias and non-contiguous activations.
  const at::Tensor strided_bias = at::zeros({16}, at::kBFloat16).slice(0, 0, 16, 2);
  const at::Tensor strided_x = at::ones({16, 4}, at::kBFloat16).t();
  EXPECT_EQ(failure_of([&] { w8_linear(strided_x, packed, strided_bias); }), "");
  // Rows of zero length give an empty result.
  EXPECT_EQ(w8_linear(at::ones({0, 16}, at::kBFloat16), packed, bias).sizes(),
            (std::vector<std::int64_t>{0, 8}));
}

TEST(W8LinearTest, OperatorIsRegisteredAndCallableFromGraphs) {
  const auto schema = c10::Dispatcher::singleton().findSchema({"qdnx_demo::w8linear", ""});
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(c10::toString(schema->schema()),
            "qdnx_demo::w8linear(Tensor input, Tensor packed, Tensor? bias) -> Tensor");

  const W8Layer layer = make_w8_layer(24, 40, 2);
  const at::Tensor bias = at::linspace(-1, 1, 24).to(at::kBFloat16);
  const at::Tensor x = at::randn({3, 40}, generator(4)).to(at::kBFloat16);
  for (bool with_bias : {true, false}) {
    std::vector<omb::test::NamedTensor> parameters = {{"packed", layer.packed}};
    if (with_bias) parameters.push_back({"bias", bias});
    torch::jit::Module module = omb::test::make_module(
        "W8", omb::test::w8_forward_source(with_bias), parameters, /*placeholders=*/false);
    const at::Tensor got = module.forward({x}).toTensor();
    EXPECT_TRUE(at::equal(got, w8_linear(x, layer.packed, with_bias ? std::optional<at::Tensor>(bias)
                                                                       : std::nullopt)));
  }
  // A check failing inside a graph reaches the caller through the interpreter's report.
  torch::jit::Module module = omb::test::make_module(
      "W8", omb::test::w8_forward_source(false), {{"packed", layer.packed}}, false);
  EXPECT_THAT(failure_of([&] { module.forward({x.to(at::kHalf)}); }),
              HasSubstr("Ombrel2 W8 requires BF16 MPS activations"));
}

}  // namespace
}  // namespace omb::torch_backend
