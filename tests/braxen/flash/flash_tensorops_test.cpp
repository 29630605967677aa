// Tensor-ops window attention: every message in its order; exact window means (zero queries, values
// that encode the plane and the key position) shared with the local attention kernel and the masked
// fall-back; random inputs close to the local attention kernel; every path bit for bit against the
// plain reference; the dispatch as encoded (alignment, bindings of unused planes, grid, no commit);
// and the kernel's construction, each availability setting in a process of its own.
#include "native/braxen/flash/flash_tensorops.h"

#include "native/braxen/flash/flash_layers.h"
#include "native/braxen/flash/flash_tensorops_kernel.h"
#include "native/common/float16.h"
#include "native/braxen/layers/layers.h"
#include "native/braxen/flash/metal_attention.h"
#include "native/platform/metal.h"
#include "native/platform/cpu_form.h"
#include "native/platform/mps.h"
#include "native/platform/process_info.h"
#include "tests/braxen/numerics.h"
#include "tests/support/failure.h"
#include "tests/support/guard_page.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bx {
namespace {

namespace ft = detail::flash_tensorops;
namespace metal = omb::platform::metal;
namespace mps = omb::platform::mps;
using omb::test::failure_of;

constexpr const char* kUnsupported = "Unsupported Flash TensorOps attention";

namespace cpu = omb::platform::cpu;

// The vector forms this processor runs (the portable one is always tested beside them).
std::vector<ft::Kernel> vector_kernels() {
  return test::available_kernels({ft::Kernel::avx2, ft::Kernel::avx512}, ft::available);
}

const char* name_of(ft::Kernel kernel) {
  return kernel == ft::Kernel::avx2 ? "avx2 " : kernel == ft::Kernel::avx512 ? "avx512 " : "portable ";
}
constexpr const char* kKeyGeometry = "Invalid Flash key geometry";
constexpr const char* kPlanes = "Invalid Flash K/V planes";

at::Tensor random_bf16(at::IntArrayRef sizes, std::uint64_t seed, double scale = 1.0) {
  return (at::randn(sizes, test::generator(seed)) * scale).to(at::kBFloat16);
}

std::vector<FlashKV> random_planes(int planes, std::int64_t batch, std::int64_t heads, std::int64_t tokens,
                                   std::uint64_t seed) {
  std::vector<FlashKV> out;
  for (int p = 0; p < planes; ++p)
    out.push_back({random_bf16({batch, heads, tokens, 64}, seed + 2 * p),
                   random_bf16({batch, heads, tokens, 64}, seed + 2 * p + 1)});
  return out;
}

// The planes concatenated along the token axis, as the local attention kernel takes them.
FlashKV concatenated(const std::vector<FlashKV>& planes) {
  std::vector<at::Tensor> k, v;
  for (const FlashKV& p : planes) k.push_back(p.k), v.push_back(p.v);
  return {at::cat(k, 2), at::cat(v, 2)};
}

std::string bits_differ(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor x = a.contiguous(), y = b.contiguous();
  if (x.sizes() != y.sizes()) return "sizes differ";
  if (std::memcmp(x.data_ptr(), y.data_ptr(), x.nbytes()) == 0) return "";
  return "max difference " + std::to_string((x.to(at::kFloat) - y.to(at::kFloat)).abs().max().item<float>());
}

class FlashTensorOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { at::set_num_threads(2); }
};

// ---- checks -------------------------------------------------------------------------------------

