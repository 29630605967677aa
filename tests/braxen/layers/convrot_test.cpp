// The INT8 ConvRot TensorOps kernels: the rotation and quantisation against exact inputs, the W8A8
// product bit for bit against a plain int32 loop with the epilogue written out, both CPU forms of
// the tile, the argument checks, the dispatches, and each availability setting in its own process.
#include "native/braxen/layers/convrot.h"

#include "native/braxen/layers/convrot_kernels.h"
#include "native/braxen/flash/flash_tensorops.h"
#include "native/braxen/flash/flash_tensorops_kernel.h"
#include "native/common/float16.h"
#include "native/braxen/layers/hadamard.h"
#include "native/braxen/flash/local_attention_kernel.h"
#include "native/braxen/flash/metal_attention.h"
#include "native/platform/metal.h"
#include "native/platform/mps.h"
#include "native/platform/process_info.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/braxen/numerics.h"
#include "tests/support/cpu_forms.h"
#include "tests/support/failure.h"

namespace bx {
namespace {

namespace cpu = omb::platform::cpu;
namespace metal = omb::platform::metal;
namespace mps = omb::platform::mps;
using omb::test::failure_of;

// The tests compare the whole message, and a refusal gives this one text whatever the reason, so
// the tables below carry a label to tell which case failed.
const char* const kActivationMessage = "Unsupported Braxen ConvRot TensorOps activation";
const char* const kWeightMessage = "Unsupported Braxen ConvRot TensorOps weight";

// Row count the buffers are padded to: whole 32-row tiles up to 64 rows, whole 128-row tiles
// above. 33 gives 64, 65 gives 128, 400 gives 512 and 1200 gives 1280.
std::int64_t padded_rows(std::int64_t m) { return m <= 64 ? (m + 31) / 32 * 32 : (m + 127) / 128 * 128; }

// The upper bound of randint is exclusive, so this draws the whole int8 range, -128 to 127. The
// same seed gives the same tensor again.
at::Tensor random_int8(std::vector<std::int64_t> shape, std::uint64_t seed) {
  auto g = test::generator(seed);
  return at::randint(-128, 128, shape, g, at::TensorOptions().dtype(at::kChar));
}

// The scale is applied before the cast, so a larger spread such as 50.0 is rounded to BF16
// together with the draw and not in a second BF16 step.
at::Tensor random_bf16(std::vector<std::int64_t> shape, std::uint64_t seed, double scale = 1.0) {
  auto g = test::generator(seed);
  return (at::randn(shape, g) * scale).to(at::kBFloat16);
}

// The epilogue as the kernels define it, one step a line.
std::uint16_t expected_output(std::int64_t acc, float a_scale, float w_scale, std::uint16_t bias, bool gelu) {
  // The first rounding of the chain: above 2^24 an int32 sum may not fit a float, for example
  // 16777217 becomes 16777216. Every later step must follow in the same order for the bits to
  // agree.
  float v = static_cast<float>(acc);
  v = v * a_scale;
  v = v * w_scale;
  // The scaled sum is cut to BF16 before the bias is added, so 234.88 enters the addition as 235.
  // Adding the bias to the unrounded float would change the last bit of some outputs.
  v = detail::bf16_widen(detail::bf16_from_float(v));
  v = v + detail::bf16_widen(bias);
  if (gelu) {
    // GELU takes the biased sum rounded to BF16 once more, and its result is rounded again on
    // return.
    const float x = detail::bf16_widen(detail::bf16_from_float(v));
    const float cube = x * x * x;
    float inner = x + 0.044715f * cube;
    inner = 0.7978845608028654f * inner;
    // Past the clamp tanh is 1 or -1 to float precision, so a large positive x comes out as x and
    // a large negative one as zero.
    inner = std::min(10.0f, std::max(-10.0f, inner));
    const float half_x = 0.5f * x;
    // The factor half_x also carries NaN through: the std::max above turns a NaN inner into -10,
    // but NaN times anything stays NaN.
    v = half_x * (1.0f + std::tanh(inner));
  }
  return detail::bf16_from_float(v);
}

// out[i, j] for int8 codes and weights: exact int32 sums (float64 products of int8 values are exact
// at these sizes), then the epilogue.
at::Tensor expected_projection(const ConvRotRows& rows, const at::Tensor& w, const at::Tensor& w_scales,
                               const at::Tensor& bias, bool gelu) {
  const std::int64_t m = rows.rows, n = w.size(0);
  // The code tensor holds padded rows, so only the first m take part. The int64 copy is made
  // contiguous because the loop below indexes it as a flat row-major array.
  const at::Tensor acc =
      at::matmul(rows.codes.narrow(0, 0, m).to(at::kDouble), w.to(at::kDouble).t()).to(at::kLong).contiguous();
  at::Tensor out = at::empty({m, n}, at::kBFloat16);
  const auto* a = acc.data_ptr<std::int64_t>();
  const auto* as = rows.scales.data_ptr<float>();
  const auto* ws = w_scales.data_ptr<float>();
  // BF16 values are handled as their raw 16-bit patterns, the form in which expected_output takes
  // the bias and returns its result.
  const auto* b = static_cast<const std::uint16_t*>(bias.data_ptr());
  auto* o = static_cast<std::uint16_t*>(out.data_ptr());
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) o[i * n + j] = expected_output(a[i * n + j], as[i], ws[j], b[j], gelu);
  }
  return out;
}

