// The Wan model on the reduced widths (hidden 512 in 4 heads): exact checks the architecture allows
// (a zero output projection returns the noise, an output bias pattern pins the unpatchify, zeroed
// out-projections make every block an identity so that the embedding, the conditioning branch and
// the head can be held against float64), the ring after nine keyframes, the input checks, the
// factors of the checkpoint kinds, cancellation at a tap, the hybrid hook, the shape check of the
// checkpoint, and one step of a full-shape checkpoint.
#include "native/braxen/wan/wan.h"

#include "native/braxen/wan/wan_positions.h"
#include "native/braxen/layers/weights.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/failure.h"
#include "tests/support/temp_dir.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bx {
namespace {

using omb::test::failure_of;
using omb::test::wan_stored_name;

// The tests compare each of these with the whole text of the thrown exception, so the wording in
// the model, both language halves included, must change together with the constant here.
constexpr const char* kShapeMessage = "Wan 条件帧须为 BCHW，噪声须为 BC1HW / Wan expects BCHW conditioning and BC1HW noise";
constexpr const char* kFactorMessage = "Invalid Wan conditioning dimensions / Wan 条件帧尺寸无效";
constexpr const char* kGridMessage = "Wan 潜变量与条件帧网格不匹配 / Wan latent/conditioning grid mismatch";
constexpr const char* kStreamMessage =
    "Wan 流式网格已改变，请创建新的状态 / Wan streaming grid changed; create a fresh Wan state";

at::Generator generator(std::uint64_t seed) { return at::make_generator<at::CPUGeneratorImpl>(seed); }
at::Tensor f64(const at::Tensor& t) { return t.to(at::kDouble); }

// Norm of the difference divided by the norm of `expected`, so the argument order matters. Both
// sides are widened to float64 first, which keeps the subtraction itself from rounding in BF16. An
// all-zero `expected` gives NaN or infinity, and EXPECT_LT fails on either.
double relative_error(const at::Tensor& actual, const at::Tensor& expected) {
  return (f64(actual) - f64(expected)).norm().item<double>() / f64(expected).norm().item<double>();
}

// Conditioning in [-1, 1] (BF16) and float32 noise for a token grid of h x w at `factor`.
struct Inputs {
  at::Tensor cond, noise;
};
// A token covers `factor` x `factor` conditioning pixels and 2 x 2 latent cells: inputs(2, 3, 32,
// seed) gives a 64 x 96 frame and 4 x 6 noise. Both tensors come from one generator, and a braced
// list is evaluated left to right, so a seed reproduces the same pair.
Inputs inputs(std::int64_t h, std::int64_t w, std::int64_t factor, std::uint64_t seed) {
  at::Generator gen = generator(seed);
  return {(at::rand({1, 3, h * factor, w * factor}, gen) * 2 - 1).to(at::kBFloat16),
          at::randn({1, 48, 1, 2 * h, 2 * w}, gen)};
}

// Stored names of the block projections whose outputs are added to the residual stream.
std::vector<std::string> output_projections(BraxCheckpoint kind) {
  // The names must be those the spec is keyed by: a Generic checkpoint uses the runtime names
  // directly, the other kinds go through wan_stored_name. With three layers and two parts per
  // block, 30 blocks give 180 names.
  std::vector<std::string> names;
  for (int block = 0; block < WanDims::blocks; ++block)
    for (const char* layer : {".attn1.to_out.0", ".attn2.to_out.0", ".ffn.net.2"}) {
      const std::string runtime = "blocks." + std::to_string(block) + layer;
      for (const char* part : {".weight", ".bias"})
        names.push_back(kind == BraxCheckpoint::Generic ? runtime + part : wan_stored_name(runtime + part));
    }
  return names;
}

// Owns the checkpoint directory and the opened weights. A Wan is built on a Weights reference, and
// the fixture's members outlive the locals of a test body, so the weights are still there when
// each Wan is destroyed.
class WanTest : public ::testing::Test {
 protected:
  // Small tensors: one thread spends no time in barriers.
  void SetUp() override { at::set_num_threads(1); }

