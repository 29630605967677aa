// The plain 16-bit transpose of the surface bridge benchmark's bound: the bridge's blocks with the
// conversions left out. The AVX2 form lives in surface_bridge_bound_avx2.cpp, compiled for AVX2; call
// it only when the processor runs AVX2. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace omb::bench {

// Transposes `rows` x `channels` 16-bit words (both multiples of 16), row-major `width` words a row
// from `from`, into `channels` lines of `rows` words, `pitch` bytes apart from `to`: 16 x 16 tiles in
// registers, channels 16 at a time, and along each 16 channels the tiles of the rows in turn.
void transpose_block_avx2(const std::uint16_t* from, std::size_t width, std::uint8_t* to, std::size_t pitch,
                          std::size_t rows, std::size_t channels);

}  // namespace omb::bench
