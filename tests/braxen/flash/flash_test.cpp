// The Flash decoder at full size over tiny frames: construction, conditions, streams, frame decoding
// (bicubic base, pixel shuffle, previous-frame keys), taps, the hybrid's hooks and every message.
#include "native/braxen/flash/flash.h"

#include "native/braxen/flash/flash_layers.h"
#include "native/braxen/flash/flash_upscale.h"
#include "native/braxen/hybrid/hybrid.h"
#include "native/braxen/layers/weights.h"
#include "native/platform/mps.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/failure.h"
#include "tests/support/flash_inputs.h"
#include "tests/support/temp_dir.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

constexpr const char* kStreamMessage = "Flash流无效或已完成 / Invalid/completed Flash stream";
constexpr const char* kShapeChanged = "Flash低分辨率流尺寸改变 / Flash LR stream shape changed";
constexpr const char* kConditions = "Flash条件或流长度无效 / Invalid Flash prepared conditions or stream length";
constexpr const char* kEndpointShape = "Flash端点与低分辨率流尺寸不符 / Flash endpoint and LR stream shapes do not match";

// Checkpoints written once per test process: the plain one and a few edited variants. The decoder
// reads the same layers at both scales, so one checkpoint serves both.
class Checkpoints {
 public:
  static Checkpoints& instance() {
    static Checkpoints checkpoints;
    return checkpoints;
  }

  // `variant`: "plain", "zero-residual", "bias-residual" or "late-attention".
  const bx::Weights& weights(const std::string& variant) {
    auto found = weights_.find(variant);
    if (found != weights_.end()) return *found->second;
    omb::test::CheckpointSpec spec = omb::test::flash_checkpoint(bx::BraxCheckpoint::FlashX4);
    if (variant == "zero-residual") {
      spec.zero("residual_projection.weight");
      spec.zero("residual_projection.bias");
    } else if (variant == "bias-residual") {
      spec.zero("residual_projection.weight");
      spec.pattern("residual_projection.bias", bias_pattern());
    } else if (variant == "late-attention") {
      // Attention reaches the tokens only in the last block, so a frame's keys in every block depend
      // on that frame alone.
      for (int block = 0; block < bx::kFlashBlocks - 1; ++block) {
        const std::string name = bx::detail::flash::block_name(block) + ".attention.output";
        spec.zero(name + ".weight");
        spec.zero(name + ".bias");
      }
    }
    const std::filesystem::path path = dir_ / (variant + ".safetensors");
    omb::test::write_checkpoint(path, spec);
    auto weights = std::make_unique<bx::Weights>(path.string(), omb::platform::mps::device(), at::kBFloat16, false,
                                                 bx::BraxCheckpoint::FlashX4, true);
    return *weights_.emplace(variant, std::move(weights)).first->second;
  }

  // Residual channel c (0 to 767) gets the integer (c mod 251) - 125, exact in BF16.
  static std::vector<double> bias_pattern() {
    std::vector<double> values;
    for (int c = 0; c < 768; ++c) values.push_back(c % 251 - 125);
    return values;
  }

 private:
  omb::test::TempDir dir_;
  std::map<std::string, std::unique_ptr<bx::Weights>> weights_;
};

using omb::test::lr_frame;
using omb::test::random_bf16;

std::int64_t grid(std::int64_t size, int scale) { return (size + 16 / scale - 1) / (16 / scale); }

class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override { at::set_num_threads(2); }

  // A stream over two conditions prepared from random latents of the frame's token grid.
  static bx::FlashState stream(bx::Flash& flash, int count, int h, int w, std::uint64_t seed = 1) {
    const std::int64_t gh = grid(h, flash.scale);
    const std::int64_t gw = grid(w, flash.scale);
    auto start = flash.prepare(random_bf16({1, 48, gh, gw}, seed));
    auto end = flash.prepare(random_bf16({1, 48, gh, gw}, seed + 1));
    return flash.begin(start, end, count, h, w);
  }
};

