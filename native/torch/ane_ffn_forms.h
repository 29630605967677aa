// The FFN probe pack's instruction-set forms, over raw pointers (internal to ane_ffn*.cpp): rows
// offset .. offset + n - 1 of a row-major float32 activation of `hidden` channels into r (hidden x
// bucket FP16 values, channel-major; the first n of each channel's line written, the rest left
// alone), each value rounded to nearest even.
// Each returns false, leaving r partly written, when a value is not finite or would overflow FP16;
// the caller then lets the plain loop name the first one. The AVX2 form lives in ane_ffn_avx2.cpp,
// entered only after the dispatch checked that the processor runs AVX2 and F16C; the AVX-512 form in
// ane_ffn_avx512.cpp, entered only on processors that run AVX-512 F, BW, VL and DQ. No library
// header here: the instruction-set files include only this.
#pragma once

#include <cstdint>

namespace omb::torch_backend::ffn_probe_forms {

bool pack_rows_avx2(const float* x, int hidden, int offset, int n, int bucket, std::uint16_t* r);
bool pack_rows_avx512(const float* x, int hidden, int offset, int n, int bucket, std::uint16_t* r);

}  // namespace omb::torch_backend::ffn_probe_forms
