// Metal local attention: the checks and their messages, exact results where the numbers allow them
// (zero queries average the window; one-hot values count each plane's keys), random inputs against
// float64 and against the plain reference bit for bit, the dispatch as encoded, and the pipeline's
// build failures (each in a process of its own: the pipeline is built once per process).
#include "native/braxen/flash/metal_attention.h"

#include "native/common/float16.h"
#include "native/braxen/flash/local_attention_forms.h"
#include "native/braxen/flash/local_attention_kernel.h"
#include "native/platform/metal.h"
#include "native/platform/mps.h"
#include "tests/braxen/numerics.h"
#include "tests/support/failure.h"

#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace bx {
namespace {

namespace la = detail::local_attention;
namespace metal = omb::platform::metal;
using omb::test::failure_of;

at::Tensor random_bf16(at::IntArrayRef sizes, std::uint64_t seed, double scale = 1.0) {
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  return (at::randn(sizes, generator) * scale).to(at::kBFloat16);
}

int window_span(int position, int r, int extent) {
  return std::min(extent, position + r) - std::max(0, position - r);
}

int radius(int plane, bool condition) { return condition || plane < 2 ? 24 : 12; }

std::string bits_differ(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor x = a.contiguous(), y = b.contiguous();
  if (x.sizes() != y.sizes()) return "sizes differ";
  if (std::memcmp(x.data_ptr(), y.data_ptr(), x.nbytes()) == 0) return "";
  const at::Tensor diff = (x.to(at::kFloat) - y.to(at::kFloat)).abs();
  return "max difference " + std::to_string(diff.max().item<float>());
}

TEST(MetalLocalAttentionTest, RefusesWhatItCannotRun) {
  const at::Tensor q = random_bf16({1, 8, 20, 64}, 1);
  const at::Tensor k = random_bf16({1, 2, 40, 64}, 2);
  const std::string tensors = "unsupported Metal Flash attention tensors";
  const std::string geometry = "invalid Flash attention geometry";
  const struct {
    const char* what;
    at::Tensor q, k, v;
    int h, w;
    std::string message;
  } cases[] = {
      {"five planes", q, random_bf16({1, 2, 100, 64}, 3), random_bf16({1, 2, 100, 64}, 3), 4, 5, geometry},
      {"2hw + 1 keys", q, random_bf16({1, 2, 41, 64}, 3), random_bf16({1, 2, 41, 64}, 3), 4, 5, geometry},
      {"q tokens not h*w", q, k, k, 4, 4, geometry},
      {"8 query heads, 3 key heads", q, random_bf16({1, 3, 40, 64}, 4), random_bf16({1, 3, 40, 64}, 4), 4, 5,
       tensors},
      {"no key heads", q, random_bf16({1, 0, 40, 64}, 4), random_bf16({1, 0, 40, 64}, 4), 4, 5, tensors},
      {"h of 0", q, k, k, 0, 5, tensors},
      {"v sizes", q, k, random_bf16({1, 2, 20, 64}, 5), 4, 5, tensors},
      {"head size 32", random_bf16({1, 8, 20, 32}, 6), random_bf16({1, 2, 40, 32}, 6),
       random_bf16({1, 2, 40, 32}, 6), 4, 5, tensors},
      {"batch", q, random_bf16({2, 2, 40, 64}, 7), random_bf16({2, 2, 40, 64}, 7), 4, 5, tensors},
      {"three dimensions", q.squeeze(0), k, k, 4, 5, tensors},
      {"float q", q.to(at::kFloat), k, k, 4, 5, tensors},
      {"half v", q, k, k.to(at::kHalf), 4, 5, tensors},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { metal_local_attention(c.q, c.k, c.v, c.h, c.w, false); }), c.message) << c.what;
  EXPECT_EQ(metal_local_attention(q, k, k, 4, 5, false).sizes(), q.sizes());
}

// q = 0: every key of a query's window weighs 1, so the output is the mean of the window's values.
// Small integer values keep every sum exact; one-hot values per plane count each plane's keys.
using test::WindowCase;

class ExactWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ExactWindowTest, ZeroQueriesAverageTheirWindow) {
  const auto [h, w, planes, condition] = GetParam();
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  const at::Tensor q = at::zeros({1, 2, tokens, 64}, at::kBFloat16);
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(11);
  // Channels 0..3 one-hot on the plane; the others small integers.
  at::Tensor v = at::randint(-8, 9, {1, 1, planes * tokens, 64}, generator, at::kFloat);
  for (int p = 0; p < 4; ++p) {
    at::Tensor channel = v.select(3, p);
    channel.fill_(0);
    if (p < planes) channel.narrow(2, p * tokens, tokens).fill_(1);
  }
  v = v.to(at::kBFloat16);
  const at::Tensor k = random_bf16({1, 1, planes * tokens, 64}, 12);
  const at::Tensor y = metal_local_attention(q, k, v, h, w, condition).to(at::kFloat).contiguous();

  // Window sums from per-plane integral images.
  const at::Tensor vd = v.to(at::kDouble).view({planes, h, w, 64});
  const at::Tensor integral =
      at::constant_pad_nd(vd.cumsum(1).cumsum(2), {0, 0, 1, 0, 1, 0}).contiguous();  // [P, h+1, w+1, 64]
  const auto s = integral.accessor<double, 4>();
  const float* out = y.data_ptr<float>();
  for (int qr = 0; qr < h; ++qr)
    for (int qc = 0; qc < w; ++qc) {
      std::vector<double> sum(64, 0.0);
      int count = 0;
      int per_plane[4] = {};
      for (int p = 0; p < planes; ++p) {
        const int r = radius(p, condition);
        const int r0 = std::max(0, qr - r), r1 = std::min(h, qr + r);
        const int c0 = std::max(0, qc - r), c1 = std::min(w, qc + r);
        per_plane[p] = (r1 - r0) * (c1 - c0);
        count += per_plane[p];
        for (int d = 0; d < 64; ++d) sum[d] += s[p][r1][c1][d] - s[p][r0][c1][d] - s[p][r1][c0][d] + s[p][r0][c0][d];
      }
      for (int head = 0; head < 2; ++head) {
        const float* o = out + (head * tokens + qr * w + qc) * 64;
        for (int d = 0; d < 64; ++d) {
          const float expected = detail::bf16_widen(
              detail::bf16_from_float(static_cast<float>(sum[d]) / static_cast<float>(count)));
          ASSERT_EQ(o[d], expected) << "query " << qr << "," << qc << " channel " << d;
        }
        for (int p = 0; p < planes; ++p)
          ASSERT_EQ(o[p], detail::bf16_widen(detail::bf16_from_float(static_cast<float>(per_plane[p]) / count)))
              << "plane " << p << " of query " << qr << "," << qc;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ExactWindowTest,
    ::testing::Values(WindowCase{5, 9, 1, false},     // one block row, two block columns, partial
                      WindowCase{30, 61, 4, false},   // radii 24, 24, 12, 12 clipped at the edges
                      WindowCase{30, 61, 4, true},    // radius 24 everywhere
                      WindowCase{26, 17, 3, false},
                      WindowCase{7, 10, 2, false}),
    [](const auto& info) { return test::window_case_name(info.param); });   // 70-key union: two tiles and 6 keys of a third

TEST(MetalLocalAttentionTest, MatchesFloat64Softmax) {
  const int h = 13, w = 21, planes = 3;
  const std::int64_t tokens = h * w;
  const at::Tensor q = random_bf16({2, 4, tokens, 64}, 21);
  const at::Tensor k = random_bf16({2, 2, planes * tokens, 64}, 22);
  const at::Tensor v = random_bf16({2, 2, planes * tokens, 64}, 23);
  const at::Tensor y = metal_local_attention(q, k, v, h, w, false).to(at::kDouble);

  const at::Tensor qd = q.to(at::kDouble), kd = k.to(at::kDouble), vd = v.to(at::kDouble);
  double worst = 0;
  for (int b = 0; b < 2; ++b)
    for (int head = 0; head < 4; ++head) {
      const at::Tensor scores = at::matmul(qd[b][head], kd[b][head / 2].t()) * 0.125;  // [tokens, keys]
      at::Tensor mask = at::zeros({tokens, planes * tokens}, at::kBool);
      auto m = mask.accessor<bool, 2>();
      for (int qr = 0; qr < h; ++qr)
        for (int qc = 0; qc < w; ++qc)
          for (int p = 0; p < planes; ++p) {
            const int r = radius(p, false);
            for (int kr = std::max(0, qr - r); kr < std::min(h, qr + r); ++kr)
              for (int kc = std::max(0, qc - r); kc < std::min(w, qc + r); ++kc)
                m[qr * w + qc][p * tokens + kr * w + kc] = true;
          }
      const at::Tensor expected =
          at::matmul(at::softmax(scores.masked_fill(mask.logical_not(), -INFINITY), -1), vd[b][head / 2]);
      worst = std::max(worst, (y[b][head] - expected).abs().max().item<double>());
      EXPECT_TRUE(at::allclose(y[b][head], expected, /*rtol=*/1e-2, /*atol=*/4e-3)) << "batch " << b << " head " << head;
    }
  EXPECT_GT(worst, 0.0);
}

// The optimised paths skip what lies outside a query's window; with finite inputs every bit still
// equals the plain reference, whatever the shape.
TEST(MetalLocalAttentionTest, EveryPathMatchesThePlainReferenceBitForBit) {
  const struct {
    int b, hq, hkv, h, w, planes;
    bool condition;
    double q_scale;
  } cases[] = {
      {1, 2, 1, 5, 9, 1, false, 1.0},    // partial block in both directions
      {1, 2, 1, 17, 30, 4, false, 3.0},  // scores large enough to move the running maximum
      {1, 3, 3, 33, 8, 2, true, 1.0},
      {1, 1, 1, 36, 44, 4, false, 0.5},  // windows clipped on every side, radius 12 interior
  };
  for (const auto& c : cases) {
    const std::int64_t tokens = c.h * c.w;
    const at::Tensor q = random_bf16({c.b, c.hq, tokens, 64}, 31, c.q_scale);
    const at::Tensor k = random_bf16({c.b, c.hkv, c.planes * tokens, 64}, 32);
    const at::Tensor v = random_bf16({c.b, c.hkv, c.planes * tokens, 64}, 33);
    const at::Tensor expected = la::reference(q, k, v, c.h, c.w, c.condition);
    const std::string shape = std::to_string(c.h) + "x" + std::to_string(c.w);
    EXPECT_EQ(bits_differ(metal_local_attention(q, k, v, c.h, c.w, c.condition), expected), "") << shape;
    EXPECT_EQ(bits_differ(la::run(q, k, v, c.h, c.w, c.condition, la::Kernel::portable), expected), "") << shape;
    for (const la::Kernel kernel : {la::Kernel::avx2, la::Kernel::avx512}) {
      if (!la::available(kernel)) continue;  // not on this processor
      EXPECT_EQ(bits_differ(la::run(q, k, v, c.h, c.w, c.condition, kernel), expected), "") << (kernel == la::Kernel::avx2 ? "avx2 " : "avx512 ") << shape;
    }
  }
}

// Values beyond half's range become infinite when staged. A query whose window holds one gets an
// infinite output; one whose threadgroup's tile holds it outside the query's own window gets NaN
// (zero times infinity in the tile's product), also when the query's row, or the query itself, has
// no key of that tile in its window. Every path must give the reference's bits.
TEST(MetalLocalAttentionTest, ValuesBeyondHalfRangeGiveTheSameBitsOnEveryPath) {
  const int h = 17, w = 70;  // wide enough for queries that no radius-24 window reaches
  const std::int64_t tokens = h * w;
  const struct {
    int planes;
    bool condition;
    int plane, row, col;
    float value;
  } cases[] = {
      {3, false, 2, 0, 0, 70000.0f},     // corner of a radius-12 plane
      {3, false, 0, 1, 20, 65520.0f},    // the smallest BF16 past half's range (65536)
      {3, false, 2, 9, 69, -1e30f},      // right edge, minus infinity
      {4, true, 3, 16, 14, 65520.0f},    // bottom row, radius 24 everywhere
      {1, false, 0, 4, 3, std::nanf("")},
  };
  for (const auto& c : cases) {
    const at::Tensor q = random_bf16({1, 2, tokens, 64}, 61);
    const at::Tensor k = random_bf16({1, 1, c.planes * tokens, 64}, 62);
    at::Tensor v = random_bf16({1, 1, c.planes * tokens, 64}, 63);
    v[0][0][c.plane * tokens + c.row * w + c.col][3] = c.value;
    v[0][0][5][7] = 1e-6;  // a half subnormal stays exact
    const at::Tensor expected = la::reference(q, k, v, h, w, c.condition);
    const std::string where = "plane " + std::to_string(c.plane) + " at " + std::to_string(c.row) + "," +
                              std::to_string(c.col);
    // The case reaches queries of every kind: NaN and finite ones, and infinite ones for an infinity.
    const at::Tensor channel = expected.to(at::kFloat).select(3, 3);
    EXPECT_TRUE(channel.isnan().any().item<bool>()) << where;
    EXPECT_TRUE(channel.isfinite().any().item<bool>()) << where;
    if (!std::isnan(c.value)) EXPECT_TRUE(channel.isinf().any().item<bool>()) << where;
    EXPECT_EQ(bits_differ(metal_local_attention(q, k, v, h, w, c.condition), expected), "") << where;
    EXPECT_EQ(bits_differ(la::run(q, k, v, h, w, c.condition, la::Kernel::portable), expected), "") << where;
    for (const la::Kernel kernel : {la::Kernel::avx2, la::Kernel::avx512}) {
      if (!la::available(kernel)) continue;  // not on this processor
      EXPECT_EQ(bits_differ(la::run(q, k, v, h, w, c.condition, kernel), expected), "") << (kernel == la::Kernel::avx2 ? "avx2 " : "avx512 ") << where;
    }
  }
}

TEST(MetalLocalAttentionTest, ViewsGiveTheSameResultAsContiguousTensors) {
  const int h = 9, w = 10;
  const at::Tensor base = random_bf16({2, 3, 2 * h * w, 64}, 41);
  const at::Tensor k = base.narrow(0, 1, 1);  // contiguous, bound at its storage offset
  const at::Tensor v = random_bf16({1, 64, 2 * h * w, 3}, 42).permute({0, 3, 2, 1});  // strided
  const at::Tensor q = random_bf16({1, 6, h * w, 64}, 43).transpose(1, 2).contiguous().transpose(1, 2);
  ASSERT_FALSE(v.is_contiguous());
  ASSERT_TRUE(k.is_contiguous());
  metal::set_recording_for_testing(true);
  const at::Tensor y = metal_local_attention(q, k, v, h, w, true);
  const auto records = metal::recorded_dispatches_for_testing();
  metal::set_recording_for_testing(false);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].buffers.at(1).first.contents, base.data_ptr());
  EXPECT_EQ(records[0].buffers.at(1).second, static_cast<std::uint64_t>(k.storage_offset()) * 2);
  EXPECT_EQ(bits_differ(y, metal_local_attention(q.contiguous(), k.clone(), v.contiguous(), h, w, true)), "");
}

