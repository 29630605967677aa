// Flash group decoding at full size over tiny frames: a group equals the same frames decoded one by
// one, bit for bit, at stream positions 0 and 3, without a hybrid, with the Core ML hybrid, and with
// a hybrid whose submissions yield nothing; the group and shape checks with their messages.
#include "native/braxen/flash/flash.h"

#include "native/braxen/hybrid/hybrid.h"
#include "native/braxen/layers/weights.h"
#include "native/platform/bundle.h"
#include "native/platform/foundation.h"
#include "native/platform/mps.h"
#include "tests/support/failure.h"
#include "tests/support/flash_inputs.h"
#include "tests/support/hybrid_assets.h"
#include "tests/support/temp_dir.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

// OpenBLAS's own threads, pinned like libtorch's: the Core ML stand-in's predictions run on tasks of
// their own, and unpinned pools on every task oversubscribe the machine.
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));

namespace bx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGroupMessage = "Invalid Flash frame group";
constexpr const char* kShapeMessage = "Expected a padded batch-one Flash input";
constexpr int kH = 16, kW = 24;  // LR frames: a 4 x 6 token grid at scale 4

using omb::test::lr_frame;
using omb::test::random_bf16;

// A hybrid whose Flash submissions are accepted but yield nothing (a failure after submission).
class EmptyResultHybrid final : public Hybrid {
 public:
  at::Tensor wan_ffn(const at::Tensor&, int) override { return {}; }
  at::Tensor flash_ffn(const at::Tensor&, int) override { return {}; }
  std::function<at::Tensor()> submit_flash(const at::Tensor&, int, unsigned) override {
    ++submissions;
    return [] { return at::Tensor(); };
  }
  at::Tensor local_attention(const at::Tensor&, const at::Tensor&, const at::Tensor&, int, int, bool) override {
    return {};
  }
  int submissions = 0;
};

class DecodeGroupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new omb::test::TempDir();
    shapes_ = omb::test::small_hybrid_shapes();
    shapes_.flash_tokens = 32;  // the 24 tokens of the test frames, in fewer rows
    omb::test::write_hybrid_assets(*dir_ / "models", *dir_ / "Resources" / "BraxenANE", shapes_);
    weights_ = new Weights((*dir_ / "models" / "flash.safetensors").string(), omb::platform::mps::device(),
                           at::kBFloat16, false, BraxCheckpoint::Generic, false);
  }
  static void TearDownTestSuite() {
    delete weights_;
    delete dir_;
  }
  void SetUp() override {
    at::set_num_threads(2);
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(1);
  }

  // A stream of `count` frames of kH x kW over two conditions from random latents.
  static FlashState stream(Flash& flash, int count, int h = kH, int w = kW) {
    auto start = flash.prepare(random_bf16({1, 48, (h + 3) / 4, (w + 3) / 4}, 1));
    auto end = flash.prepare(random_bf16({1, 48, (h + 3) / 4, (w + 3) / 4}, 2));
    return flash.begin(start, end, count, h, w);
  }

  static std::vector<at::Tensor> frames(int first, int n) {
    std::vector<at::Tensor> out;
    for (int i = first; i < first + n; ++i) out.push_back(lr_frame(kH, kW, 100 + i));
    return out;
  }

  // Frames 0 to 6 decoded one by one, then groups at positions 0 and 3 compared with them.
  static void expect_groups_equal_single_decodes(Flash& flash) {
    const std::vector<at::Tensor> lr = frames(0, 7);
    FlashState singles = stream(flash, 7);
    std::vector<at::Tensor> expected;
    for (const at::Tensor& x : lr) expected.push_back(flash.decode(x, singles));

    FlashState at_zero = stream(flash, 7);
    const std::vector<at::Tensor> group0 = flash.decode_group({lr.begin(), lr.begin() + 4}, at_zero);
    EXPECT_EQ(at_zero.position, 4);
    ASSERT_EQ(group0.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(group0[i].sizes(), (std::vector<std::int64_t>{1, 3, 4 * kH, 4 * kW}));
      EXPECT_TRUE(at::equal(group0[i], expected[i])) << "frame " << i;
    }

    FlashState at_three = stream(flash, 7);
    for (std::size_t i = 0; i < 3; ++i) flash.decode(lr[i], at_three);
    const std::vector<at::Tensor> group3 = flash.decode_group({lr.begin() + 3, lr.end()}, at_three);
    EXPECT_EQ(at_three.position, 7);
    ASSERT_EQ(group3.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(at::equal(group3[i], expected[3 + i])) << "frame " << 3 + i;
  }

  static omb::test::TempDir* dir_;
  static HybridShapes shapes_;
  static Weights* weights_;
};
omb::test::TempDir* DecodeGroupTest::dir_ = nullptr;
HybridShapes DecodeGroupTest::shapes_;
Weights* DecodeGroupTest::weights_ = nullptr;