bool same_bits(const at::Tensor& a, const at::Tensor& b) {
  return a.sizes() == b.sizes() && a.scalar_type() == b.scalar_type() &&
         std::memcmp(a.contiguous().data_ptr(), b.contiguous().data_ptr(), a.numel() * a.element_size()) == 0;
}

// Hand-made rows: codes over the whole int8 range (-128 included), row scales of either sign.
ConvRotRows random_rows(std::int64_t m, std::int64_t k, std::uint64_t seed) {
  auto g = test::generator(seed + 1);
  // The padding rows get random codes and scales too, not the zeros and ones that
  // prepare_convrot_int8 writes, so a product that let them into the output would not match.
  // Scales here lie between 0.001 and 0.021.
  ConvRotRows rows{random_int8({padded_rows(m), k}, seed), at::rand({padded_rows(m)}, g) * 0.02 + 1e-3, m};
  // Puts the one code the quantiser never emits into every set of rows, whatever the seed drew.
  rows.codes[0][0] = -128;
  return rows;
}

// The weight side of one product: N x K codes, with one float scale and one BF16 bias for each of
// the N output columns.
struct Layer {
  at::Tensor w, w_scales, bias;
};

// Each part has its own seed offset, and the column scales run from -0.002 to 0.008, so both signs
// occur.
Layer random_layer(std::int64_t n, std::int64_t k, std::uint64_t seed) {
  auto g = test::generator(seed + 2);
  Layer layer{random_int8({n, k}, seed), at::rand({n}, g) * 0.01 - 0.002, random_bf16({n}, seed + 3)};
  // The far corner of the weight is set to -128, so the last row and column hold the extreme value
  // as well.
  layer.w[n - 1][k - 1] = -128;
  return layer;
}

// ---- the W8A8 product ---------------------------------------------------------------------------

TEST(ConvRotProjectionTest, MatchesTheInt32LoopAndEpilogueBitForBit) {
  // The thread count is a process-wide ATen setting and is not put back, so it also holds for
  // tests that run later in the same process.
  at::set_num_threads(2);
  // The counts lie on both sides of the padding steps: 32 and 33, 64 and 65, where tiles change
  // from 32 to 128 rows, then 400 and 1200 for several large tiles.
  for (const std::int64_t m : {1, 32, 33, 64, 65, 400, 1200}) {
    for (const std::int64_t n : {128, 384}) {
      for (const std::int64_t k : {512, 1536}) {
        const ConvRotRows rows = random_rows(m, k, 100 + m + n + k);
        const Layer layer = random_layer(n, k, 200 + m + n + k);
        for (const bool gelu : {false, true}) {
          SCOPED_TRACE("M " + std::to_string(m) + " N " + std::to_string(n) + " K " + std::to_string(k) +
                       (gelu ? " gelu" : ""));
          const at::Tensor out = project_int8(rows, layer.w, layer.w_scales, layer.bias, gelu);
          // The result has the real m rows, not the padded count. This must hold before the
          // comparison, which indexes by m.
          ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{m, n}));
          EXPECT_TRUE(same_bits(out, expected_projection(rows, layer.w, layer.w_scales, layer.bias, gelu)));
        }
      }
    }
  }
}

// Sums near the int32 extremes of the widest activation, and GELU's clamp on both sides.
TEST(ConvRotProjectionTest, ExtremeSumsAndSaturatedGelu) {
  const std::int64_t m = 3, n = 128, k = 14336;
  ConvRotRows rows{at::full({32, k}, -128, at::kChar), at::full({32}, 1.0f), m};
  // Row 0 keeps -128, row 1 is 127 and row 2 is -127. The other 29 of the 32 padded rows are not
  // part of the output.
  rows.codes[1].fill_(127);
  rows.codes[2].fill_(-127);
  Layer layer{at::full({n, k}, -128, at::kChar), at::full({n}, 1e-6f), at::zeros({n}, at::kBFloat16)};
  // Half the columns are -128 and half 127, so each row gives a large sum of either sign. Row 0
  // gives 234881024 and -233046016, which scale to about 235 and -233, far beyond GELU's clamp on
  // both sides.
  layer.w.narrow(0, 64, 64).fill_(127);
  for (const bool gelu : {false, true}) {
    const at::Tensor out = project_int8(rows, layer.w, layer.w_scales, layer.bias, gelu);
    EXPECT_TRUE(same_bits(out, expected_projection(rows, layer.w, layer.w_scales, layer.bias, gelu)));
  }
  // 128 x 128 x 14336 = 234881024: exact in int32, not in float (rounded once, to 234881024).
  EXPECT_FLOAT_EQ(project_int8(rows, layer.w, layer.w_scales, layer.bias, false)[0][0].item<float>(),
                  detail::bf16_widen(detail::bf16_from_float(234881024.0f * 1e-6f)));
}

