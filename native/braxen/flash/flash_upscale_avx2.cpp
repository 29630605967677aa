// The bicubic enlargement's AVX2 form (see flash_upscale_forms.h): the plain row loops compiled for
// AVX2 and FMA without contraction, so the written-out fused multiply-adds become instructions and the
// loops vectorise. Entered only when the processor runs the AVX2 form. Stateless; any thread.
#include "native/braxen/flash/flash_upscale_forms.h"

namespace bx::detail::upscale_forms {

void horizontal_row_avx2(const float* in, float* row, const std::int64_t* index, const float* weight,
                         std::int64_t out_w) {
  horizontal_row(in, row, index, weight, out_w);
}
void horizontal_row_avx2(const std::uint16_t* in, float* row, const std::int64_t* index, const float* weight,
                         std::int64_t out_w) {
  horizontal_row(in, row, index, weight, out_w);
}
void vertical_row_avx2(const float* const* rows, const float* weight, float* out, std::int64_t out_w) {
  vertical_row(rows, weight, out, out_w);
}
void vertical_row_avx2(const float* const* rows, const float* weight, std::uint16_t* out, std::int64_t out_w) {
  vertical_row(rows, weight, out, out_w);
}

}  // namespace bx::detail::upscale_forms