TEST_F(FlashTensorOpsTest, RefusesWhatItCannotRunInTheOrderOfItsChecks) {
  const int h = 4, w = 5;
  const at::Tensor q = random_bf16({1, 8, h * w, 64}, 1);
  const std::vector<FlashKV> two = random_planes(2, 1, 2, h * w, 2);
  const at::Tensor k = two[0].k;
  auto with = [&](int plane, bool value, const at::Tensor& t) {
    std::vector<FlashKV> planes = two;
    (value ? planes[plane].v : planes[plane].k) = t;
    return planes;
  };
  const struct {
    const char* what;
    at::Tensor q;
    std::vector<FlashKV> planes;
    int h, w;
    const char* message;
  } cases[] = {
      {"h of 0", q, two, 0, w, kUnsupported},
      {"w of -1", q, two, h, -1, kUnsupported},
      {"float q", q.to(at::kFloat), two, h, w, kUnsupported},
      {"undefined q", at::Tensor(), two, h, w, kUnsupported},
      {"three-dimensional q", q.squeeze(0), two, h, w, kUnsupported},
      {"q tokens not h*w", q, two, h, w + 1, kUnsupported},
      {"head size 32", random_bf16({1, 8, h * w, 32}, 3), two, h, w, kUnsupported},
      {"no plane", q, {}, h, w, kUnsupported},
      {"five planes", q, random_planes(5, 1, 2, h * w, 4), h, w, kUnsupported},
      // Step 1 comes first even when the keys are wrong too.
      {"five planes of bad keys", q, random_planes(5, 1, 3, h * w, 4), h, w, kUnsupported},
      {"three-dimensional keys", q, with(0, false, k.squeeze(0)), h, w, kKeyGeometry},
      {"8 query heads, 3 key heads", q, random_planes(1, 1, 3, h * w, 5), h, w, kKeyGeometry},
      {"no key heads", q, random_planes(1, 1, 0, h * w, 5), h, w, kKeyGeometry},
      {"key batch", q, random_planes(1, 2, 2, h * w, 5), h, w, kKeyGeometry},
      {"key tokens", q, random_planes(1, 1, 2, h * w + 1, 5), h, w, kKeyGeometry},
      {"key head size", q, with(0, false, random_bf16({1, 2, h * w, 32}, 6)), h, w, kKeyGeometry},
      {"undefined key", q, with(0, false, at::Tensor()), h, w, kKeyGeometry},
      // Step 2 comes before the per-plane checks.
      {"bad keys and a bad value", q,
       {{random_bf16({1, 3, h * w, 64}, 8), random_bf16({1, 3, h * w, 64}, 8)}, {two[1].k, two[1].v.to(at::kHalf)}}, h,
       w, kKeyGeometry},
      {"value of another size", q, with(0, true, random_bf16({1, 2, h * w, 32}, 7)), h, w, kPlanes},
      {"second plane's key with one head", q, with(1, false, k.narrow(1, 0, 1)), h, w, kPlanes},
      {"half value", q, with(1, true, two[1].v.to(at::kHalf)), h, w, kPlanes},
      {"float key in plane 1", q, with(1, false, two[1].k.to(at::kFloat)), h, w, kPlanes},
      {"undefined value", q, with(1, true, at::Tensor()), h, w, kPlanes},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { tensorops_window_attention(c.q, c.planes, c.h, c.w, false); }), c.message) << c.what;
  EXPECT_EQ(tensorops_window_attention(q, two, h, w, false).sizes(), q.sizes());
  // An empty batch passes the checks and runs no threadgroup.
  const at::Tensor none = q.narrow(0, 0, 0);
  EXPECT_EQ(tensorops_window_attention(none, random_planes(2, 0, 2, h * w, 9), h, w, false).sizes(), none.sizes());
}

// ---- exact window means -------------------------------------------------------------------------

// q = 0: every key of a query's window weighs exactly 1 in all three kernels, so each output is the
// mean of the window's values, exact up to its final rounding. Channels 0 to 3 are one-hot on the
// plane (the share of the window in each plane), channels 4 and 5 the key's token row and column (the
// window's centre), the rest small integers.
using test::WindowCase;

class TensorOpsWindowMeanTest : public ::testing::TestWithParam<WindowCase> {
 protected:
  void SetUp() override { at::set_num_threads(2); }
};