TEST(ConvRotProjectionTest, EveryTileFormGivesThePortableBits) {
  namespace k = detail::convrot;
  const std::vector<cpu::Form> forms = omb::test::runnable_cpu_forms();
  if (forms.size() < 2) GTEST_SKIP() << "this processor runs the portable form only";
  // Row counts around the vector forms' blocking: 6-row micro tiles, 128-row tiles, a last tile of a
  // few rows; tiles of 32 rows as the small projections dispatch them.
  for (const std::int64_t tile_rows : {128, 32}) {
    // With 131 rows, tiles of 128 leave a last tile of 3 rows at row 128, and tiles of 32 start at
    // 0, 32, 64, 96 and 128 with the same 3 rows left over.
    for (const std::int64_t m : {1, 5, 6, 7, 11, 33, 128, 131}) {
      const std::int64_t n = 256, depth = 1536;
      const ConvRotRows rows = random_rows(m, depth, 300 + m);
      const Layer layer = random_layer(n, depth, 400 + m);
      for (const bool gelu : {false, true}) {
        std::vector<at::Tensor> outs;
        for (const cpu::Form form : forms) {
          // The form is forced only for this iteration; the tiles must run while this object
          // lives.
          const cpu::ScopedCpuForm forced(form);
          // The fill of 7.0 shows up as a difference if one form leaves an element unwritten that
          // another form writes.
          at::Tensor out = at::full({m, n}, 7.0, at::kBFloat16);
          // The struct carries raw pointers only, so the tensors must outlive the tile calls. It
          // also carries the real row count: the output has just m rows, so the last tile has to
          // stop there although it is called with the full tile_rows.
          k::GemmArguments g{rows.codes.data_ptr<std::int8_t>(), layer.w.data_ptr<std::int8_t>(),
                             static_cast<std::uint16_t*>(out.data_ptr()), rows.scales.data_ptr<float>(),
                             layer.w_scales.data_ptr<float>(), static_cast<const std::uint16_t*>(layer.bias.data_ptr()),
                             static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n),
                             static_cast<std::uint32_t>(depth), gelu};
          for (std::int64_t r = 0; r < m; r += tile_rows) {
            for (std::int64_t c = 0; c < n; c += 128) k::gemm_tile(g, r, tile_rows, c);
          }
          outs.push_back(out);
        }
        // The first form in the list is the yardstick; the others are compared with it and not
        // with expected_projection.
        for (std::size_t f = 1; f < forms.size(); ++f) {
          EXPECT_TRUE(same_bits(outs[0], outs[f]))
              << cpu::form_name(forms[f]) << " M " << m << " tiles of " << tile_rows << (gelu ? " gelu" : "");
        }
      }
    }
  }
}

