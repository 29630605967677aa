// The BFloat16 surface bridge: construction refusals, pack and unpack against plain reference loops
// (small, padded and odd tile counts, the tile kernels of every form the processor runs, several thread counts), the
// conversions' value table (ties, the FP16 range, infinities, NaN payloads), encode's checks and storage offsets, the asynchronous pack and its failure, and one
// whole offload cycle through a Core ML model that writes into the output surface.
#include "native/common/surface_bridge.h"
#include "native/platform/coreml.h"
#include "native/platform/cpu_form.h"
#include "native/platform/mps.h"
#include "tests/support/coreml_models.h"
#include "tests/support/failure.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace bx {
namespace {

using detail::bf16_to_half;
using detail::half_to_bf16;
namespace cpu = omb::platform::cpu;

// The kernel forms this processor runs (a bridge takes its tile kernels from the form active when
// it is built).
std::vector<cpu::Form> processor_forms() {
  std::vector<cpu::Form> forms;
  for (const cpu::Form form : {cpu::Form::portable, cpu::Form::avx2, cpu::Form::avx512})
    if (cpu::processor_runs(form)) forms.push_back(form);
  return forms;
}

// Every case under every form.
template <typename Case, std::size_t N>
std::vector<std::pair<cpu::Form, Case>> forms_by_case(const Case (&cases)[N]) {
  std::vector<std::pair<cpu::Form, Case>> all;
  for (const cpu::Form form : processor_forms())
    for (const Case& c : cases) all.emplace_back(form, c);
  return all;
}

std::string check_message(const std::function<void()>& f) {
  const std::string failure = omb::test::failure_of(f);
  return failure.empty() ? "(no exception)" : failure;
}

bool is_nan_half(std::uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0; }
bool is_nan_bf16(std::uint16_t b) { return (b & 0x7F80) == 0x7F80 && (b & 0x007F) != 0; }

// A BF16 tensor of rows x channels with varied values, specials included.
at::Tensor activation(int rows, int channels, unsigned seed) {
  at::Tensor t = at::empty({rows, channels}, at::kBFloat16);
  auto* bits = reinterpret_cast<std::uint16_t*>(t.data_ptr());
  std::mt19937 gen(seed);
  const std::uint16_t specials[] = {0x0000, 0x8000, 0x3F80, 0x477F, 0x4780, 0xC780, 0x7F80, 0xFF80, 0x7FC1, 0x0001};
  for (std::int64_t i = 0; i < t.numel(); ++i) {
    bits[i] = i % 97 == 0 ? specials[(i / 97) % 10] : static_cast<std::uint16_t>(gen());
  }
  return t;
}

// Element [0, c, 0, r] of a surface's Core ML view, as raw FP16 bits.
std::uint16_t surface_at(const BFloat16SurfaceBridge::Backing& b, std::int64_t c, std::int64_t r) {
  const auto& s = b.array->strides();
  return static_cast<const std::uint16_t*>(b.array->data_pointer())[c * s[1] + r * s[3]];
}

TEST(SurfaceBridgeConversionTest, ValueTable) {
  struct {
    std::uint16_t bf16, half;
  } pack_cases[] = {
      {0x3F80, 0x3C00},  // 1
      {0x477F, 0x7BF8},  // 65280, representable
      {0x4780, 0x7C00},  // 65536 and beyond: infinity
      {0xC780, 0xFC00},  // -65536
      {0x7F80, 0x7C00},  // infinity
      {0x3380, 0x0001},  // 2^-24, the smallest FP16 subnormal
      {0x3300, 0x0000},  // 2^-25: a tie, to even (zero)
  };
  for (const auto& c : pack_cases) EXPECT_EQ(bf16_to_half(c.bf16), c.half) << std::hex << c.bf16;
  EXPECT_TRUE(is_nan_half(bf16_to_half(0x7FC1)));

  struct {
    std::uint16_t half, bf16;
  } unpack_cases[] = {
      {0x3C04, 0x3F80},  // 1.00390625: low half 0x8000, ties to the even 1.0
      {0x3C0C, 0x3F82},  // 1.01171875: tie, rounds up to the even neighbour
      {0x7BFF, 0x4780},  // 65504 rounds to 65536
      {0x7C00, 0x7F80},  // infinity
      {0xFC00, 0xFF80},
  };
  for (const auto& c : unpack_cases) EXPECT_EQ(half_to_bf16(c.half), c.bf16) << std::hex << c.half;
  // NaNs, high payloads included, stay NaN (the plain rounding would carry 0x7FFF into -0).
  for (std::uint16_t nan : {0x7C01, 0x7E00, 0x7FFF, 0xFFFF}) EXPECT_TRUE(is_nan_bf16(half_to_bf16(nan))) << nan;
}

// Every 16-bit pattern in both directions against libtorch's own conversions, which the bridge
// must match bit for bit apart from NaNs: a NaN keeps its sign, stays NaN, and unpack keeps the
// high payload bits (pack takes the quiet NaN 0x7E00).
TEST(SurfaceBridgeConversionTest, EveryPatternMatchesLibtorchRoundings) {
  for (std::uint32_t i = 0; i < 0x10000u; ++i) {
    const auto bits = static_cast<std::uint16_t>(i);
    float widened;
    const std::uint32_t wide_bits = i << 16;
    std::memcpy(&widened, &wide_bits, sizeof widened);
    const std::uint16_t half = bf16_to_half(bits);
    if (is_nan_bf16(bits)) {
      ASSERT_EQ(half, (bits & 0x8000) | 0x7E00) << std::hex << i;
    } else {
      ASSERT_EQ(half, c10::detail::fp16_ieee_from_fp32_value(widened)) << std::hex << i;
    }
    const std::uint16_t bf16 = half_to_bf16(bits);
    if (is_nan_half(bits)) {
      const float value = c10::detail::fp16_ieee_to_fp32_value(bits);
      std::uint32_t value_bits;
      std::memcpy(&value_bits, &value, sizeof value_bits);
      ASSERT_EQ(bf16, static_cast<std::uint16_t>((value_bits >> 16) | 0x0040)) << std::hex << i;
    } else {
      ASSERT_EQ(bf16, c10::BFloat16(static_cast<float>(c10::Half(bits, c10::Half::from_bits()))).x)
          << std::hex << i;
    }
  }
}

TEST(SurfaceBridgeTest, DimensionsMustBeMultiplesOf16) {
  for (auto [rows, channels] : {std::pair{0, 16}, {16, 0}, {8, 16}, {16, 8}, {1000, 16}, {16, -16}}) {
    EXPECT_EQ(check_message([&] { BFloat16SurfaceBridge bridge(rows, channels); }),
              "Shared activation dimensions must be multiples of 16")
        << rows << "x" << channels;
  }
  BFloat16SurfaceBridge smallest(16, 16);
  EXPECT_EQ(smallest.input.array->shape(), (std::vector<std::int64_t>{1, 16, 1, 16}));
}

// The input surface against the written-out conversion of the activation's bits xb.
void expect_packed(const BFloat16SurfaceBridge& bridge, const std::uint16_t* xb) {
  for (std::int64_t r = 0; r < bridge.rows(); ++r)
    for (std::int64_t c = 0; c < bridge.channels(); ++c)
      ASSERT_EQ(surface_at(bridge.input, c, r), bf16_to_half(xb[r * bridge.channels() + c]))
          << r << "," << c << " " << std::hex << xb[r * bridge.channels() + c];
}

// Unpacks the output surface, whose element [0, c, 0, r] holds output(c, r), and checks every value
// against the written-out conversion.
template <typename Output>
void expect_unpacked(BFloat16SurfaceBridge& bridge, const Output& output) {
  const auto& s = bridge.output.array->strides();
  auto* out = static_cast<std::uint16_t*>(bridge.output.array->data_pointer());
  for (std::int64_t c = 0; c < bridge.channels(); ++c)
    for (std::int64_t r = 0; r < bridge.rows(); ++r) out[c * s[1] + r * s[3]] = output(c, r);
  at::Tensor y = at::empty({bridge.rows(), bridge.channels()}, at::kBFloat16);
  bridge.encode(y, false);
  omb::platform::mps::synchronize();
  const auto* yb = reinterpret_cast<const std::uint16_t*>(y.data_ptr());
  for (std::int64_t r = 0; r < bridge.rows(); ++r)
    for (std::int64_t c = 0; c < bridge.channels(); ++c)
      ASSERT_EQ(yb[r * bridge.channels() + c], half_to_bf16(out[c * s[1] + r * s[3]]))
          << r << "," << c << " " << std::hex << out[c * s[1] + r * s[3]];
}

// The kernels run the grid in runs of tiles whose bounds depend on the grid and the worker count,
// taking a run's whole grid rows in blocks of 4 x 4 tiles: odd tile counts each way put run bounds
// mid-row and leave single tiles; runs of whole grid rows leave blocks short of 4 tiles each way
// (48 x 2560: 3 tiles of rows; 80 x 1040: 5 tiles of rows, a last run of one grid row); the kernels
// take as many workers as the case has threads.
TEST(SurfaceBridgeTest, PackAndUnpackAgainstReferenceLoops) {
  struct Case {
    int rows, channels, threads;
  };
  const Case cases[] = {{16, 16, 1},     {48, 32, 4},     {80, 48, 3},      {208, 112, 3},     {48, 2560, 1},
                        {80, 1040, 2},   {944, 2560, 4},  {944, 2560, 1},   {1376, 7680, 4}};
  const int threads_before = at::get_num_threads();
  for (const auto& [form, k] : forms_by_case(cases)) {
    const int rows = k.rows, channels = k.channels;
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(channels) + " threads " + std::to_string(k.threads) +
                 " " + cpu::form_name(form));
    at::set_num_threads(k.threads);
    std::optional<cpu::ScopedCpuForm> forced(form);
    BFloat16SurfaceBridge bridge(rows, channels);
    forced.reset();
    const at::Tensor x = activation(rows, channels, static_cast<unsigned>(rows));
    bridge.pack(x);
    const auto* xb = reinterpret_cast<const std::uint16_t*>(x.data_ptr());
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t c = 0; c < channels; ++c) {
        const std::uint16_t want = bf16_to_half(xb[r * channels + c]);
        const std::uint16_t got = surface_at(bridge.input, c, r);
        if (is_nan_half(want)) {
          ASSERT_TRUE(is_nan_half(got)) << r << "," << c;
        } else {
          ASSERT_EQ(got, want) << r << "," << c;
        }
      }
    }
    // The output surface holds whatever the model wrote; fill it with every FP16 pattern in turn.
    const auto& s = bridge.output.array->strides();
    auto* out = static_cast<std::uint16_t*>(bridge.output.array->data_pointer());
    for (std::int64_t c = 0; c < channels; ++c) {
      for (std::int64_t r = 0; r < rows; ++r) out[c * s[1] + r] = static_cast<std::uint16_t>(c * 7919 + r * 31);
    }
    at::Tensor y = at::empty({rows, channels}, at::kBFloat16);
    bridge.encode(y, false);
    omb::platform::mps::synchronize();
    const auto* yb = reinterpret_cast<const std::uint16_t*>(y.data_ptr());
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t c = 0; c < channels; ++c) {
        ASSERT_EQ(yb[r * channels + c], half_to_bf16(out[c * s[1] + r])) << r << "," << c;
      }
    }
  }
  at::set_num_threads(threads_before);
}