TEST_P(TensorOpsWindowMeanTest, ZeroQueriesAverageTheirWindowInEveryKernel) {
  const auto [h, w, planes, condition] = GetParam();
  const std::int64_t tokens = static_cast<std::int64_t>(h) * w;
  const at::Tensor q = at::zeros({1, 4, tokens, 64}, at::kBFloat16);
  std::vector<FlashKV> kv;
  for (int p = 0; p < planes; ++p) {
    at::Tensor v = at::randint(-8, 9, {1, 1, tokens, 64}, test::generator(40 + p), at::kFloat).repeat({1, 2, 1, 1});
    v.narrow(3, 0, 4).zero_();
    v.select(3, p).fill_(1);
    const at::Tensor position = at::arange(tokens, at::kFloat);
    v.select(3, 4).copy_(at::floor_divide(position, w).expand({1, 2, tokens}));  // both heads alike
    v.select(3, 5).copy_(at::remainder(position, w).expand({1, 2, tokens}));
    kv.push_back({random_bf16({1, 2, tokens, 64}, 50 + p), v.to(at::kBFloat16)});
  }
  const FlashKV all = concatenated(kv);

  const at::Tensor tensorops = tensorops_window_attention(q, kv, h, w, condition);
  const at::Tensor local = metal_local_attention(q, all.k, all.v, h, w, condition);
  const auto mask = [&](std::int64_t start, std::int64_t end) {
    return detail::flash::window_mask(start, end, h, w, planes, condition);
  };
  const at::Tensor masked = attention(q, all.k, all.v, mask, 128);

  // The window sums, from per-plane integral images.
  const at::Tensor vd = all.v.to(at::kDouble)[0][0].view({planes, h, w, 64});
  const at::Tensor integral = at::constant_pad_nd(vd.cumsum(1).cumsum(2), {0, 0, 1, 0, 1, 0}).contiguous();
  const auto s = integral.accessor<double, 4>();
  at::Tensor expected = at::empty({tokens, 64}, at::kFloat);
  for (int qr = 0; qr < h; ++qr)
    for (int qc = 0; qc < w; ++qc) {
      std::vector<double> sum(64, 0.0);
      int count = 0;
      for (int p = 0; p < planes; ++p) {
        const int r = static_cast<int>(detail::flash::window_radius(p, condition));
        const int r0 = std::max(0, qr - r), r1 = std::min(h, qr + r);
        const int c0 = std::max(0, qc - r), c1 = std::min(w, qc + r);
        count += (r1 - r0) * (c1 - c0);
        for (int d = 0; d < 64; ++d) sum[d] += s[p][r1][c1][d] - s[p][r0][c1][d] - s[p][r1][c0][d] + s[p][r0][c0][d];
      }
      for (int d = 0; d < 64; ++d) expected[qr * w + qc][d] = static_cast<float>(sum[d]) / static_cast<float>(count);
    }
  expected = expected.to(at::kBFloat16).expand({1, 4, tokens, 64});

  EXPECT_EQ(bits_differ(tensorops, expected), "") << "tensor-ops";
  EXPECT_EQ(bits_differ(local, expected), "") << "local attention";
  EXPECT_EQ(bits_differ(masked, expected), "") << "masked fall-back";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, TensorOpsWindowMeanTest,
    ::testing::Values(WindowCase{1, 1, 1, false},    // one query, one key per plane
                      WindowCase{1, 1, 4, false},
                      WindowCase{5, 9, 1, true},     // one tile row, two tile columns, partial
                      WindowCase{5, 9, 3, false},
                      WindowCase{17, 30, 4, false},  // radii 24, 24, 12, 12; 20 threadgroups
                      WindowCase{17, 30, 4, true},   // radius 24 everywhere
                      WindowCase{17, 30, 2, false},
                      WindowCase{60, 34, 4, false}),
    [](const auto& info) { return test::window_case_name(info.param); });  // radius 12 windows inside the grid

// ---- random inputs ------------------------------------------------------------------------------