  // Writes `spec` and opens it as `kind`, CPU, BF16.
  Weights& open(const omb::test::CheckpointSpec& spec, BraxCheckpoint kind) {
    // The counter gives each call its own file, so a test that opens several checkpoints does not
    // overwrite the one behind an earlier Weights.
    const std::filesystem::path path = dir_ / ("wan" + std::to_string(files_++) + ".safetensors");
    omb::test::write_checkpoint(path, spec);
    // Held by pointer because the returned reference must survive later calls: when the vector
    // grows it moves the pointers, not the Weights objects.
    weights_.push_back(std::make_unique<Weights>(path.string(), at::kCPU, at::kBFloat16, false, kind, false));
    return *weights_.back();
  }
  Weights& open(BraxCheckpoint kind) { return open(omb::test::wan_checkpoint(kind), kind); }

  // Must agree with the shapes wan_checkpoint writes by default, since the Wan constructor refuses
  // a checkpoint of other widths.
  static WanDims reduced() { return omb::test::WanOptions::reduced().dims; }

  // Declared before `weights_`: members are destroyed in reverse order, so the Weights go away
  // before the directory they were opened from.
  omb::test::TempDir dir_;
  int files_ = 0;
  std::vector<std::unique_ptr<Weights>> weights_;
};

// With weight and bias both zero the prediction is exactly zero, and the result, noise minus
// prediction, is the noise rounded to BF16. That permits a bitwise comparison whatever the blocks
// compute.
TEST_F(WanTest, ZeroOutputProjectionReturnsTheNoise) {
  omb::test::CheckpointSpec spec = omb::test::wan_checkpoint(BraxCheckpoint::WanX4);
  spec.zero(wan_stored_name("proj_out.weight"));
  spec.zero(wan_stored_name("proj_out.bias"));
  Wan wan(open(spec, BraxCheckpoint::WanX4), nullptr, reduced());
  // The step number is also the seed, so the second keyframe has other content. The grid stays 2 x
  // 3 because a stream refuses a change of grid.
  for (std::uint64_t step = 0; step < 2; ++step) {
    const Inputs in = inputs(2, 3, 32, step);
    const at::Tensor out = wan.step(in.cond, in.noise);
    ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{1, 48, 4, 6}));
    ASSERT_EQ(out.scalar_type(), at::kBFloat16);
    EXPECT_TRUE(out.equal(in.noise.squeeze(2).to(at::kBFloat16)));
  }
  EXPECT_EQ(wan.frames(), 2);
}

// A zero weight makes the output projection return its bias for every token, and zero noise turns
// the result into the negated bias. Only the placement of the 192 values is then left to test.
TEST_F(WanTest, OutputBiasPatternPinsTheUnpatchify) {
  omb::test::CheckpointSpec spec = omb::test::wan_checkpoint(BraxCheckpoint::WanX4);
  spec.zero(wan_stored_name("proj_out.weight"));
  std::vector<double> bias;
  // 192 is 2 x 2 patch cells times 48 channels. Each k is below 256 and so fits the 8 significant
  // bits of BF16; dividing by 64 changes only the exponent. The values are all different, so
  // swapped axes cannot go unnoticed.
  for (int k = 0; k < 192; ++k) bias.push_back(k / 64.0);  // exact in BF16
  spec.pattern(wan_stored_name("proj_out.bias"), bias);
  Wan wan(open(spec, BraxCheckpoint::WanX4), nullptr, reduced());
  const std::int64_t h = 2, w = 3;
  Inputs in = inputs(h, w, 32, 1);
  in.noise.zero_();
  const at::Tensor out = wan.step(in.cond, in.noise);
  // Token (y, x) value (py * 2 + px) * 48 + c lands on channel c, pixel (2y + py, 2x + px).
  at::Tensor expected = at::empty({1, 48, 2 * h, 2 * w}, at::kFloat);
  auto e = expected.accessor<float, 4>();
  // The parities of row and column select the patch cell. Channel 5 at row 3, column 2 has py = 1
  // and px = 0, so it takes bias[(1 * 2 + 0) * 48 + 5] = bias[101] and is expected to be -101 /
  // 64.
  for (int c = 0; c < 48; ++c)
    for (int row = 0; row < 2 * h; ++row)
      for (int col = 0; col < 2 * w; ++col) e[0][c][row][col] = -static_cast<float>(bias[(row % 2 * 2 + col % 2) * 48 + c]);
  EXPECT_TRUE(out.to(at::kFloat).equal(expected));
}

