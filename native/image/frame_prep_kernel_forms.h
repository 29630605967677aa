// The fused frame preparation's instruction-set form, over raw pointers (internal to
// frame_prep_kernel*.cpp, and the bilinear axis view the frame conversions' forms share). The plain
// loops and the dispatch live in frame_prep_kernel.cpp, the AVX2 form in frame_prep_kernel_avx2.cpp,
// entered only after the dispatch checked that the processor runs the AVX2 form. Both give the same
// bits. No library header here: the instruction-set file includes only this and intrinsics.
#pragma once

#include <cstdint>

namespace omb::torch_backend::frame_prep::forms {

// A bilinear axis (frame_prep::BilinearAxis) as arrays: output o is first_weight[o] * in[first[o]]
// + second_weight[o] * in[second[o]].
struct BilinearView {
  const int* first;
  const int* second;
  const float* first_weight;
  const float* second_weight;
  int outputs;
};

// Where one output row of one channel reads and writes.
struct RowTask {
  const float* in0;  // input row sampled first
  const float* in1;  // input row sampled second
  float row0_weight;
  float row1_weight;
  std::uint16_t* reference;  // cols.outputs FP16 values
  std::uint16_t* vae;        // cols.outputs BF16 values
};

// The leading columns of one row, eight at a time: returns how many it did (a multiple of eight; the
// caller does the rest one by one) and clears `finite` when a resized value there is not finite.
int prepare_columns_avx2(const RowTask& task, const BilinearView& cols, bool& finite);

}  // namespace omb::torch_backend::frame_prep::forms