// Both kernels round probabilities to half at a running maximum that depends on their tiling, so
// they differ in the last places: within 2 BF16 units of the output's scale (the larger of the
// output and 1/8, below which a mean of unit values carries that absolute error).
TEST_F(FlashTensorOpsTest, RandomInputsStayWithinTwoBFloat16UnitsOfTheLocalAttentionKernel) {
  const struct {
    int b, hq, hkv, h, w, planes;
    bool condition;
    double q_scale;
  } cases[] = {
      {1, 8, 2, 1, 1, 1, false, 1.0},  {2, 4, 2, 1, 1, 4, false, 1.0}, {1, 8, 2, 5, 9, 2, false, 2.0},
      {2, 2, 2, 5, 9, 3, true, 1.0},   {1, 8, 2, 17, 30, 4, false, 3.0}, {1, 2, 1, 17, 30, 1, true, 1.0},
      {1, 4, 4, 17, 30, 3, false, 0.5},
  };
  for (const auto& c : cases) {
    const std::int64_t tokens = static_cast<std::int64_t>(c.h) * c.w;
    const at::Tensor q = random_bf16({c.b, c.hq, tokens, 64}, 60, c.q_scale);
    const std::vector<FlashKV> planes = random_planes(c.planes, c.b, c.hkv, tokens, 61);
    const FlashKV all = concatenated(planes);
    const at::Tensor local = metal_local_attention(q, all.k, all.v, c.h, c.w, c.condition);
    const at::Tensor got = tensorops_window_attention(q, planes, c.h, c.w, c.condition);
    const at::Tensor scale = local.to(at::kDouble).abs().clamp_min(0.125);
    EXPECT_EQ(test::excess(got, local, test::ulp(scale, at::kBFloat16) * 2), "")
        << c.h << "x" << c.w << ", " << c.planes << " planes";
  }
}

// The optimised paths skip keys and query rows a tile does not select; with finite inputs every bit
// still equals the plain reference, whatever the shape.
TEST_F(FlashTensorOpsTest, EveryPathMatchesThePlainReferenceBitForBit) {
  const struct {
    int b, hq, hkv, h, w, planes;
    bool condition;
    double q_scale;
  } cases[] = {
      {1, 2, 1, 1, 1, 4, false, 1.0},    // one query: every slot but one clamped
      {2, 2, 1, 5, 9, 1, true, 1.0},     // partial tiles in both directions
      {1, 2, 1, 17, 30, 4, false, 3.0},  // scores large enough to move the running maximum
      {1, 3, 3, 33, 8, 2, true, 1.0},
      {1, 1, 1, 36, 44, 4, false, 0.5},  // windows clipped on every side, radius 12 inside
      {1, 1, 1, 7, 70, 3, false, 4.0},   // union windows that span several rows per tile
  };
  for (const auto& c : cases) {
    const std::int64_t tokens = static_cast<std::int64_t>(c.h) * c.w;
    const at::Tensor q = random_bf16({c.b, c.hq, tokens, 64}, 70, c.q_scale);
    const std::vector<FlashKV> planes = random_planes(c.planes, c.b, c.hkv, tokens, 71);
    const at::Tensor expected = ft::reference(q, planes, c.h, c.w, c.condition);
    const std::string shape = std::to_string(c.h) + "x" + std::to_string(c.w);
    // The layer's own dispatch under every form the processor runs.
    for (const cpu::Form form : {cpu::Form::portable, cpu::Form::avx2, cpu::Form::avx512}) {
      if (!cpu::processor_runs(form)) continue;
      const cpu::ScopedCpuForm forced(form);
      EXPECT_EQ(bits_differ(tensorops_window_attention(q, planes, c.h, c.w, c.condition), expected), "")
          << cpu::form_name(form) << " " << shape;
    }
    EXPECT_EQ(bits_differ(ft::run(q, planes, c.h, c.w, c.condition, ft::Kernel::portable), expected), "") << shape;
    for (const ft::Kernel kernel : vector_kernels())
      EXPECT_EQ(bits_differ(ft::run(q, planes, c.h, c.w, c.condition, kernel), expected), "") << name_of(kernel) << shape;
  }
}