TEST(MetalLocalAttentionTest, EncodesOneDispatchPerCall) {
  const int h = 5, w = 9;
  const at::Tensor q = random_bf16({2, 4, h * w, 64}, 51);
  const at::Tensor k = random_bf16({2, 2, 3 * h * w, 64}, 52);
  metal_local_attention(q, k, k, h, w, false);  // builds the pipeline
  metal::set_recording_for_testing(true);
  const at::Tensor y = metal_local_attention(q, k, k, h, w, true);
  const auto records = metal::recorded_dispatches_for_testing();
  metal::set_recording_for_testing(false);
  ASSERT_EQ(records.size(), 1u);
  const metal::DispatchRecord& r = records[0];
  EXPECT_EQ(r.function_name, "local_attention_block32");
  EXPECT_EQ(r.macros, (metal::Macros{{"BX_REGISTER_SCALE", "true"}, {"BX_SIMD_GROUPS", "8"}}));
  EXPECT_EQ(r.threadgroups_per_grid, (metal::Size{2, 4, 2}));  // 1 x 2 blocks, 4 heads, 2 items
  EXPECT_EQ(r.threads_per_threadgroup, (metal::Size{256, 1, 1}));
  EXPECT_EQ(r.buffers.at(0).first.contents, q.data_ptr());
  EXPECT_EQ(r.buffers.at(1).first.contents, k.data_ptr());
  EXPECT_EQ(r.buffers.at(2).first.contents, k.data_ptr());
  EXPECT_EQ(r.buffers.at(3).first.contents, y.data_ptr());
  la::Geometry g;
  ASSERT_EQ(r.bytes.at(4).size(), sizeof g);
  std::memcpy(&g, r.bytes.at(4).data(), sizeof g);
  EXPECT_EQ(std::vector<std::uint32_t>({g.h, g.w, g.planes, g.query_heads, g.kv_heads, g.condition}),
            std::vector<std::uint32_t>({5, 9, 3, 4, 2, 1}));
  EXPECT_EQ(r.barriers_after, 0);
}