// float64 models of the embedding, the conditioning branch and the head, from the stored weights.
struct Reference {
  const Weights& weights;

  // Reads through the same Weights as the model, so rounding of the stored values is common to
  // both sides and the measured error comes from the arithmetic.
  at::Tensor get(const std::string& name) const { return f64(weights.get(name)); }
  // The weight is laid out [out, in], hence the transpose. A bias is required and no
  // `.weight_scale` is applied, so use this only for layers stored that way.
  at::Tensor linear(const at::Tensor& x, const std::string& name) const {
    return at::matmul(x, get(name + ".weight").t()) + get(name + ".bias");
  }
  // The mean square runs over dimension 1, the channels of a BCHW tensor, separately at each
  // pixel. Epsilon sits inside the root, which keeps an all-zero pixel at zero instead of NaN.
  at::Tensor rms2(const at::Tensor& x, const std::string& weight) const {
    return x / at::sqrt(x.square().mean(1, true) + 1e-6) * get(weight).view({1, -1, 1, 1});
  }
  at::Tensor conv(const at::Tensor& x, const std::string& name, int stride, int padding) const {
    return at::conv2d(x, get(name + ".weight"), get(name + ".bias"), stride, padding);
  }
  // Takes no input, so the embedding is the same at every step. The 128 angles fall geometrically
  // from 1000; entry 64, for example, is 1000 * 10000^(-0.5) = 10. Cosines fill the first half of
  // the 256 values and sines the second, an order the following linear layer depends on.
  at::Tensor time_embedding() const {
    const at::Tensor a = at::exp(at::arange(128, at::kDouble) * -std::log(10000.0) / 128.0) * 1000.0;
    const at::Tensor s = at::cat({at::cos(a), at::sin(a)}).reshape({1, 1, 256});
    return linear(at::silu(linear(s, "condition_embedder.time_embedder.linear_1")),
                  "condition_embedder.time_embedder.linear_2");
  }
  // Tokens after the patch embedding plus the conditioning branch, [1, L, C].
  at::Tensor pre(const at::Tensor& cond, const at::Tensor& noise, std::int64_t factor) const {
    // With a single latent frame the depth axis is squeezed out of both noise and kernel, which
    // leaves a 2D convolution. Stride 2 turns the 2h x 2w latent into h x w patches, and
    // flattening puts patch (y, x) at token y * w + x.
    const at::Tensor x = at::conv2d(f64(noise).squeeze(2), get("patch_embedding.weight").squeeze(2),
                                    get("patch_embedding.bias"), 2)
                             .flatten(2)
                             .transpose(1, 2);
    // Unshuffling by half the factor leaves the other halving to the stride of conv2. For a 96 x
    // 64 frame at factor 32, unshuffling by 16 gives 768 channels on 6 x 4 cells, and conv2 brings
    // these to 3 x 2, one per token. At factor 16 the first convolution sees 192 channels instead.
    at::Tensor c = at::pixel_unshuffle(f64(cond), factor / 2);
    c = at::silu(rms2(conv(c, "lq_proj.conv1", 1, 0), "lq_proj.norm1.weight"));
    c = at::silu(rms2(conv(c, "lq_proj.conv2", 2, 1), "lq_proj.norm2.weight"));
    return x + linear(c.flatten(2).transpose(1, 2), "lq_proj.out_proj");
  }
  // The restored latent from the last block's tokens x [1, L, C].
  at::Tensor head(const at::Tensor& x, const at::Tensor& noise, std::int64_t h, std::int64_t w) const {
    // The one time embedding row is broadcast over both rows of the table: row 0 then shifts the
    // normalised tokens and row 1 scales them, as an offset from 1.
    const at::Tensor m = get("scale_shift_table") + time_embedding();  // [1, 2, C]
    const at::Tensor xd = f64(x);
    const at::Tensor mean = xd.mean(-1, true);
    const at::Tensor normed = (xd - mean) / at::sqrt((xd - mean).square().mean(-1, true) + 1e-6);
    const at::Tensor tokens = linear(normed * (1 + m.select(1, 1)) + m.select(1, 0), "proj_out");  // [1, L, 192]
    at::Tensor prediction = at::empty({1, 48, 2 * h, 2 * w}, at::kDouble);
    auto p = prediction.accessor<double, 4>();
    auto t = tokens.accessor<double, 3>();
    // Unpatchify spelled out by index so that it shares no reshape with the model. On a grid two
    // tokens wide, token 3 is (y, x0) = (1, 1); its value 50 = (0 * 2 + 1) * 48 + 2 has py = 0, px
    // = 1, c = 2 and lands on channel 2, pixel (2, 3).
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x0 = 0; x0 < w; ++x0)
        for (int py = 0; py < 2; ++py)
          for (int px = 0; px < 2; ++px)
            for (int c = 0; c < 48; ++c) p[0][c][2 * y + py][2 * x0 + px] = t[0][y * w + x0][(py * 2 + px) * 48 + c];
    return f64(noise).squeeze(2) - prediction;
  }
};