// Values beyond half's range become infinite when staged: a query whose window holds one gets an
// infinite output, and one whose tile holds it outside its window gets NaN (zero times infinity in
// the tile's product). Every path must give the reference's bits; a half subnormal stays exact.
TEST_F(FlashTensorOpsTest, ValuesBeyondHalfRangeGiveTheSameBitsOnEveryPath) {
  const int h = 17, w = 30;
  const at::Tensor q = random_bf16({1, 2, h * w, 64}, 80);
  std::vector<FlashKV> planes = random_planes(3, 1, 1, h * w, 81);
  planes[2].v = planes[2].v.clone();
  planes[2].v[0][0][0][3] = 70000.0;  // past 65504, token (0, 0) of a radius-12 plane
  planes[0].v = planes[0].v.clone();
  planes[0].v[0][0][12][5] = 1e-6;  // a half subnormal
  const at::Tensor expected = ft::reference(q, planes, h, w, false);
  const at::Tensor channel = expected.to(at::kFloat)[0][0].select(1, 3);
  EXPECT_TRUE(std::isinf(channel[5 * w + 5].item<float>()));  // in the query's window
  EXPECT_TRUE(std::isnan(channel[13].item<float>()));           // in its tiles, not in its window
  const float far = channel[16 * w + 29].item<float>();         // in none of its tiles
  EXPECT_FALSE(std::isnan(far) || std::isinf(far));
  EXPECT_EQ(bits_differ(tensorops_window_attention(q, planes, h, w, false), expected), "");
  EXPECT_EQ(bits_differ(ft::run(q, planes, h, w, false, ft::Kernel::portable), expected), "");
  for (const ft::Kernel kernel : vector_kernels())
    EXPECT_EQ(bits_differ(ft::run(q, planes, h, w, false, kernel), expected), "") << name_of(kernel);
}

// The planes are staged once per dispatch for every batch item and key/value head: a value that is
// not finite as half (or a huge finite one) placed in a key or a value of one plane, item and head
// must change the same outputs in the same way on every path as in the reference, on an odd grid.
TEST_F(FlashTensorOpsTest, SpecialStagedValuesGiveTheSameBitsOnEveryPath) {
  const int h = 29, w = 13;  // taller than a radius-12 window: query rows skip key rows
  const struct {
    float value;
    bool key;
    int plane, batch, head, token, channel;
  } cases[] = {
      {65536.0f, false, 3, 1, 1, 14 * 13 + 5, 7},  // the first BF16 magnitude infinite as half
      {-65536.0f, true, 0, 0, 1, 0, 0},
      {65280.0f, false, 3, 1, 0, 376, 63},  // the largest finite one
      {-1e30f, true, 2, 1, 1, 58, 31},
      {-1e30f, false, 2, 0, 0, 200, 2},
      {std::nanf(""), true, 3, 0, 1, 70, 9},
      {std::nanf(""), false, 2, 1, 0, 20 * 13 + 12, 40},
  };
  const at::Tensor q = random_bf16({2, 4, h * w, 64}, 120);
  for (const auto& c : cases) {
    std::vector<FlashKV> planes = random_planes(4, 2, 2, h * w, 121);
    at::Tensor& target = c.key ? planes[c.plane].k : planes[c.plane].v;
    target[c.batch][c.head][c.token][c.channel] = c.value;
    const at::Tensor expected = ft::reference(q, planes, h, w, false);
    const std::string what = std::to_string(c.value) + (c.key ? " in a key" : " in a value");
    EXPECT_EQ(bits_differ(tensorops_window_attention(q, planes, h, w, false), expected), "") << what;
    for (const ft::Kernel kernel : test::available_kernels({ft::Kernel::portable, ft::Kernel::avx2, ft::Kernel::avx512}, ft::available))
      EXPECT_EQ(bits_differ(ft::run(q, planes, h, w, false, kernel), expected), "") << name_of(kernel) << what;
  }
}