TEST(ConvRotProjectionTest, DispatchesTheTileGridOfThePart) {
  // In the cases below grid_x is the three tile columns times 2^swizzle, and grid_y is tiles_m
  // divided by 2^swizzle, rounded up. 1200 rows pad to 1280, or 10 tiles: swizzle 2 gives 12 x 3
  // groups, 36 for 30 tiles, so the grid can hold more groups than there are tiles.
  struct Case {
    std::int64_t m;
    bool gelu;
    const char* kernel;
    std::uint64_t grid_x, grid_y, threads;
    std::uint32_t swizzle, tiles_m;
  };
  // N = 384: three tile columns.
  const Case cases[] = {
      {1, false, "brax_w8a8_small", 3, 1, 128, 0, 1},    {64, true, "brax_w8a8_gelu_small", 3, 2, 128, 0, 2},
      {65, false, "brax_w8a8", 3, 1, 512, 0, 1},         {400, true, "brax_w8a8_gelu", 6, 2, 512, 1, 4},
      {1200, false, "brax_w8a8", 12, 3, 512, 2, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("M " + std::to_string(c.m));
    const ConvRotRows rows = random_rows(c.m, 512, 7);
    const Layer layer = random_layer(384, 512, 8);
    metal::set_recording_for_testing(true);
    const at::Tensor out = project_int8(rows, layer.w, layer.w_scales, layer.bias, c.gelu);
    // The records are copied out before recording is turned off, and the checks then work on the
    // copy.
    const auto records = metal::recorded_dispatches_for_testing();
    metal::set_recording_for_testing(false);
    ASSERT_EQ(records.size(), 1u);
    const metal::DispatchRecord& r = records[0];
    EXPECT_EQ(r.function_name, c.kernel);
    EXPECT_EQ(r.threadgroups_per_grid, (metal::Size{c.grid_x, c.grid_y, 1}));
    EXPECT_EQ(r.threads_per_threadgroup, (metal::Size{c.threads, 1, 1}));
    EXPECT_EQ(r.barriers_after, 1);
    // Reads a scalar argument back from the raw bytes bound at its index; memcpy avoids relying on
    // their alignment.
    const auto u32 = [&](std::uint32_t index) {
      std::uint32_t v = 0;
      EXPECT_EQ(r.bytes.at(index).size(), 4u);
      std::memcpy(&v, r.bytes.at(index).data(), 4);
      return v;
    };
    EXPECT_EQ(u32(3), c.m);  // m is the real row count, not R
    EXPECT_EQ(u32(4), 384u);
    EXPECT_EQ(u32(5), 512u);
    EXPECT_EQ(u32(8), c.swizzle);
    EXPECT_EQ(u32(9), c.tiles_m);
    EXPECT_EQ(u32(10), 3u);
    // These six buffers and the six scalars checked above fill the argument indices 0 to 11
    // without a gap.
    for (const std::uint32_t index : {0u, 1u, 2u, 6u, 7u, 11u}) EXPECT_EQ(r.buffers.count(index), 1u) << index;
    // The kernel writes straight into the returned tensor's storage, with no staging copy between
    // them.
    EXPECT_EQ(r.buffers.at(2).first.contents, out.storage().data());
  }
}

TEST(ConvRotProjectionTest, TensorsAreBoundAtTheirStorageOffsets) {
  const std::int64_t m = 40, n = 128, k = 512;
  const ConvRotRows rows = random_rows(m, k, 11);
  const Layer layer = random_layer(n, k, 12);
  // The same values one row / element into larger storages.
  const at::Tensor w_storage = at::cat({random_int8({1, k}, 13), layer.w});
  // The leading 9.0 entries are decoys: a binding that ignored the offset of 3 floats would scale
  // the first columns by 9. The weight has one extra random row and the bias five extra entries
  // for the same purpose.
  const at::Tensor scales_storage = at::cat({at::full({3}, 9.0f), layer.w_scales});
  const at::Tensor bias_storage = at::cat({at::full({5}, 9.0, at::kBFloat16), layer.bias});
  const at::Tensor out = project_int8(rows, w_storage.narrow(0, 1, n), scales_storage.narrow(0, 3, n),
                                      bias_storage.narrow(0, 5, n), true);
  EXPECT_TRUE(same_bits(out, expected_projection(rows, layer.w, layer.w_scales, layer.bias, true)));
}

TEST(ConvRotProjectionTest, RefusesWeightsTheKernelCannotRead) {
  const ConvRotRows rows = random_rows(4, 512, 21);
  const Layer layer = random_layer(256, 512, 22);
  // Each case breaks one condition and keeps the rest valid. The strided ones have the right shape
  // but gaps between rows or elements, N zero passes the multiple-of-128 test and needs its own
  // check, and the meta bias has a shape but no data.
  struct Case {
    const char* what;
    at::Tensor w, w_scales, bias;
  };
  const Case cases[] = {
      {"N not a multiple of 128", random_int8({3000 / 10, 512}, 1), at::ones({300}), at::zeros({300}, at::kBFloat16)},
      {"N zero", at::empty({0, 512}, at::kChar), at::ones({0}), at::zeros({0}, at::kBFloat16)},
      {"float weight", layer.w.to(at::kFloat), layer.w_scales, layer.bias},
      {"three dimensions", layer.w.view({2, 128, 512}), layer.w_scales, layer.bias},
      {"K differs", random_int8({256, 1024}, 2), layer.w_scales, layer.bias},
      {"strided weight", random_int8({256, 1024}, 3).narrow(1, 0, 512), layer.w_scales, layer.bias},
      {"no bias", layer.w, layer.w_scales, at::Tensor()},
      {"float bias", layer.w, layer.w_scales, layer.bias.to(at::kFloat)},
      {"short bias", layer.w, layer.w_scales, layer.bias.narrow(0, 0, 128)},
      {"strided bias", layer.w, layer.w_scales, at::zeros({512}, at::kBFloat16).slice(0, 0, 512, 2)},
      {"BF16 scales", layer.w, layer.w_scales.to(at::kBFloat16), layer.bias},
      {"short scales", layer.w, layer.w_scales.narrow(0, 0, 255), layer.bias},
      {"meta bias", layer.w, layer.w_scales, at::empty({256}, at::TensorOptions().dtype(at::kBFloat16).device(at::kMeta))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { project_int8(rows, c.w, c.w_scales, c.bias, false); }), kWeightMessage) << c.what;
  }
  // The same rows and layer are accepted unaltered, so the refusals above come from the altered
  // part.
  EXPECT_EQ(failure_of([&] { project_int8(rows, layer.w, layer.w_scales, layer.bias, false); }), "");
}

