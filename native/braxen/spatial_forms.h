// The spatial blend's instruction-set forms, over raw pointers (internal to spatial*.cpp): one
// segment of a canvas row summed over its tiles. The plain loops and the dispatch live in
// spatial.cpp, the AVX2 form in spatial_avx2.cpp, entered only after the dispatch checked that the
// processor runs AVX2 and FMA, the AVX-512 form in spatial_avx512.cpp, entered only on processors
// that run AVX-512 F, BW, VL and DQ. Every form gives the plain loops' bytes and floats:
//   v = 0; for each term: v = fma(row_weight * weights[k] (or row_weight alone), bytes[k], v)
// then v as it is into the canvas, or min(max(v + 0.5, 0), 255) truncated to a byte.
// No library header here: the instruction-set files include only this.
#pragma once

#include <cstdint>

namespace bx::spatial::forms {

// One tile's part in the row being blended.
struct RowTerm {
  const std::uint8_t* bytes;  // the tile's bytes at the segment's first value
  const float* weights;       // its column weights (per value) at the segment's first value, or null
                              // where they are all 1 (the weight is then the row weight alone)
  float row_weight;
};

// Values 0 .. count - 1 of a segment of n terms, into out (bytes) or, when canvas is not null, into
// the canvas (floats). Reads and writes nothing past a term's, out's or canvas's count values.
void blend_segment_avx2(const RowTerm* terms, int n, int count, std::uint8_t* out, float* canvas);
void blend_segment_avx512(const RowTerm* terms, int n, int count, std::uint8_t* out, float* canvas);

}  // namespace bx::spatial::forms