// Every 16-bit pattern through both kernels, bit for bit against the written-out conversions (NaNs
// included: pack gives the quiet NaN with the sign, unpack keeps the sign and high payload).
TEST(SurfaceBridgeTest, KernelsMatchTheConversionsForEveryPattern) {
  for (const cpu::Form form : processor_forms()) {
    SCOPED_TRACE(cpu::form_name(form));
    constexpr int kRows = 256, kChannels = 256;
    std::optional<cpu::ScopedCpuForm> forced(form);
    BFloat16SurfaceBridge bridge(kRows, kChannels);
    forced.reset();
    at::Tensor x = at::empty({kRows, kChannels}, at::kBFloat16);
    auto* xb = reinterpret_cast<std::uint16_t*>(x.data_ptr());
    for (std::int64_t i = 0; i < x.numel(); ++i) xb[i] = static_cast<std::uint16_t>(i * 40503u);  // a permutation
    bridge.pack(x);
    ASSERT_NO_FATAL_FAILURE(expect_packed(bridge, xb));
    ASSERT_NO_FATAL_FAILURE(expect_unpacked(
        bridge, [&](std::int64_t c, std::int64_t r) { return static_cast<std::uint16_t>((c * kRows + r) * 40503u); }));
  }
}

// Tiles whose values are all zero or normal on both sides take a form's short way; every other tile
// the long one. Every such value goes through short-way tiles here (the values one after the other,
// over and over), and single values outside, or at the edges of, that range are set into a few tiles
// at varied places, so that one value sends its whole tile the long way.
TEST(SurfaceBridgeTest, PlainTilesAndTilesWithOneOtherValue) {
  constexpr int kRows = 256, kChannels = 256;
  struct Plant {
    int row, channel;
  };
  const Plant plants[] = {{0, 0}, {21, 43}, {47, 31}, {128, 255}, {255, 128}, {240, 15}};
  // BF16: half's subnormals and their edge, the normal edges, beyond half, infinity, NaN, zeros.
  const std::uint16_t bf16_others[] = {0x387F, 0x3880, 0xB87F, 0x0001, 0x477F, 0xC7C1, 0x4780, 0x7F80, 0xFFC1, 0x8000};
  // Halves: subnormals and the normal edges, infinity, NaNs, a zero.
  const std::uint16_t half_others[] = {0x03FF, 0x0400, 0x8001, 0x7BFF, 0x7C00, 0xFC00, 0x7E01, 0x7C01, 0x8000, 0x0301};
  std::vector<std::uint16_t> plain_bf16{0x0000, 0x8000}, plain_half{0x0000, 0x8000};
  for (std::uint32_t b = 0x3880; b <= 0x477F; ++b) plain_bf16.insert(plain_bf16.end(), {std::uint16_t(b), std::uint16_t(b | 0x8000)});
  for (std::uint32_t h = 0x0400; h <= 0x7BFF; ++h) plain_half.insert(plain_half.end(), {std::uint16_t(h), std::uint16_t(h | 0x8000)});
  for (const cpu::Form form : processor_forms()) {
    for (std::size_t k = 0; k < std::size(bf16_others); ++k) {
      SCOPED_TRACE(std::string(cpu::form_name(form)) + " value " + std::to_string(k));
      std::optional<cpu::ScopedCpuForm> forced(form);
      BFloat16SurfaceBridge bridge(kRows, kChannels);
      forced.reset();
      at::Tensor x = at::empty({kRows, kChannels}, at::kBFloat16);
      auto* xb = reinterpret_cast<std::uint16_t*>(x.data_ptr());
      for (std::int64_t i = 0; i < x.numel(); ++i) xb[i] = plain_bf16[(i + k * 7919) % plain_bf16.size()];
      for (const Plant& p : plants) xb[p.row * kChannels + p.channel] = bf16_others[k];
      bridge.pack(x);
      ASSERT_NO_FATAL_FAILURE(expect_packed(bridge, xb));
      ASSERT_NO_FATAL_FAILURE(expect_unpacked(bridge, [&](std::int64_t c, std::int64_t r) {
        for (const Plant& p : plants)
          if (p.channel == c && p.row == r) return half_others[k];
        return plain_half[(c * kRows + r + k * 7919) % plain_half.size()];
      }));
    }
  }
}

