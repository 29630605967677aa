// The surface bridge's tile kernels of each instruction set, over raw pointers (internal to
// surface_bridge*.cpp): one 16 x 16 tile of the transposing BF16 <-> FP16 kernels, rows gx x 16 ..
// + 15 and channels gy x 16 .. + 15 of a row-major activation of `channels` BF16 values a row, and
// texture lines (one a channel) `pitch` bytes apart from `texture`. The AVX2 form lives in
// surface_bridge_avx2.cpp, entered only after the dispatch checked that the processor runs AVX2 and
// F16C; the AVX-512 form in surface_bridge_avx512.cpp, entered only on processors that run AVX-512
// F, BW, VL and DQ. Both give the bits of the written-out conversions (bx::detail::bf16_to_half,
// half_to_bf16).
// No library header here: the instruction-set files include only this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bx::surface_bridge_forms {

void pack_tile_avx2(const std::uint16_t* src, std::int64_t channels, std::uint8_t* texture, std::size_t pitch,
                    std::uint64_t gx, std::uint64_t gy);
void unpack_tile_avx2(const std::uint8_t* texture, std::size_t pitch, std::uint16_t* dst, std::int64_t channels,
                      std::uint64_t gx, std::uint64_t gy);
void pack_tile_avx512(const std::uint16_t* src, std::int64_t channels, std::uint8_t* texture, std::size_t pitch,
                      std::uint64_t gx, std::uint64_t gy);
void unpack_tile_avx512(const std::uint8_t* texture, std::size_t pitch, std::uint16_t* dst, std::int64_t channels,
                        std::uint64_t gx, std::uint64_t gy);

}  // namespace bx::surface_bridge_forms