// ---- the rotation and quantisation --------------------------------------------------------------

// Inputs of -1, 0 and 1: every rotated value is a multiple of 1/16 below 16, exact in BF16, so the
// float64 product gives the rotated row and the quantisation follows from it.
TEST(ConvRotRotationTest, ExactOnInputsWithBFloat16ExactProducts) {
  // 70 rows pad to 128, which leaves 58 padding rows to check, and 1536 columns make six groups of
  // 256 that are rotated separately.
  const std::int64_t m = 70, k = 1536;
  auto g = test::generator(31);
  at::Tensor x = at::randint(-1, 2, {m, k}, g).to(at::kBFloat16);
  x[3].zero_();  // an all-zero row
  const ConvRotRows rows = prepare_convrot_int8(x);
  ASSERT_EQ(rows.rows, m);
  ASSERT_EQ(rows.codes.sizes(), (std::vector<std::int64_t>{128, k}));
  ASSERT_EQ(rows.scales.sizes(), (std::vector<std::int64_t>{128}));
  ASSERT_EQ(rows.codes.scalar_type(), at::kChar);
  ASSERT_EQ(rows.scales.scalar_type(), at::kFloat);

  // Each row is cut into groups of 256 and every group is multiplied by the same matrix. A rotated
  // value is a whole number up to 256 divided by 16, and BF16's 8 significant bits hold all of
  // those exactly.
  const at::Tensor rotated =
      at::matmul(x.to(at::kDouble).view({m, k / 256, 256}), detail::hadamard_matrix().to(at::kDouble)).view({m, k});
  for (std::int64_t i = 0; i < m; ++i) {
    const float maximum = static_cast<float>(rotated[i].abs().max().item<double>());
    // The largest magnitude of the row maps to code 127. An all-zero row would give a scale of 0
    // and a division 0 / 0, so it takes 1.0 instead.
    const float scale = maximum == 0.0f ? 1.0f : maximum / 127.0f;
    ASSERT_EQ(rows.scales[i].item<float>(), scale) << "row " << i;
    const at::Tensor codes =
        (rotated[i].to(at::kFloat) / scale).round().clamp(-127, 127).to(at::kChar);  // rounds half to even
    ASSERT_TRUE(at::equal(rows.codes[i], codes)) << "row " << i;
  }
  EXPECT_EQ(rows.scales[3].item<float>(), 1.0f);
  EXPECT_EQ(rows.codes[3].abs().max().item<std::int8_t>(), 0);
  // Padding rows: zero codes, scale 1.0.
  EXPECT_EQ(rows.codes.narrow(0, m, 128 - m).abs().max().item<std::int8_t>(), 0);
  // The padding must be defined data because the product's tiles cover whole padded rows; a zero
  // code with scale 1.0 gives a finite zero sum.
  EXPECT_TRUE(at::equal(rows.scales.narrow(0, m, 128 - m), at::ones({128 - m})));
}

// Random rows: the layers' fall-back rotation of the same row, quantised in the stated way.
TEST(ConvRotRotationTest, RandomRowsAgreeWithTheFallBackRotation) {
  for (const std::int64_t m : {1, 64, 65}) {
    const std::int64_t k = 3072;
    const at::Tensor x = random_bf16({m, k}, 40 + m, 3.0);
    const ConvRotRows rows = prepare_convrot_int8(x);
    ASSERT_EQ(rows.codes.size(0), padded_rows(m));
    const at::Tensor rotated = detail::hadamard_rotate(x).to(at::kFloat);
    // There is no branch for a zero row here, since the random rows have a nonzero maximum.
    const at::Tensor scales = rotated.abs().amax(1) / 127.0f;
    EXPECT_TRUE(at::equal(rows.scales.narrow(0, 0, m), scales));
    EXPECT_TRUE(at::equal(rows.codes.narrow(0, 0, m),
                          (rotated / scales.unsqueeze(1)).round().clamp(-127, 127).to(at::kChar)));
    // With m = 64 there is no padding and the slice is empty. A sum over nothing is 0, where max()
    // would throw.
    EXPECT_EQ(rows.codes.narrow(0, m, padded_rows(m) - m).abs().sum().item<std::int64_t>(), 0);
  }
}