TEST_F(FlashTest, ConstructorChecksTheScaleAndPrintsTheBackendAtScaleTwo) {
  const bx::Weights& weights = Checkpoints::instance().weights("plain");
  EXPECT_THROW(bx::Flash(weights, nullptr, 3, false), c10::Error);
  EXPECT_THROW(bx::Flash(weights, nullptr, 8, false), c10::Error);

  ::testing::internal::CaptureStderr();
  bx::Flash x4(weights, nullptr, 4, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(x4.tensorops);

  ::testing::internal::CaptureStderr();
  bx::Flash x2(weights, nullptr, 2, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Braxen Flash backend=tensorops-window\n");
  EXPECT_TRUE(x2.tensorops);

  ::testing::internal::CaptureStderr();
  bx::Flash x2_metal(weights, nullptr, 2, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Braxen Flash backend=metal-window\n");
  EXPECT_FALSE(x2_metal.tensorops);
}

TEST_F(FlashTest, PrepareEncodesEveryBlockOfAKeyframe) {
  bx::Flash flash(Checkpoints::instance().weights("plain"), nullptr, 4, false);
  const auto condition = flash.prepare(random_bf16({1, 48, 3, 5}, 2));
  EXPECT_EQ(condition->owner, &flash);
  EXPECT_EQ(condition->batch, 1);
  EXPECT_EQ(condition->height, 3);
  EXPECT_EQ(condition->width, 5);
  for (const bx::FlashKV& kv : condition->kv) {
    EXPECT_EQ(kv.k.sizes(), (at::IntArrayRef{1, 2, 15, 64}));
    EXPECT_EQ(kv.v.sizes(), (at::IntArrayRef{1, 2, 15, 64}));
    EXPECT_EQ(kv.k.scalar_type(), at::kBFloat16);
  }
  for (const auto& bad : {std::vector<std::int64_t>{1, 47, 3, 5}, {48, 3, 5}, {1, 1, 48, 3, 5}}) {
    EXPECT_EQ(omb::test::failure_of([&] { flash.prepare(random_bf16(bad, 3)); }),
              "Flash端点须为[B,48,H,W] / Expected Flash endpoint [B,48,H,W]")
        << bad.size() << " dimensions";
  }
}

// Conditions built by hand (begin reads only their sizes, owner and keys).
std::shared_ptr<bx::FlashCondition> condition_of(const bx::Flash& flash, std::int64_t batch, std::int64_t h,
                                                 std::int64_t w) {
  auto condition = std::make_shared<bx::FlashCondition>();
  condition->batch = batch;
  condition->height = h;
  condition->width = w;
  condition->owner = &flash;
  for (bx::FlashKV& kv : condition->kv) {
    kv.k = at::zeros({batch, 2, h * w, 64}, at::kBFloat16);
    kv.v = at::zeros({batch, 2, h * w, 64}, at::kBFloat16);
  }
  return condition;
}

TEST_F(FlashTest, BeginChecksConditionsAndTheFrameSize) {
  const bx::Weights& weights = Checkpoints::instance().weights("plain");
  bx::Flash flash(weights, nullptr, 4, false);
  bx::Flash other(weights, nullptr, 4, false);
  const auto start = condition_of(flash, 1, 60, 34);
  const auto end = condition_of(flash, 1, 60, 34);

  const bx::FlashState state = flash.begin(start, end, 16, 240, 136);
  EXPECT_EQ(state.position, 0);
  EXPECT_EQ(state.count, 16);
  EXPECT_EQ(state.height, 240);
  EXPECT_EQ(state.width, 136);
  EXPECT_EQ(state.batch, 1);
  EXPECT_EQ(state.owner, &flash);
  EXPECT_EQ(state.start, nullptr);  // without tensor-ops the keys are concatenated instead
  EXPECT_EQ(state.endpoints[3].k.sizes(), (at::IntArrayRef{1, 2, 2 * 60 * 34, 64}));
  EXPECT_FALSE(state.previous[0].k.defined());
  EXPECT_NO_THROW(flash.begin(start, end, 2, 237, 133));

  struct Case {
    std::shared_ptr<bx::FlashCondition> start, end;
    int count, height, width;
    const char* message;
  };
  const Case cases[] = {
      {start, end, 1, 240, 136, kConditions},
      {nullptr, end, 16, 240, 136, kConditions},
      {start, nullptr, 16, 240, 136, kConditions},
      {condition_of(other, 1, 60, 34), end, 16, 240, 136, kConditions},
      {start, end, 16, 241, 136, kEndpointShape},
      {start, end, 16, 240, 0, kEndpointShape},
      {start, condition_of(flash, 1, 60, 33), 16, 240, 136, kEndpointShape},
      {start, condition_of(flash, 2, 60, 34), 16, 240, 136, kEndpointShape},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(omb::test::failure_of([&] { flash.begin(c.start, c.end, c.count, c.height, c.width); }), c.message)
        << "count " << c.count << " size " << c.height << "x" << c.width;
  }
}

// With a zero residual projection the decoded frame is the float32 bicubic enlargement of the padded
// frame, rounded once and cropped; frame sizes are not multiples of the token cell.
TEST_F(FlashTest, ZeroResidualLeavesTheBicubicBase) {
  for (const auto& [scale, h, w] : {std::tuple<int, int, int>{4, 13, 15}, {4, 16, 9}, {2, 27, 30}, {2, 32, 17}}) {
    bx::Flash flash(Checkpoints::instance().weights("zero-residual"), nullptr, scale, false);
    bx::FlashState state = stream(flash, 2, h, w);
    for (int frame = 0; frame < 2; ++frame) {
      const at::Tensor lr = lr_frame(h, w, 20 + frame);
      const at::Tensor y = flash.decode(lr, state);
      const int f = 16 / scale;
      const at::Tensor padded = at::replication_pad2d(lr.to(at::kFloat), {0, (f - w % f) % f, 0, (f - h % f) % f});
      const at::Tensor base =
          at::upsample_bicubic2d(padded, {scale * padded.size(2), scale * padded.size(3)}, false).to(at::kBFloat16);
      ASSERT_EQ(y.sizes(), (at::IntArrayRef{1, 3, scale * h, scale * w}));
      EXPECT_EQ(y.scalar_type(), at::kBFloat16);
      EXPECT_TRUE(at::equal(y, base.narrow(2, 0, scale * h).narrow(3, 0, scale * w)))
          << "x" << scale << " " << h << "x" << w << " frame " << frame;
    }
    EXPECT_EQ(state.position, 2);
  }
}

// A bias-only residual on a black frame: output pixel (c, 16 i + dy, 16 j + dx) is residual channel
// c * 256 + dy * 16 + dx of token (i, j).
TEST_F(FlashTest, BiasOnlyResidualPinsThePixelShuffleOrder) {
  const std::vector<double> bias = Checkpoints::bias_pattern();
  for (const int scale : {2, 4}) {
    bx::Flash flash(Checkpoints::instance().weights("bias-residual"), nullptr, scale, false);
    const int size = 32 / scale;  // a 2 x 2 token grid
    bx::FlashState state = stream(flash, 2, size, size);
    const at::Tensor y = flash.decode(at::zeros({1, 3, size, size}, at::kBFloat16), state).to(at::kFloat);
    ASSERT_EQ(y.sizes(), (at::IntArrayRef{1, 3, 32, 32}));
    const auto out = y.accessor<float, 4>();
    int wrong = 0;
    for (int c = 0; c < 3; ++c) {
      for (int row = 0; row < 32; ++row) {
        for (int column = 0; column < 32; ++column) {
          wrong += out[0][c][row][column] != bias[c * 256 + (row % 16) * 16 + column % 16];
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "x" << scale;
  }
}

// Frame C of [A, B, C] and of [D, B, C] sees the same previous keys (B's own), so it decodes the same;
// frame B sees A's or D's and differs. Reading the first half of the stored previous keys (the frame
// before the previous one) breaks the first property.
TEST_F(FlashTest, OnlyThePreviousFramesOwnKeysReachTheNextFrame) {
  for (const auto& [scale, tensorops] : {std::pair<int, bool>{4, false}, {2, false}, {2, true}}) {
    bx::Flash flash(Checkpoints::instance().weights("late-attention"), nullptr, scale, tensorops);
    ASSERT_EQ(flash.tensorops, tensorops);
    const int size = 64 / scale;  // a 4 x 4 token grid
    const at::Tensor a = lr_frame(size, size, 31);
    const at::Tensor b = lr_frame(size, size, 32);
    const at::Tensor c = lr_frame(size, size, 33);
    const at::Tensor d = lr_frame(size, size, 34);
    std::vector<at::Tensor> first, second;
    for (auto* out : {&first, &second}) {
      bx::FlashState state = stream(flash, 3, size, size, 7);
      out->push_back(flash.decode(out == &first ? a : d, state));
      out->push_back(flash.decode(b, state));
      out->push_back(flash.decode(c, state));
    }
    EXPECT_FALSE(at::equal(first[1], second[1])) << "x" << scale << " tensorops " << tensorops;
    EXPECT_TRUE(at::equal(first[2], second[2])) << "x" << scale << " tensorops " << tensorops;
  }
}

// At scale 2 the tensor-ops window attention reads the same keys (stored pre-rotated, the previous
// frame's at time -1) as the Metal window kernel reads concatenated and rotated per frame: the two
// attention kernels differ only in the last places of their roundings, and so do the frames, over
// conditions, a first frame (three planes) and later frames (four planes).
TEST_F(FlashTest, TensorOpsWindowDecodesLikeTheMetalWindowAtScaleTwo) {
  const bx::Weights& weights = Checkpoints::instance().weights("plain");
  bx::Flash tensorops(weights, nullptr, 2, true);
  bx::Flash metal(weights, nullptr, 2, false);
  ASSERT_TRUE(tensorops.tensorops);
  ASSERT_FALSE(metal.tensorops);
  const int h = 35, w = 58;  // a 5 x 8 token grid, padded
  bx::FlashState a = stream(tensorops, 3, h, w, 3);
  bx::FlashState b = stream(metal, 3, h, w, 3);
  for (int frame = 0; frame < 3; ++frame) {
    const at::Tensor lr = lr_frame(h, w, 40 + frame);
    const at::Tensor x = tensorops.decode(lr, a).to(at::kFloat);
    const at::Tensor y = metal.decode(lr, b).to(at::kFloat);
    ASSERT_EQ(x.sizes(), y.sizes());
    const double worst = (x - y).abs().max().item<double>();
    const double mean = (x - y).abs().mean().item<double>();
    // Pixels reach about 4, where a BF16 unit is 2^-6: at most a few units anywhere, a fraction of
    // one on average (another frame changes them by about 0.7 on average).
    EXPECT_LE(worst, 4.0 / 64) << "frame " << frame;
    EXPECT_LE(mean, 0.5 / 64) << "frame " << frame;
  }
  EXPECT_FALSE(a.previous[0].k.defined());  // the last frame keeps no keys for a next one
  EXPECT_EQ(a.position, 3);
}

TEST_F(FlashTest, StreamRefusesExtraFramesOtherSizesAndOtherDecoders) {
  const bx::Weights& weights = Checkpoints::instance().weights("plain");
  bx::Flash flash(weights, nullptr, 4, false);
  bx::Flash other(weights, nullptr, 4, false);
  bx::FlashState state = stream(flash, 2, 13, 15);

  // 14 x 15 pads to the same token grid, yet it is not the stream's size.
  for (const auto& bad : {lr_frame(14, 15, 1), lr_frame(13, 16, 1), at::zeros({2, 3, 13, 15}, at::kBFloat16),
                          at::zeros({1, 4, 13, 15}, at::kBFloat16), at::zeros({3, 13, 15}, at::kBFloat16)}) {
    EXPECT_EQ(omb::test::failure_of([&] { flash.decode(bad, state); }), kShapeChanged) << bad.sizes();
  }
  EXPECT_EQ(state.position, 0);
  EXPECT_EQ(omb::test::failure_of([&] { other.decode(lr_frame(13, 15, 1), state); }), kStreamMessage);
  flash.decode(lr_frame(13, 15, 1), state);
  flash.decode(lr_frame(13, 15, 2), state);
  EXPECT_EQ(state.position, 2);
  EXPECT_EQ(omb::test::failure_of([&] { flash.decode(lr_frame(13, 15, 3), state); }), kStreamMessage);
}

// A decode that fails after some blocks already replaced the previous-frame keys ends the stream:
// a retry would otherwise decode against the failed frame's keys.
TEST_F(FlashTest, FailurePartWayEndsTheStream) {
  bx::Flash flash(Checkpoints::instance().weights("plain"), nullptr, 4, false);
  bx::FlashState state = stream(flash, 4, 8, 8);
  flash.tap = [](const std::string& stage, const at::Tensor&) {
    if (stage == "flash.block0") throw std::runtime_error("cancelled");
  };
  EXPECT_EQ(omb::test::failure_of([&] { flash.decode(lr_frame(8, 8, 1), state); }), "cancelled");
  flash.tap = nullptr;
  EXPECT_EQ(omb::test::failure_of([&] { flash.decode(lr_frame(8, 8, 1), state); }), kStreamMessage);
}

TEST_F(FlashTest, TapsFireOnTheFirstFrameOnly) {
  bx::Flash flash(Checkpoints::instance().weights("plain"), nullptr, 4, false);
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> calls;
  flash.tap = [&](const std::string& stage, const at::Tensor& value) {
    calls.emplace_back(stage, value.sizes().vec());
  };
  bx::FlashState state = stream(flash, 2, 11, 6);  // a 3 x 2 token grid
  const at::Tensor first = flash.decode(lr_frame(11, 6, 1), state);
  flash.decode(lr_frame(11, 6, 2), state);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::vector<std::int64_t>>{"flash.pre", {1, 6, 512}}));
  EXPECT_EQ(calls[1], (std::pair<std::string, std::vector<std::int64_t>>{"flash.block0", {1, 6, 512}}));
  EXPECT_EQ(calls[2], (std::pair<std::string, std::vector<std::int64_t>>{"flash.rgb", {1, 3, 44, 24}}));
}

// A hybrid that records what it is asked and declines, or serves the FFN with zeros.
class RecordingHybrid : public bx::Hybrid {
 public:
  explicit RecordingHybrid(bool serve_ffn) : serve_ffn_(serve_ffn) {}
  at::Tensor wan_ffn(const at::Tensor&, int) override { return {}; }
  at::Tensor flash_ffn(const at::Tensor& x, int block) override {
    ffn_blocks.push_back(block);
    return serve_ffn_ ? at::zeros_like(x) : at::Tensor();
  }
  std::function<at::Tensor()> submit_flash(const at::Tensor&, int, unsigned) override { return {}; }
  at::Tensor local_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor&, int h, int w,
                             bool condition) override {
    attention.push_back({q.size(2), k.size(2), h, w, condition});
    return {};
  }
  struct Call {
    std::int64_t queries, keys;
    int h, w;
    bool condition;
    bool operator==(const Call& o) const {
      return queries == o.queries && keys == o.keys && h == o.h && w == o.w && condition == o.condition;
    }
  };
  std::vector<int> ffn_blocks;
  std::vector<Call> attention;

 private:
  bool serve_ffn_;
};

// At scale 4 the hybrid is asked for every attention (one condition plane in prepare, three planes on
// the first frame, four afterwards) and every FFN by block number; when it declines both, the result
// is the decoder's own.
TEST_F(FlashTest, HybridIsAskedAndItsDeclineChangesNothing) {
  const bx::Weights& weights = Checkpoints::instance().weights("plain");
  RecordingHybrid hybrid(false);
  bx::Flash with(weights, &hybrid, 4, false);
  bx::Flash without(weights, nullptr, 4, false);
  std::vector<at::Tensor> outputs[2];
  for (bx::Flash* flash : {&with, &without}) {
    auto start = flash->prepare(random_bf16({1, 48, 2, 3}, 5));
    auto end = flash->prepare(random_bf16({1, 48, 2, 3}, 6));
    bx::FlashState state = flash->begin(start, end, 2, 8, 12);
    for (int frame = 0; frame < 2; ++frame) {
      outputs[flash == &with ? 0 : 1].push_back(flash->decode(lr_frame(8, 12, 40 + frame), state));
    }
  }
  EXPECT_TRUE(at::equal(outputs[0][0], outputs[1][0]));
  EXPECT_TRUE(at::equal(outputs[0][1], outputs[1][1]));

  std::vector<RecordingHybrid::Call> expected;
  std::vector<int> blocks;
  for (int condition = 0; condition < 2; ++condition) {
    for (int block = 0; block < 9; ++block) expected.push_back({6, 6, 2, 3, true}), blocks.push_back(block);
  }
  for (const std::int64_t planes : {3, 4}) {
    for (int block = 0; block < 10; ++block) expected.push_back({6, planes * 6, 2, 3, false}), blocks.push_back(block);
  }
  EXPECT_EQ(hybrid.attention, expected);
  EXPECT_EQ(hybrid.ffn_blocks, blocks);
}

TEST_F(FlashTest, HybridFeedForwardReplacesTheDecodersOwn) {
  const bx::Weights& weights = Checkpoints::instance().weights("plain");
  RecordingHybrid hybrid(true);
  bx::Flash with(weights, &hybrid, 4, false);
  bx::Flash without(weights, nullptr, 4, false);
  at::Tensor outputs[2];
  for (bx::Flash* flash : {&with, &without}) {
    bx::FlashState state = stream(*flash, 2, 8, 8);
    outputs[flash == &with ? 0 : 1] = flash->decode(lr_frame(8, 8, 50), state);
  }
  EXPECT_FALSE(at::equal(outputs[0], outputs[1]));
}

}  // namespace