// Every buffer of a threadgroup ends right before an inaccessible page (45 tokens: not a multiple
// of 16), so a read or write past any of them faults; each path runs every threadgroup of the grid
// on such buffers and writes what the reference computes.
TEST_F(FlashTensorOpsTest, ThreadgroupsStayInsideTheirBuffers) {
  const int h = 5, w = 9, heads = 2, planes = 4;
  const std::int64_t values = static_cast<std::int64_t>(h) * w * 64;
  const at::Tensor q = random_bf16({1, heads, h * w, 64}, 110);
  const std::vector<FlashKV> kv = random_planes(planes, 1, 1, h * w, 111);
  const at::Tensor expected = ft::reference(q, kv, h, w, false);
  auto guarded = [](const at::Tensor& t) {
    auto buffer = std::make_unique<omb::test::GuardedBuffer>(t.nbytes());
    std::memcpy(buffer->data(), t.data_ptr(), t.nbytes());
    return buffer;
  };
  for (const ft::Kernel kernel : test::available_kernels({ft::Kernel::portable, ft::Kernel::avx2, ft::Kernel::avx512}, ft::available)) {
    const auto q_buffer = guarded(q);
    omb::test::GuardedBuffer y_buffer(static_cast<std::size_t>(heads * values * 2));
    std::vector<std::unique_ptr<omb::test::GuardedBuffer>> kept;
    ft::Buffers b;
    b.q = reinterpret_cast<const std::uint16_t*>(q_buffer->data());
    b.y = reinterpret_cast<std::uint16_t*>(y_buffer.data());
    for (int p = 0; p < planes; ++p) {
      kept.push_back(guarded(kv[p].k));
      b.k[p] = reinterpret_cast<const std::uint16_t*>(kept.back()->data());
      kept.push_back(guarded(kv[p].v));
      b.v[p] = reinterpret_cast<const std::uint16_t*>(kept.back()->data());
    }
    const ft::FlashGeometry g{h, w, planes, heads, 1, 0};
    ft::StagedPlanes staged;
    staged.stage(b, g, 1, kernel);
    for (std::uint64_t head = 0; head < heads; ++head)
      for (std::uint64_t tile = 0; tile < ft::tiles_of(h, w); ++tile)
        ft::run_threadgroup(b, staged, g, tile, head, 0, kernel);
    const at::Tensor y = at::from_blob(y_buffer.data(), {1, heads, h * w, 64}, at::kBFloat16).clone();
    EXPECT_EQ(bits_differ(y, expected), "") << static_cast<int>(kernel);
  }
}

// ---- the dispatch -------------------------------------------------------------------------------

struct Recorded {
  at::Tensor y;
  std::vector<metal::DispatchRecord> records;
};

Recorded record(const at::Tensor& q, const std::vector<FlashKV>& planes, int h, int w, bool condition) {
  metal::set_recording_for_testing(true);
  Recorded r;
  r.y = tensorops_window_attention(q, planes, h, w, condition);
  r.records = metal::recorded_dispatches_for_testing();
  metal::set_recording_for_testing(false);
  return r;
}

TEST_F(FlashTensorOpsTest, EncodesOneDispatchWithUnusedPlanesBoundToPlaneZero) {
  const int h = 17, w = 30;
  const at::Tensor q = random_bf16({2, 8, h * w, 64}, 90);
  const std::vector<FlashKV> planes = random_planes(3, 2, 2, h * w, 91);
  tensorops_window_attention(q, planes, h, w, false);  // builds the kernel
  const mps::Counters before = mps::counters();
  const Recorded r = record(q, planes, h, w, false);
  const mps::Counters after = mps::counters();
  EXPECT_EQ(after.commit_calls, before.commit_calls);  // encoded only
  EXPECT_EQ(after.synchronize_calls, before.synchronize_calls);

  ASSERT_EQ(r.records.size(), 1u);
  const metal::DispatchRecord& d = r.records[0];
  EXPECT_EQ(d.function_name, "flash_tensorops_window");
  EXPECT_EQ(d.macros, (metal::Macros{{"FLASH_KEY_ROWS", "64"}, {"FLASH_QUERY_ROWS", "4"}, {"FLASH_SIMDGROUPS", "8"}}));
  EXPECT_EQ(d.threadgroups_per_grid, (metal::Size{20, 8, 2}));  // ceil(30/8) x ceil(17/4) tiles
  EXPECT_EQ(d.threads_per_threadgroup, (metal::Size{256, 1, 1}));
  EXPECT_EQ(d.barriers_after, 1);
  EXPECT_EQ(d.buffers.at(0).first.contents, q.data_ptr());
  EXPECT_EQ(d.buffers.at(1).first.contents, r.y.data_ptr());
  const std::pair<std::uint32_t, const at::Tensor*> bound[] = {
      {3, &planes[0].k}, {4, &planes[1].k}, {5, &planes[2].k}, {6, &planes[0].k},
      {7, &planes[0].v}, {8, &planes[1].v}, {9, &planes[2].v}, {10, &planes[0].v}};
  for (const auto& [index, tensor] : bound) {
    EXPECT_EQ(d.buffers.at(index).first.contents, tensor->data_ptr()) << "index " << index;
    EXPECT_EQ(d.buffers.at(index).second, 0u) << "index " << index;
  }
  ft::FlashGeometry g;
  ASSERT_EQ(d.bytes.at(2).size(), sizeof g);
  std::memcpy(&g, d.bytes.at(2).data(), sizeof g);
  EXPECT_EQ(std::vector<std::uint32_t>({g.h, g.w, g.planes, g.query_heads, g.kv_heads, g.condition}),
            std::vector<std::uint32_t>({17, 30, 3, 8, 2, 0}));
  EXPECT_EQ(bits_differ(r.y, ft::reference(q, planes, h, w, false)), "");
}