TEST(ConvRotRotationTest, RowsWithNonFiniteValuesGiveNaNOutputs) {
  const std::int64_t m = 4, k = 512;
  at::Tensor x = random_bf16({m, k}, 51);
  // The two bad values sit in different groups of 256, column 7 in the first and column 300 in the
  // second, yet each must spoil its whole row and no other.
  x[1][7] = std::numeric_limits<float>::infinity();
  x[2][300] = std::numeric_limits<float>::quiet_NaN();
  const ConvRotRows rows = prepare_convrot_int8(x);
  for (const std::int64_t i : {1, 2}) {
    // An infinity gives a NaN scale too, not an infinite one. The codes are zero, so the scale
    // alone carries the failure: the product computes 0 times NaN for every column.
    EXPECT_TRUE(std::isnan(rows.scales[i].item<float>()));
    EXPECT_EQ(rows.codes[i].abs().max().item<std::int8_t>(), 0);
  }
  const Layer layer = random_layer(128, k, 52);
  // GELU is on, so this also shows that its clamp does not turn the NaN back into a finite number.
  const at::Tensor out = project_int8(rows, layer.w, layer.w_scales, layer.bias, true).to(at::kFloat);
  EXPECT_TRUE(out[1].isnan().all().item<bool>());
  EXPECT_TRUE(out[2].isnan().all().item<bool>());
  EXPECT_FALSE(out[0].isnan().any().item<bool>());
  EXPECT_FALSE(out[3].isnan().any().item<bool>());
}

TEST(ConvRotRotationTest, EveryRowFormGivesThePortableBits) {
  namespace kn = detail::convrot;
  const std::vector<cpu::Form> forms = omb::test::runnable_cpu_forms();
  if (forms.size() < 2) GTEST_SKIP() << "this processor runs the portable form only";
  // Rows of one group and of several; a zero row, a non-finite one, and values of 0.5 and 1.5 code
  // steps (rounded to even) besides random ones.
  for (const std::int64_t k : {256, 2048}) {
    at::Tensor x = random_bf16({5, k}, 61 + k, 50.0);
    x[1].zero_();
    x[2][5] = -std::numeric_limits<float>::infinity();
    x[3].zero_();
    x[3][0] = 127 * 16;  // rotated: 127 in every column of the first group
    x[3][1] = 0.5f * 16;
    x[4].fill_(-3.0f);
    // One huge value swamps its group: after rotation it is about 6e28 in every column, so the
    // -3.0 entries vanish in rounding. With K = 2048 the other groups stay small and quantise to 0
    // under the scale set by the first.
    x[4][7] = 1e30f;
    for (std::int64_t i = 0; i < 5; ++i) {
      std::vector<std::vector<std::int8_t>> codes;
      std::vector<float> scales;
      std::vector<std::uint16_t> scratch(k);
      for (const cpu::Form form : forms) {
        const cpu::ScopedCpuForm forced(form);
        // The codes start at 99, so an element that only some of the forms write shows up as a
        // difference.
        codes.emplace_back(k, 99);
        scales.push_back(kn::rotate_quantize_row(static_cast<const std::uint16_t*>(x[i].data_ptr()),
                                                 codes.back().data(), scratch.data(), k));
      }
      for (std::size_t f = 1; f < forms.size(); ++f) {
        EXPECT_EQ(codes[0], codes[f]) << cpu::form_name(forms[f]) << " K " << k << " row " << i;
        // NaN never compares equal to itself, so the row with the infinity needs the second half
        // of the test.
        EXPECT_TRUE(scales[0] == scales[f] || (std::isnan(scales[0]) && std::isnan(scales[f])))
            << cpu::form_name(forms[f]) << " K " << k << " row " << i;
      }
    }
  }
}

TEST(ConvRotRotationTest, DispatchesOneThreadgroupPerPaddedRow) {
  const at::Tensor x = random_bf16({33, 1024}, 71);
  metal::set_recording_for_testing(true);
  prepare_convrot_int8(x);
  const auto records = metal::recorded_dispatches_for_testing();
  metal::set_recording_for_testing(false);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].function_name, "brax_rotate_quantize");
  // 33 rows pad to 64, and the padding rows get threadgroups as well, which is how their zero
  // codes and 1.0 scales are written. The 2048 bytes below are two for each of the 1024 columns.
  EXPECT_EQ(records[0].threadgroups_per_grid, (metal::Size{64, 1, 1}));
  EXPECT_EQ(records[0].threads_per_threadgroup, (metal::Size{256, 1, 1}));
  EXPECT_EQ(records[0].threadgroup_memory.at(0), 2048u);
  EXPECT_EQ(records[0].barriers_after, 1);
}