TEST(SurfaceBridgeTest, EncodeChecksAndOffsets) {
  BFloat16SurfaceBridge bridge(16, 32);
  const std::string mismatch = "Shared activation shape or storage does not match its Metal texture";
  const at::Tensor x = activation(16, 32, 1);
  EXPECT_EQ(check_message([&] { bridge.encode(x.to(at::kHalf), true); }), mismatch);
  EXPECT_EQ(check_message([&] { bridge.encode(activation(17, 32, 1), true); }), mismatch);
  const at::Tensor transposed = activation(32, 16, 2).t();
  EXPECT_EQ(check_message([&] { bridge.encode(transposed, true); }), mismatch);
  EXPECT_EQ(check_message([&] { bridge.pack(transposed); }), "(no exception)");  // made contiguous
  EXPECT_EQ(check_message([&] { bridge.encode(x.view({32, 16}), true); }), "(no exception)");

  // A view at a non-zero storage offset is read from that offset.
  const at::Tensor big = activation(20, 32, 3);
  const at::Tensor view = big.narrow(0, 4, 16);
  ASSERT_GT(view.storage_offset(), 0);
  bridge.pack(view);
  const auto* vb = reinterpret_cast<const std::uint16_t*>(big.data_ptr()) + 4 * 32;
  EXPECT_EQ(surface_at(bridge.input, 5, 3), bf16_to_half(vb[3 * 32 + 5]));
}