// The kernel reads in groups of four BF16 values: an input starting at an element offset of 2 is
// cloned, one at an offset of 4 is bound in place; strided inputs are made contiguous.
TEST_F(FlashTensorOpsTest, AlignsItsInputsBeforeBindingThem) {
  const int h = 5, w = 9;
  const std::int64_t n = 2 * h * w * 64;
  const at::Tensor storage = random_bf16({n + 8}, 100);
  const at::Tensor at2 = storage.narrow(0, 2, n).view({1, 2, h * w, 64});
  const at::Tensor at4 = storage.narrow(0, 4, n).view({1, 2, h * w, 64});
  const at::Tensor strided = random_bf16({1, 64, h * w, 2}, 101).permute({0, 3, 2, 1});
  ASSERT_TRUE(at2.is_contiguous());
  ASSERT_FALSE(strided.is_contiguous());
  const std::vector<FlashKV> planes = random_planes(2, 1, 1, h * w, 102);

  const struct {
    const char* what;
    at::Tensor q;
    std::vector<FlashKV> planes;
    std::uint32_t index;   // the binding to look at
    bool in_place;         // bound at the tensor's own storage and offset
  } cases[] = {
      {"q at offset 2", at2, planes, 0, false},
      {"q at offset 4", at4, planes, 0, true},
      {"strided q", strided, planes, 0, false},
      {"key at offset 2", random_bf16({1, 2, h * w, 64}, 103), {{at2.narrow(1, 0, 1), planes[0].v}, planes[1]}, 3, false},
      {"value at offset 4", random_bf16({1, 2, h * w, 64}, 103), {planes[0], {planes[1].k, at4.narrow(1, 0, 1)}}, 8, true},
  };
  for (const auto& c : cases) {
    const Recorded r = record(c.q, c.planes, h, w, false);
    ASSERT_EQ(r.records.size(), 1u) << c.what;
    const auto& [buffer, offset] = r.records[0].buffers.at(c.index);
    if (c.in_place) {
      EXPECT_EQ(buffer.contents, storage.data_ptr()) << c.what;
      EXPECT_EQ(offset, 8u) << c.what;  // 4 elements of 2 bytes
    } else {
      EXPECT_NE(buffer.contents, storage.data_ptr()) << c.what;
      EXPECT_EQ(offset, 0u) << c.what;
    }
    std::vector<FlashKV> dense;
    for (const FlashKV& p : c.planes) dense.push_back({p.k.contiguous().clone(), p.v.contiguous().clone()});
    EXPECT_EQ(bits_differ(r.y, ft::reference(c.q.contiguous().clone(), dense, h, w, false)), "") << c.what;
  }
}

// ---- the kernel, built once per process ---------------------------------------------------------

class FlashTensorOpsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// What a call on a tiny grid says ("" when it runs).
std::string tiny_call() {
  const at::Tensor q = at::zeros({1, 1, 4, 64}, at::kBFloat16);
  const std::vector<FlashKV> planes{{q, q}};
  return failure_of([&] { tensorops_window_attention(q, planes, 2, 2, false); });
}

struct Setting {
  const char* what;
  void (*apply)();
  bool available;
  const char* stderr_pattern;  // all that standard error may read
};