// Zeroed output projections make all three branches of a block add zero to the residual stream, so
// the tokens must leave the last block bit for bit as they entered the first.
TEST_F(WanTest, IdentityBlocksLeaveEmbeddingConditioningAndHeadToCheckInFloat64) {
  for (const BraxCheckpoint kind : {BraxCheckpoint::WanX4, BraxCheckpoint::WanX2}) {
    omb::test::CheckpointSpec spec = omb::test::wan_checkpoint(kind);
    for (const std::string& name : output_projections(kind)) spec.zero(name);
    Weights& weights = open(spec, kind);
    Wan wan(weights, nullptr, reduced());
    const std::int64_t factor = kind == BraxCheckpoint::WanX2 ? 16 : 32;
    // Height and width differ so that an exchange of the two shows up.
    const std::int64_t h = 3, w = 2;
    std::vector<at::Tensor> seen;
    // The prediction is left out so that `seen` holds token tensors only and its last entry is the
    // output of the last block. Cloning keeps each entry independent of later in-place writes.
    wan.tap = [&seen](const std::string& stage, const at::Tensor& value) {
      if (stage != "wan.model_pred") seen.push_back(value.clone());
    };
    const Inputs in = inputs(h, w, factor, 3);
    const at::Tensor out = wan.step(in.cond, in.noise);
    ASSERT_EQ(seen.size(), 31u);  // "wan.pre" and one "wan.block" per block
    for (std::size_t block = 1; block < seen.size(); ++block) ASSERT_TRUE(seen[block].equal(seen[0])) << block;

    const Reference reference{weights};
    EXPECT_LT(relative_error(seen[0], reference.pre(in.cond, in.noise, factor)), 0.01);
    // The reference head starts from the tokens the model itself produced, so an error in the
    // embedding or conditioning branch is not counted again here.
    EXPECT_LT(relative_error(out, reference.head(seen.back(), in.noise, h, w)), 0.01);
    // The noise dominates the result: the prediction alone must match too.
    EXPECT_LT(relative_error(f64(in.noise).squeeze(2) - f64(out),
                             f64(in.noise).squeeze(2) - reference.head(seen.back(), in.noise, h, w)),
              0.02);
  }
}

