// Replication padding and the float32 bicubic enlargement of the Flash decoder against libtorch.
#include "native/braxen/flash/flash_upscale.h"

#include "native/platform/cpu_form.h"
#include "tests/support/cpu_forms.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <tuple>

namespace {

// Each call seeds its own generator, so the same arguments give the same tensor whatever ran
// before. Doubling gives a standard deviation of 2 before the rounding to BFloat16.
at::Tensor frame(std::int64_t b, std::int64_t c, std::int64_t h, std::int64_t w, std::uint64_t seed) {
  at::Generator generator = at::detail::createCPUGenerator(seed);
  return (at::randn({b, c, h, w}, generator) * 2).to(at::kBFloat16);
}

TEST(FlashUpscale, ReplicationPaddingCopiesTheLastRowAndColumn) {
  const at::Tensor x = frame(2, 3, 5, 7, 1);
  // Neither side, one side, both, then 7 rows below a frame of only 5: replication may add more
  // than the frame's own size.
  for (const auto& [bottom, right] : {std::pair<int, int>{0, 0}, {1, 0}, {0, 3}, {3, 2}, {7, 1}}) {
    const at::Tensor padded = bx::detail::replicate_pad(x, bottom, right);
    // libtorch lists padding from the last dimension: left, right, top, bottom. The trip through
    // float loses nothing, as padding only copies values.
    const at::Tensor expected = at::replication_pad2d(x.to(at::kFloat), {0, right, 0, bottom}).to(at::kBFloat16);
    EXPECT_TRUE(at::equal(padded, expected)) << bottom << " " << right;
    EXPECT_EQ(padded.scalar_type(), at::kBFloat16);
  }
}

TEST(FlashUpscale, ReplicationPaddingOfAView) {
  // Keeps columns 2 to 7 of 11 and rows 1 to 5 of 9. Rows stay 11 elements apart in storage, so
  // the copied edge must be column 7, not the column stored after it.
  const at::Tensor x = frame(1, 3, 9, 11, 2).narrow(3, 2, 6).narrow(2, 1, 5);
  const at::Tensor expected = at::replication_pad2d(x.to(at::kFloat), {0, 2, 0, 3}).to(at::kBFloat16);
  EXPECT_TRUE(at::equal(bx::detail::replicate_pad(x, 3, 2), expected));
}

// The enlargement matches libtorch's float32 bicubic bit for bit (then rounded once), on sizes that are
// not multiples of anything, single rows and columns, batches, and a non-contiguous input; under
// every kernel form the processor runs.
TEST(FlashUpscale, BicubicMatchesLibtorchFloat32) {
  namespace cpu = omb::platform::cpu;
  at::set_num_threads(2);
  const std::tuple<int, int, int, int> cases[] = {
      {1, 1, 1, 2}, {1, 1, 3, 4}, {1, 7, 1, 2}, {2, 5, 9, 4}, {1, 17, 33, 2}, {1, 23, 41, 4}, {1, 46, 80, 2}, {3, 8, 8, 4},
  };
  for (const cpu::Form form : omb::test::runnable_cpu_forms()) {
    const cpu::ScopedCpuForm forced(form);
    // Restarts for each form, so all of them see the same frames, seeds 11 to 18.
    std::uint64_t seed = 10;
    for (const auto& [batch, h, w, scale] : cases) {
      const at::Tensor x = frame(batch, 3, h, w, ++seed);
      const at::Tensor y = bx::detail::bicubic_upscale(x, scale * h, scale * w);
      EXPECT_TRUE(at::equal(y, bx::detail::bicubic_upscale_reference(x, scale * h, scale * w)))
          << cpu::form_name(form) << " " << batch << "x" << h << "x" << w << " x" << scale;
      // Float input skips the final rounding to BFloat16, which could hide differences in the low
      // bits.
      const at::Tensor f = x.to(at::kFloat);
      EXPECT_TRUE(at::equal(bx::detail::bicubic_upscale(f, scale * h, scale * w),
                            at::upsample_bicubic2d(f, {scale * h, scale * w}, false)))
          << cpu::form_name(form) << " " << batch << "x" << h << "x" << w << " x" << scale;
    }
    // Columns 3 to 15 of 20, so 12x13 doubles to 24x26.
    const at::Tensor view = frame(1, 3, 12, 20, 3).narrow(3, 3, 13);
    EXPECT_TRUE(at::equal(bx::detail::bicubic_upscale(view, 24, 26),
                          bx::detail::bicubic_upscale_reference(view, 24, 26)))
        << cpu::form_name(form);
  }
}

}  // namespace