// The rotation binds 2 x K bytes of threadgroup memory, and that binding stays on the stream's
// encoder. The Flash attention kernels that run next on the same encoder declare no such argument,
// so with the widest activation (K = 14336: 28672 bytes) before them each still runs (their own
// 24576 and 29056 static bytes would not fit beside it) and gives its reference's bits.
TEST(ConvRotRotationTest, ItsScratchMemoryCostsNothingToLaterKernelsOnTheEncoder) {
  const at::Tensor x = random_bf16({3, 14336}, 91);
  const int h = 5, w = 9;
  const at::Tensor q = random_bf16({1, 2, h * w, 64}, 92);
  const std::vector<FlashKV> planes{{random_bf16({1, 1, h * w, 64}, 93), random_bf16({1, 1, h * w, 64}, 94)},
                                    {random_bf16({1, 1, h * w, 64}, 95), random_bf16({1, 1, h * w, 64}, 96)}};
  // The two attention entry points take the same keys and values in different shapes: one tensor
  // with both planes joined along the token axis, 90 tokens in all, or a list of planes with 45
  // each.
  const at::Tensor k = at::cat({planes[0].k, planes[1].k}, 2), v = at::cat({planes[0].v, planes[1].v}, 2);
  ASSERT_TRUE(flash_tensorops_available());

  metal::set_recording_for_testing(true);
  const ConvRotRows rows = prepare_convrot_int8(x);
  // Failures are caught as text and checked after recording is off again, so a throwing kernel
  // cannot leave recording on for later tests.
  const std::string local_failure = failure_of([&] {
    EXPECT_TRUE(same_bits(metal_local_attention(q, k, v, h, w, false),
                          detail::local_attention::reference(q, k, v, h, w, false)));
  });
  const std::string window_failure = failure_of([&] {
    EXPECT_TRUE(same_bits(tensorops_window_attention(q, planes, h, w, false),
                          detail::flash_tensorops::reference(q, planes, h, w, false)));
  });
  const auto records = metal::recorded_dispatches_for_testing();
  metal::set_recording_for_testing(false);
  mps::synchronize();
  EXPECT_EQ(local_failure, "");
  EXPECT_EQ(window_failure, "");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].function_name, "brax_rotate_quantize");
  EXPECT_EQ(records[1].function_name, "local_attention_block32");
  EXPECT_EQ(records[2].function_name, "flash_tensorops_window");
  for (const auto& record : records)  // one encoder: the rotation's length is still bound
    EXPECT_EQ(record.threadgroup_memory, (std::map<std::uint32_t, std::uint64_t>{{0, 28672}})) << record.function_name;
  EXPECT_EQ(rows.codes.size(1), 14336);
}

TEST(ConvRotRotationTest, RefusesActivationsTheKernelCannotRead) {
  // As with the weights, each case breaks one condition. 3000 is not a multiple of 256; 16384 is,
  // but needs 32768 bytes of scratch memory; 65536 rows are one more than the limit. The
  // uninitialised tensors do no harm because they are refused without their values mattering.
  struct Case {
    const char* what;
    at::Tensor x;
  };
  const at::Tensor good = random_bf16({4, 1024}, 81);
  const Case cases[] = {
      {"K 3000", random_bf16({4, 3000}, 82)},
      {"K 16384 beyond the scratch memory", random_bf16({1, 16384}, 83)},
      {"float", good.to(at::kFloat)},
      {"one dimension", good.flatten()},
      {"strided", random_bf16({4, 2048}, 84).narrow(1, 0, 1024)},
      {"no rows", at::empty({0, 512}, at::kBFloat16)},
      {"65536 rows", at::empty({65536, 512}, at::kBFloat16)},
      {"undefined", at::Tensor()},
      {"meta device", at::empty({4, 512}, at::TensorOptions().dtype(at::kBFloat16).device(at::kMeta))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { prepare_convrot_int8(c.x); }), kActivationMessage) << c.what;
  }
  EXPECT_EQ(failure_of([&] { prepare_convrot_int8(good); }), "");
}

// The first two checks need a machine with the hardware and a working INT8 path, so this test
// fails elsewhere instead of skipping.
TEST(ConvRotAvailabilityTest, SizesThatFit) {
  EXPECT_TRUE(tensorops_hardware_available());
  EXPECT_TRUE(tensorops_int8_available());
  EXPECT_TRUE(convrot_int8_fits(1, 512));
  EXPECT_TRUE(convrot_int8_fits(65535, 3072));
  EXPECT_TRUE(convrot_int8_fits(920, 14336));
  EXPECT_FALSE(convrot_int8_fits(65536, 512));
  EXPECT_FALSE(convrot_int8_fits(0, 512));
  EXPECT_FALSE(convrot_int8_fits(1, 0));
  EXPECT_FALSE(convrot_int8_fits(1, 3000));
  // -512 is a multiple of 256, so divisibility alone would let it through; K must be positive as
  // well.
  EXPECT_FALSE(convrot_int8_fits(1, -512));
  EXPECT_FALSE(convrot_int8_fits(1, 16384));  // 32768 scratch bytes above the spare memory
}