TEST_F(WanTest, RingHoldsTheLastFourKeyframesInSlotOrder) {
  Wan wan(open(BraxCheckpoint::WanX4), nullptr, reduced());
  const std::int64_t h = 2, w = 2, tokens = h * w;
  std::vector<at::Tensor> written;  // block 29's keys of keyframe k, taken right after step k
  // Each keyframe gets its own seed; equal inputs could hide a slot that was not rewritten.
  for (std::uint64_t k = 0; k < 9; ++k) {
    const Inputs in = inputs(h, w, 32, 10 + k);
    wan.step(in.cond, in.noise);
    const std::int64_t slot = static_cast<std::int64_t>(k) % 4;
    // Cloned because narrow() is a view and the slot is overwritten four keyframes later: slot 0
    // receives keyframes 0, 4 and 8 in turn.
    written.push_back(wan.self_keys(29).narrow(2, slot * tokens, tokens).clone());
  }
  EXPECT_EQ(wan.frames(), 9);
  ASSERT_EQ(wan.self_keys(29).sizes(), (std::vector<std::int64_t>{1, 4, 4 * tokens, 128}));
  // After keyframe 8 the slots hold keyframes 8, 5, 6, 7.
  const std::int64_t held[4] = {8, 5, 6, 7};
  for (std::int64_t slot = 0; slot < 4; ++slot)
    EXPECT_TRUE(wan.self_keys(29).narrow(2, slot * tokens, tokens).equal(written[held[slot]])) << slot;
  // Keyframe 4 was the previous occupant of slot 0. If its keys equalled those of keyframe 8, the
  // comparison above would also pass on a stale slot.
  EXPECT_FALSE(written[8].equal(written[4]));
}

// One Wan goes through all the refused inputs and then has to accept a valid stream, so a refusal
// that left state behind would show in the later steps.
TEST_F(WanTest, InputChecksFailBeforeAnyWorkAndKeepTheStream) {
  Wan wan(open(BraxCheckpoint::WanX4), nullptr, reduced());
  int taps = 0;
  wan.tap = [&taps](const std::string&, const at::Tensor&) { ++taps; };
  const auto cond = [](std::int64_t h, std::int64_t w) { return at::zeros({1, 3, h, w}, at::kBFloat16); };
  const auto noise = [](std::int64_t h, std::int64_t w) { return at::zeros({1, 48, 1, h, w}); };
  struct Case {
    const char* what;
    at::Tensor cond, noise;
    const char* message;
  };
  // The factor cases pair the frame with the latent its rounded-down grid would need: 48 / 32
  // gives one row, hence noise(2, 6). Only the factor is then at fault. The empty frame needs a
  // check of its own, as 0 is a multiple of 32 and matches an empty latent.
  const std::vector<Case> cases = {
      {"three-dimensional conditioning", cond(64, 96)[0], noise(4, 6), kShapeMessage},
      {"four-dimensional noise", cond(64, 96), noise(4, 6).squeeze(2), kShapeMessage},
      {"two latent frames", cond(64, 96), at::zeros({1, 48, 2, 4, 6}), kShapeMessage},
      {"height not a multiple of 32", cond(48, 96), noise(2, 6), kFactorMessage},
      {"width not a multiple of 32", cond(64, 80), noise(4, 4), kFactorMessage},
      {"empty frame", cond(0, 96), noise(0, 6), kFactorMessage},
      {"latent of another grid", cond(64, 96), noise(6, 6), kGridMessage},
      {"odd latent height", cond(64, 96), noise(5, 6), kGridMessage},
      {"odd latent width", cond(64, 96), noise(4, 7), kGridMessage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { wan.step(c.cond, c.noise); }), c.message) << c.what;
    EXPECT_EQ(wan.frames(), 0) << c.what;
  }
  // The first tap of a step is "wan.pre", so a count of zero shows that the refusals came before
  // the embedding was handed out.
  EXPECT_EQ(taps, 0);

  wan.step(cond(64, 96), noise(4, 6));
  EXPECT_EQ(wan.frames(), 1);
  // Frame and latent agree with each other in both calls, so only the comparison with the stream's
  // 2 x 3 grid can refuse them. The first changes the height alone, the second the width alone.
  EXPECT_EQ(failure_of([&] { wan.step(cond(96, 96), noise(6, 6)); }), kStreamMessage);
  EXPECT_EQ(failure_of([&] { wan.step(cond(64, 64), noise(4, 4)); }), kStreamMessage);
  EXPECT_EQ(wan.frames(), 1);
  EXPECT_EQ(wan.grid_h(), 2);
  EXPECT_EQ(wan.grid_w(), 3);
  EXPECT_NO_THROW(wan.step(cond(64, 96), noise(4, 6)));
  EXPECT_EQ(wan.frames(), 2);
}