TEST(SurfaceBridgeTest, AsynchronousPackAndItsFailure) {
  BFloat16SurfaceBridge bridge(32, 16);
  const at::Tensor x = activation(32, 16, 4);
  bridge.enqueue_pack(x).get();
  EXPECT_EQ(surface_at(bridge.input, 2, 9),
            bf16_to_half(reinterpret_cast<const std::uint16_t*>(x.data_ptr())[9 * 16 + 2]));
  omb::platform::mps::set_command_buffer_failure_for_testing(true);
  const std::shared_future<void> failed = bridge.enqueue_pack(x);
  failed.wait();  // the buffer's status is settled when it completes
  omb::platform::mps::set_command_buffer_failure_for_testing(false);
  EXPECT_EQ(check_message([&] { failed.get(); }), "Flash FFN pack failed on Metal");
}

// Pack, a prediction that writes straight into the output surface, unpack.
TEST(SurfaceBridgeTest, OffloadCycleThroughCoreML) {
  constexpr int kRows = 32, kChannels = 48;
  omb::test::TempDir dir;
  omb::test::CompiledModelWriter writer;
  writer.input("x", {1, kChannels, 1, kRows}).output("y", {1, kChannels, 1, kRows});
  std::vector<float> twice(kChannels * kChannels, 0.0f);
  for (int c = 0; c < kChannels; ++c) twice[c * kChannels + c] = 2.0f;
  writer.linear("x", "y", kChannels, writer.add_float16(twice));
  writer.write(dir / "double.mlmodelc");
  omb::platform::coreml::Error error;
  const auto model = omb::platform::coreml::Model::load(
      dir / "double.mlmodelc", {omb::platform::coreml::ComputeUnits::CPUAndNeuralEngine}, &error);
  ASSERT_TRUE(model) << error.localized_description;

  BFloat16SurfaceBridge bridge(kRows, kChannels);
  const at::Tensor x = at::linspace(-4, 4, kRows * kChannels).view({kRows, kChannels}).to(at::kBFloat16);
  bridge.enqueue_pack(x).get();
  omb::platform::coreml::PredictionOptions options;
  options.output_backings["y"] = bridge.output.array;
  const auto result = model->predict({{"x", bridge.input.array}}, options, &error);
  ASSERT_TRUE(result) << error.localized_description;
  EXPECT_EQ(result->at("y"), bridge.output.array);
  at::Tensor y = at::empty({kRows, kChannels}, at::kBFloat16);
  bridge.encode(y, false);
  omb::platform::mps::synchronize();
  EXPECT_TRUE(y.equal(x * 2));
}

}  // namespace
}  // namespace bx