TEST_F(DecodeGroupTest, GroupsEqualSingleDecodesWithoutAHybrid) {
  Flash flash(*weights_, nullptr, 4, false);
  expect_groups_equal_single_decodes(flash);
}

TEST_F(DecodeGroupTest, GroupsEqualSingleDecodesWithTheCoreMLHybrid) {
  omb::platform::Bundle::set_main_resources_for_testing(*dir_ / "Resources");
  omb::platform::foundation::set_user_caches_directories_for_testing(std::vector<fs::path>{*dir_ / "caches"});
  Weights wan((*dir_ / "models" / "wan.safetensors").string(), omb::platform::mps::device(), at::kBFloat16, false,
              BraxCheckpoint::Generic, false);
  {
    std::unique_ptr<Hybrid> hybrid = Hybrid::open(*dir_ / "models", wan, *weights_, 64, 64, shapes_);
    ASSERT_NE(hybrid, nullptr);
    Flash flash(*weights_, hybrid.get(), 4, false);
    testing::internal::CaptureStderr();
    expect_groups_equal_single_decodes(flash);
    hybrid.reset();
    // Every FFN of every frame ran on the hybrid: 2 x 9 for the conditions of each of three streams,
    // 7 + 4 + 7 frames of 10 blocks.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Braxen hybrid completed predictions wan=0 flash=234 mps_fallback=0\n");
  }
  omb::platform::Bundle::set_main_resources_for_testing(std::nullopt);
  omb::platform::foundation::set_user_caches_directories_for_testing(std::nullopt);
}

TEST_F(DecodeGroupTest, SubmissionsThatYieldNothingFallBackToTheDevice) {
  EmptyResultHybrid hybrid;
  Flash with(*weights_, &hybrid, 4, false);
  Flash without(*weights_, nullptr, 4, false);
  const std::vector<at::Tensor> lr = frames(0, 3);
  FlashState a = stream(with, 3), b = stream(without, 3);
  const std::vector<at::Tensor> ya = with.decode_group(lr, a), yb = without.decode_group(lr, b);
  EXPECT_EQ(hybrid.submissions, 30);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(at::equal(ya[i], yb[i])) << i;
}

TEST_F(DecodeGroupTest, ChecksTheGroupAndEveryFrameFirst) {
  Flash flash(*weights_, nullptr, 4, false);
  FlashState state = stream(flash, 10);
  using omb::test::failure_of;
  EXPECT_EQ(failure_of([&] { flash.decode_group({}, state); }), kGroupMessage);
  EXPECT_EQ(failure_of([&] { flash.decode_group(frames(0, 9), state); }), kGroupMessage);
  FlashState short_stream = stream(flash, 3);
  EXPECT_EQ(failure_of([&] { flash.decode_group(frames(0, 4), short_stream); }), kGroupMessage);
  Flash other(*weights_, nullptr, 4, false);
  EXPECT_EQ(failure_of([&] { other.decode_group(frames(0, 1), state); }), kGroupMessage);

  std::vector<at::Tensor> batch_two = frames(0, 2);
  batch_two[1] = batch_two[1].repeat({2, 1, 1, 1});
  EXPECT_EQ(failure_of([&] { flash.decode_group(batch_two, state); }), kShapeMessage);
  std::vector<at::Tensor> other_size = frames(0, 2);
  other_size[1] = lr_frame(kH, kW - 4, 7);
  EXPECT_EQ(failure_of([&] { flash.decode_group(other_size, state); }), kShapeMessage);
  EXPECT_EQ(state.position, 0);  // nothing decoded

  // A stream whose size is not a multiple of 4: the conditions cover 4 x 6 tokens (rounded up), a
  // group would see 3 x 6; refused before any work.
  FlashState odd = stream(flash, 4, kH - 1, kW);
  EXPECT_EQ(failure_of([&] { flash.decode_group({lr_frame(kH - 1, kW, 1)}, odd); }), kShapeMessage);
  EXPECT_EQ(odd.position, 0);
}

}  // namespace
}  // namespace bx