// Stops a step at its first tap, once the checks have passed.
struct Stop : std::runtime_error {
  Stop() : std::runtime_error("stop") {}
};

TEST_F(WanTest, ConditioningFactorFollowsTheCheckpointKind) {
  struct Case {
    BraxCheckpoint kind;
    std::int64_t height, width, grid_h, grid_w;
  };
  // The factor is 16 for WanX2 and 32 for the other two: 48 x 80 gives 3 x 5 tokens, 1024 x 768
  // gives 32 x 24, and 64 x 32 gives 2 x 1.
  for (const Case c : {Case{BraxCheckpoint::WanX2, 48, 80, 3, 5}, Case{BraxCheckpoint::WanX4, 1024, 768, 32, 24},
                       Case{BraxCheckpoint::Generic, 64, 32, 2, 1}}) {
    Wan wan(open(c.kind), nullptr, reduced());
    at::Tensor pre;
    // Throwing at the first tap skips all the blocks, which keeps the 768-token case cheap. `pre`
    // is assigned before the throw so that its shape can still be examined.
    wan.tap = [&pre](const std::string&, const at::Tensor& x) {
      pre = x;
      throw Stop();
    };
    EXPECT_THROW(wan.step(at::zeros({1, 3, c.height, c.width}, at::kBFloat16),
                          at::zeros({1, 48, 1, 2 * c.grid_h, 2 * c.grid_w})),
                 Stop);
    EXPECT_EQ(pre.sizes(), (std::vector<std::int64_t>{1, c.grid_h * c.grid_w, 512}));
    // The grid is already recorded when the first tap runs, whereas the frame count moves only
    // when a step completes.
    EXPECT_EQ(wan.grid_h(), c.grid_h);
    EXPECT_EQ(wan.grid_w(), c.grid_w);
    EXPECT_EQ(wan.frames(), 0);
  }
  // 48 rows are a multiple of the x2 factor only.
  Wan x4(open(BraxCheckpoint::WanX4), nullptr, reduced());
  // The 6 x 10 latent is the right one at factor 16, the same input accepted above for WanX2, so
  // the checkpoint kind alone causes the refusal.
  EXPECT_EQ(failure_of([&] { x4.step(at::zeros({1, 3, 48, 80}, at::kBFloat16), at::zeros({1, 48, 1, 6, 10})); }),
            kFactorMessage);
}

TEST_F(WanTest, ExceptionFromATapAbortsTheStepAndKeepsTheCount) {
  Wan wan(open(BraxCheckpoint::WanX4), nullptr, reduced());
  int blocks = 0;
  wan.tap = [&blocks](const std::string& stage, const at::Tensor&) {
    // The stage test comes first, so "wan.pre" is not counted and the throw happens after the
    // third block, index 2.
    if (stage == "wan.block" && ++blocks == 3) throw std::runtime_error("cancelled");
  };
  const Inputs in = inputs(2, 2, 32, 5);
  EXPECT_EQ(failure_of([&] { wan.step(in.cond, in.noise); }), "cancelled");
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(wan.frames(), 0);
  // The blocks that ran have written their slot; the others never ran.
  EXPECT_TRUE(wan.self_keys(2).defined());
  EXPECT_FALSE(wan.self_keys(3).defined());

  std::vector<std::string> stages;
  wan.tap = [&stages](const std::string& stage, const at::Tensor&) { stages.push_back(stage); };
  // The aborted step did not advance the count, so this one runs again as keyframe 0 and brings
  // the count to 1.
  wan.step(in.cond, in.noise);
  EXPECT_EQ(wan.frames(), 1);
  // One "wan.pre", 30 times "wan.block" and one "wan.model_pred".
  ASSERT_EQ(stages.size(), 32u);
  EXPECT_EQ(stages.front(), "wan.pre");
  EXPECT_EQ(stages[1], "wan.block");
  EXPECT_EQ(stages[30], "wan.block");
  EXPECT_EQ(stages.back(), "wan.model_pred");
}