// ---- availability, decided once per process -----------------------------------------------------

class ConvRotAvailabilityProcessTest : public ::testing::Test {
 protected:
  // In this style the test binary is started again for each death test. A plain fork would inherit
  // an availability answer already cached by an earlier test, and the setting would come too late.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each setting runs in a fresh process: `expected` is what standard error must read in full.
struct Setting {
  const char* what;
  void (*apply)();
  bool hardware;
  bool int8;
  const char* stderr_pattern;
};

void older_system() { omb::platform::process_info::set_operating_system_version_for_testing({{26, 3, 9}}); }
void older_gpu() { metal::set_gpu_family_for_testing(metal::GPUFamily::apple9); }
void no_device() { mps::set_available_for_testing(false); }
void pipeline_error() { metal::set_pipeline_failure_for_testing("Compiler encountered an internal error"); }
void narrow_simd() { metal::set_pipeline_properties_for_testing(metal::PipelineProperties{16, 1024, 32768}); }
// 256 threads are fewer than the 512 that the large tile kernels dispatch in one threadgroup.
void few_threads() { metal::set_pipeline_properties_for_testing(metal::PipelineProperties{32, 256, 32768}); }
// The widest activation needs 28672 bytes of scratch and the limit is 28736, so 28735 is the
// largest value that must still turn the INT8 path off.
void small_memory() { metal::set_pipeline_properties_for_testing(metal::PipelineProperties{32, 1024, 28735}); }
void compiler_error() {
  // Registering under an existing name puts a failing kernel in place of one of the four product
  // kernels, and that one failure turns the whole INT8 path off. The thrown text has no source
  // position; the expected message has one in front.
  metal::register_kernel(metal::KernelDefinition{
      "brax_w8a8_gelu", {}, true, [](const metal::Macros&) -> metal::KernelInstance {
        throw metal::CompileError("no matching function for call to 'matmul2d'");
      }});
}

TEST_F(ConvRotAvailabilityProcessTest, EachSettingInItsOwnProcess) {
  const Setting settings[] = {
      {"macOS before 26.4", older_system, false, false, "^$"},
      {"GPU before Apple10", older_gpu, false, false, "^$"},
      {"no MPS device", no_device, false, false, "^$"},
      {"pipeline error", pipeline_error, true, false,
       "^Braxen TensorOps initialization failed: Compiler encountered an internal error\n$"},
      {"SIMD width 16", narrow_simd, true, false,
       "^Braxen TensorOps initialization failed: unsupported pipeline resources\n$"},
      {"256 threads", few_threads, true, false,
       "^Braxen TensorOps initialization failed: unsupported pipeline resources\n$"},
      {"compiler error", compiler_error, true, false,
       "^Braxen TensorOps initialization failed: program_source:[0-9]+:[0-9]+: error: no matching function "
       "for call to 'matmul2d'\n$"},
      {"threadgroup memory one byte short", small_memory, true, false, "^$"},
  };
  for (const Setting& s : settings) {
    // The setting has to be applied before the first query, whose answer is then kept. The parent
    // sees only the exit code and standard error, so the child folds its checks into ok. With
    // small_memory the INT8 query says no, yet the 512-column rotation still runs, hence the
    // exception in the last check.
    EXPECT_EXIT(
        {
          s.apply();
          bool ok = tensorops_hardware_available() == s.hardware && tensorops_int8_available() == s.int8;
          // Asked again (and through the size check): the first answer stands and nothing more is said.
          ok &= tensorops_int8_available() == s.int8;
          ok &= !convrot_int8_fits(1, 14336);
          ok &= failure_of([] { prepare_convrot_int8(at::zeros({1, 512}, at::kBFloat16)); }) ==
                (s.int8 || s.apply == small_memory ? "" : kActivationMessage);
          std::fflush(stderr);
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), s.stderr_pattern)
        << s.what;
  }
}

TEST_F(ConvRotAvailabilityProcessTest, ABuiltPathOutlivesLaterSettings) {
  // The reverse order of the test above: the path is built first, then a pipeline failure and an
  // old system version are set. The INT8 answer and the size check stay true, while the hardware
  // query turns false in the same process.
  EXPECT_EXIT(
      {
        bool ok = tensorops_int8_available();
        metal::set_pipeline_failure_for_testing("late");
        omb::platform::process_info::set_operating_system_version_for_testing({{15, 0, 0}});
        ok &= tensorops_int8_available() && convrot_int8_fits(1, 512);
        ok &= !tensorops_hardware_available();  // the hardware query itself is not cached
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace bx