// ---- the pipeline, built once per process --------------------------------------------------------

class MetalLocalAttentionPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  static std::string attempt() {
    const at::Tensor q = random_bf16({1, 1, 16, 64}, 61);
    return failure_of([&] { metal_local_attention(q, q, q, 4, 4, false); });
  }
};

TEST_F(MetalLocalAttentionPipelineTest, CompilerErrorsAreReported) {
  EXPECT_EXIT(
      {
        metal::register_kernel(metal::KernelDefinition{
            "local_attention_block32", {}, false, [](const metal::Macros&) -> metal::KernelInstance {
              throw metal::CompileError("use of undeclared identifier 'simdgroup_half8x8'");
            }});
        const std::string message = attempt();
        std::exit(message ==
                          "Metal Flash attention compilation failed: program_source:3:8: error: use of "
                          "undeclared identifier 'simdgroup_half8x8'"
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MetalLocalAttentionPipelineTest, PipelineFailuresAreReportedAndRetried) {
  EXPECT_EXIT(
      {
        bool ok = true;
        metal::set_pipeline_failure_for_testing("Compiler encountered an internal error");
        ok &= attempt() == "Metal Flash attention pipeline failed: Compiler encountered an internal error";
        metal::set_pipeline_failure_for_testing("");
        metal::set_pipeline_properties_for_testing(metal::PipelineProperties{16, 1024, 32768});
        ok &= attempt() == "Metal Flash attention pipeline failed: unexpected SIMD width";
        metal::set_pipeline_properties_for_testing(metal::PipelineProperties{32, 128, 32768});
        ok &= attempt() == "Metal Flash attention pipeline failed: unexpected SIMD width";
        metal::set_pipeline_properties_for_testing(std::nullopt);
        ok &= attempt().empty();
        // Built once: later overrides change nothing.
        metal::set_pipeline_properties_for_testing(metal::PipelineProperties{16, 128, 32768});
        ok &= attempt().empty();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- roundings and the exponential --------------------------------------------------------------

TEST(KernelNumbersTest, HalfAndBFloat16RoundingsWrittenOut) {
  using detail::bf16_from_float;
  using detail::float_from_bits;
  using detail::half_from_float;
  const struct {
    float value;
    std::uint16_t half;
  } halves[] = {
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},
      {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},                           // ties to even past the largest half
      {-1e9f, 0xFC00},
      {1.0f + 1.0f / 2048, 0x3C00},                 // tie, to even
      {1.0f + 3.0f / 2048, 0x3C02},                 // tie, to even (up)
      {6.103515625e-05f, 0x0400},                   // smallest normal
      {5.9604644775390625e-08f, 0x0001},            // smallest subnormal
      {2.98023223876953125e-08f, 0x0000},           // half of it: tie to even zero
      {2.98023259404089e-08f, 0x0001},              // just above the tie
      {8.940696716308594e-08f, 0x0002},             // 1.5 subnormal units: tie to even (2)
      {-0.0f, 0x8000},
      {float_from_bits(0x7FC00001u), 0x7E00},       // NaN stays NaN
      {float_from_bits(0xFF800001u), 0xFE00},
      {INFINITY, 0x7C00},
  };
  for (const auto& c : halves) EXPECT_EQ(half_from_float(c.value), c.half) << c.value;
  // Agreement with libtorch's conversion on a spread of finite floats.
  for (std::uint64_t u = 0; u < 0x7F800000u; u += 40961) {
    const float f = float_from_bits(static_cast<std::uint32_t>(u));
    ASSERT_EQ(half_from_float(f), c10::Half(f).x) << std::hex << u;
    ASSERT_EQ(half_from_float(-f), c10::Half(-f).x) << std::hex << u;
    ASSERT_EQ(detail::float_from_half(half_from_float(f)), static_cast<float>(c10::Half(f))) << std::hex << u;
  }
  EXPECT_EQ(bf16_from_float(float_from_bits(0x3F808000u)), 0x3F80);  // tie, to even
  EXPECT_EQ(bf16_from_float(float_from_bits(0x3F818000u)), 0x3F82);
  EXPECT_EQ(bf16_from_float(float_from_bits(0x7F7FFFFFu)), 0x7F80);  // rounds to infinity
  EXPECT_EQ(bf16_from_float(float_from_bits(0x7F800001u)), 0x7FC0);  // a NaN the addition would make infinite
  EXPECT_EQ(bf16_from_float(float_from_bits(0xFFFFFFFFu)), 0x7FC0);  // ... or carry past the sign
}

// The AVX2 staging of a key tile gives every one of the 65536 BF16 patterns the value the portable
// table gives it (bit for bit, NaNs included), keys channel-major and values key by key, and reports
// a tile whose values (not keys) hold one that is not finite as half.
TEST(KernelNumbersTest, TileStagingGivesEveryBFloat16PatternItsHalfValue) {
  if (!la::available(la::Kernel::avx2)) GTEST_SKIP() << "the processor does not run the AVX2 form";
  std::vector<std::uint16_t> patterns(65536);
  for (std::uint32_t i = 0; i < 65536; ++i) patterns[i] = static_cast<std::uint16_t>(i * 40503u);  // a mixed order
  const std::vector<std::uint16_t> zeros(la::kHeadDim, 0);
  auto scratch = std::make_unique<la::forms::Scratch>();
  la::forms::Scratch& s = *scratch;
  const auto staged = [](std::uint16_t bits) { return detail::float_bits(detail::round_to_half(detail::bf16_widen(bits))); };
  constexpr int kTileValues = la::kTileKeys * la::kHeadDim;
  for (int tile = 0; tile < 65536 / kTileValues; ++tile) {
    const std::uint16_t* keys[la::kTileKeys];
    const std::uint16_t* values[la::kTileKeys];
    // Keys and values a tile apart, in opposite order: no value row is its key row.
    for (int j = 0; j < la::kTileKeys; ++j) {
      keys[j] = patterns.data() + tile * kTileValues + j * la::kHeadDim;
      values[j] = patterns.data() + (65536 / kTileValues - 1 - tile) * kTileValues + j * la::kHeadDim;
    }
    bool any_special = false;
    for (int j = 0; j < la::kTileKeys; ++j)
      for (int ch = 0; ch < la::kHeadDim; ++ch) any_special |= (staged(values[j][ch]) & 0x7F800000u) == 0x7F800000u;
    ASSERT_EQ(la::forms::stage_tile_avx2(s, keys, values), any_special) << "tile " << tile;
    for (int j = 0; j < la::kTileKeys; ++j) {
      for (int ch = 0; ch < la::kHeadDim; ++ch) {
        ASSERT_EQ(detail::float_bits(s.kt[ch][j]), staged(keys[j][ch])) << std::hex << keys[j][ch];
        ASSERT_EQ(detail::float_bits(s.v[j][ch]), staged(values[j][ch])) << std::hex << values[j][ch];
      }
    }
    // Keys alone never make a tile dense.
    const std::uint16_t* finite[la::kTileKeys];
    for (int j = 0; j < la::kTileKeys; ++j) finite[j] = zeros.data();
    ASSERT_FALSE(la::forms::stage_tile_avx2(s, keys, finite)) << "tile " << tile;
  }
}

TEST(KernelNumbersTest, Exponential) {
  EXPECT_EQ(la::exp(0.0f), 1.0f);
  EXPECT_EQ(la::exp(-0.0f), 1.0f);
  EXPECT_EQ(la::exp(-1e30f), 0.0f);
  EXPECT_EQ(la::exp(-INFINITY), 0.0f);
  EXPECT_EQ(la::exp(INFINITY), INFINITY);
  EXPECT_TRUE(std::isnan(la::exp(NAN)));
  for (float x = -87.0f; x < 88.5f; x += 0.01234f) {
    const double expected = std::exp(static_cast<double>(x));
    ASSERT_NEAR(la::exp(x) / expected, 1.0, 4e-7) << x;
  }
}

}  // namespace
}  // namespace bx