// A hybrid whose Wan feed-forward network answers zeros (or declines), recording its calls.
class FakeHybrid : public Hybrid {
 public:
  explicit FakeHybrid(bool serve) : serve_(serve) {}
  // An undefined tensor is the answer that declines, after which the model computes the network
  // itself. The call is recorded before that choice, so declined calls are counted too.
  at::Tensor wan_ffn(const at::Tensor& x, int block) override {
    blocks.push_back(block);
    shapes.push_back(x.sizes().vec());
    return serve_ ? at::zeros_like(x) : at::Tensor();
  }
  // The remaining entry points throw, so a Wan step that reached one of them would fail the test
  // instead of going on with a made-up result.
  at::Tensor flash_ffn(const at::Tensor&, int) override { throw std::logic_error("not a Wan call"); }
  std::function<at::Tensor()> submit_flash(const at::Tensor&, int, unsigned) override {
    throw std::logic_error("not a Wan call");
  }
  at::Tensor local_attention(const at::Tensor&, const at::Tensor&, const at::Tensor&, int, int, bool) override {
    throw std::logic_error("not a Wan call");
  }
  std::vector<int> blocks;
  std::vector<std::vector<std::int64_t>> shapes;

 private:
  bool serve_;
};

// Looks at the names in the weight cache, which shows whether a feed-forward tensor was fetched
// without hooking the loader.
bool holds_ffn(const Weights& weights) {
  for (const auto& entry : weights.cache)
    if (entry.first.find(".ffn.") != std::string::npos) return true;
  return false;
}

TEST_F(WanTest, HybridFeedForwardResultIsUsedAndItsWeightsAreNeverFetched) {
  const std::int64_t h = 2, w = 3;
  const Inputs in = inputs(h, w, 32, 9);
  std::vector<int> every_block;
  for (int b = 0; b < WanDims::blocks; ++b) every_block.push_back(b);

  FakeHybrid serving(true);
  Weights& hybrid_weights = open(BraxCheckpoint::WanX4);
  Wan with_hybrid(hybrid_weights, &serving, reduced());
  const at::Tensor served = with_hybrid.step(in.cond, in.noise);
  EXPECT_EQ(serving.blocks, every_block);
  EXPECT_EQ(serving.shapes.front(), (std::vector<std::int64_t>{1, h * w, 512}));
  EXPECT_FALSE(holds_ffn(hybrid_weights));

  // The same model whose feed-forward networks contribute nothing.
  omb::test::CheckpointSpec spec = omb::test::wan_checkpoint(BraxCheckpoint::WanX4);
  // Zeroing the last layer alone is enough: whatever the first layer computes, the network's
  // output is zero, just like the answer of the serving hybrid.
  for (int b = 0; b < WanDims::blocks; ++b)
    for (const char* part : {".weight", ".bias"})
      spec.zero(wan_stored_name("blocks." + std::to_string(b) + ".ffn.net.2" + part));
  Wan without_ffn(open(spec, BraxCheckpoint::WanX4), nullptr, reduced());
  const at::Tensor zeroed = without_ffn.step(in.cond, in.noise);
  EXPECT_LT(relative_error(served, zeroed), 1e-3);

  // A hybrid that declines leaves the network to the model.
  FakeHybrid declining(false);
  Weights& declined_weights = open(BraxCheckpoint::WanX4);
  Wan with_declining(declined_weights, &declining, reduced());
  const at::Tensor computed = with_declining.step(in.cond, in.noise);
  EXPECT_EQ(declining.blocks, every_block);
  // This also proves that holds_ffn can find such entries, without which the EXPECT_FALSE above
  // would mean nothing.
  EXPECT_TRUE(holds_ffn(declined_weights));
  Wan plain(open(BraxCheckpoint::WanX4), nullptr, reduced());
  EXPECT_LT(relative_error(computed, plain.step(in.cond, in.noise)), 1e-3);
  // The feed-forward networks change the result by more than the tolerance used for "same" above,
  // so those two comparisons can tell a used answer from an ignored one.
  EXPECT_GT(relative_error(computed, served), 1e-3);
}