void defaults() {}
void older_system() { omb::platform::process_info::set_operating_system_version_for_testing({{26, 3, 9}}); }
void older_gpu() { metal::set_gpu_family_for_testing(metal::GPUFamily::apple9); }
void no_device() { mps::set_available_for_testing(false); }
void pipeline_error() { metal::set_pipeline_failure_for_testing("Compiler encountered an internal error"); }
void narrow_simd() { metal::set_pipeline_properties_for_testing(metal::PipelineProperties{16, 1024, 32768}); }
void few_threads() { metal::set_pipeline_properties_for_testing(metal::PipelineProperties{32, 255, 32768}); }
void just_enough_threads() { metal::set_pipeline_properties_for_testing(metal::PipelineProperties{32, 256, 32768}); }
void compiler_error() {
  metal::register_kernel(metal::KernelDefinition{
      "flash_tensorops_window", {}, true, [](const metal::Macros&) -> metal::KernelInstance {
        throw metal::CompileError("no matching function for call to 'matmul2d'");
      }});
}

void PrintTo(const Setting& s, std::ostream* os) { *os << s.what; }

const Setting kSettings[] = {
    {"defaults", defaults, true, "^$"},
    {"256 threads", just_enough_threads, true, "^$"},
    {"macOS before 26.4", older_system, false, "^$"},
    {"GPU before Apple10", older_gpu, false, "^$"},
    {"no MPS device", no_device, false, "^$"},
    {"pipeline error", pipeline_error, false,
     "^Braxen Flash TensorOps initialization failed: Compiler encountered an internal error\n$"},
    {"SIMD width 16", narrow_simd, false, "^Braxen Flash TensorOps initialization failed: unsupported pipeline resources\n$"},
    {"255 threads", few_threads, false, "^Braxen Flash TensorOps initialization failed: unsupported pipeline resources\n$"},
    {"compiler error", compiler_error, false,
     "^Braxen Flash TensorOps initialization failed: program_source:[0-9]+:[0-9]+: error: no matching function "
     "for call to 'matmul2d'\n$"},
};

// One test per setting, so that the processes can run side by side.
class FlashTensorOpsAvailabilityTest : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(FlashTensorOpsAvailabilityTest, DecidedOnceInItsOwnProcess) {
  const Setting& s = GetParam();
  EXPECT_EXIT(
      {
        s.apply();
        bool ok = flash_tensorops_available() == s.available;
        // Asked again, and through a call: the first answer stands and nothing more is said.
        ok &= flash_tensorops_available() == s.available;
        ok &= tiny_call() == (s.available ? "" : kUnsupported);
        std::fflush(stderr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), s.stderr_pattern)
      << s.what;
}

std::string setting_name(const ::testing::TestParamInfo<Setting>& info) {
  std::string name;
  for (const char* c = info.param.what; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Settings, FlashTensorOpsAvailabilityTest, ::testing::ValuesIn(kSettings), setting_name);

TEST_F(FlashTensorOpsProcessTest, ABuiltKernelStaysBuiltWhateverChangesLater) {
  EXPECT_EXIT(
      {
        bool ok = flash_tensorops_available();
        metal::set_pipeline_failure_for_testing("late");
        omb::platform::process_info::set_operating_system_version_for_testing({{15, 0, 0}});
        ok &= flash_tensorops_available();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(FlashTensorOpsProcessTest, AFailedBuildIsFinalAndReportedOnce) {
  EXPECT_EXIT(
      {
        metal::set_pipeline_failure_for_testing("busy");
        bool ok = !flash_tensorops_available();
        metal::set_pipeline_failure_for_testing("");
        ok &= !flash_tensorops_available();
        ok &= tiny_call() == kUnsupported;
        std::fflush(stderr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^Braxen Flash TensorOps initialization failed: busy\n$");
}

// The device switched off after the build: the kernel stays, the path does not.
TEST_F(FlashTensorOpsProcessTest, TheDeviceStillDecides) {
  EXPECT_EXIT(
      {
        bool ok = flash_tensorops_available();
        mps::set_available_for_testing(false);
        ok &= !flash_tensorops_available();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace bx