TEST_F(WanTest, CheckpointOfOtherWidthsFailsAtConstruction) {
  // A reduced checkpoint under the full widths, and the other way round through one tensor.
  EXPECT_EQ(failure_of([&] { Wan wan(open(BraxCheckpoint::WanX4), nullptr); }),
            "Incompatible Braxen checkpoint / Braxen 权重不兼容");
  omb::test::CheckpointSpec spec = omb::test::wan_checkpoint(BraxCheckpoint::Generic);
  // The other norms keep their shape and the altered one sits in a middle block, so a shape check
  // limited to the first or last block would miss it.
  spec.at("blocks.17.attn1.norm_k.weight").shape = {256};
  EXPECT_EQ(failure_of([&] { Wan wan(open(spec, BraxCheckpoint::Generic), nullptr, reduced()); }),
            "Incompatible Braxen checkpoint / Braxen 权重不兼容");
  WanDims odd = reduced();
  // Three heads of 128 make 384, which does not fit the hidden width of 512. The dimensions
  // themselves are wrong here, hence another exception type than for a mismatched checkpoint.
  odd.heads = 3;
  EXPECT_THROW(Wan(open(BraxCheckpoint::Generic), nullptr, odd), std::invalid_argument);
}

TEST_F(WanTest, FullShapeCheckpointRunsOneStep) {
  Weights& weights = open(omb::test::wan_checkpoint(BraxCheckpoint::WanX4, omb::test::WanOptions::full()),
                          BraxCheckpoint::WanX4);
  // Every block's projections are separate device tensors of the shared payloads: drop each block's
  // tensors once it ran so the test holds one block at a time.
  const auto drop_blocks = [&weights] {
    // Erasing invalidates only the erased iterator and returns the next one, so the loop advances
    // through exactly one of the two branches. Tensors outside "blocks." stay cached, as the head
    // still needs its own after the last block.
    for (auto it = weights.cache.begin(); it != weights.cache.end();)
      it = it->first.rfind("blocks.", 0) == 0 ? weights.cache.erase(it) : std::next(it);
  };
  Wan wan(weights, nullptr);
  // Clears the block tensors cached during construction, before the first block adds its own.
  drop_blocks();
  wan.tap = [&](const std::string& stage, const at::Tensor&) {
    if (stage == "wan.block") drop_blocks();
  };
  const Inputs in = inputs(1, 2, 32, 11);
  const at::Tensor out = wan.step(in.cond, in.noise);
  EXPECT_EQ(out.sizes(), (std::vector<std::int64_t>{1, 48, 2, 4}));
  EXPECT_TRUE(out.isfinite().all().item<bool>());
  EXPECT_EQ(wan.cross_keys(0).sizes(), (std::vector<std::int64_t>{1, 24, omb::test::WanOptions::full().prompt_tokens, 128}));
  // The ring has its full length of four slots after a single step: 4 slots times 2 tokens.
  EXPECT_EQ(wan.self_keys(29).sizes(), (std::vector<std::int64_t>{1, 24, 4 * 2, 128}));
}

}  // namespace
}  // namespace bx
