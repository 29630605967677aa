// The local attention kernel's fixed sizes (query block, key tile, head width) and its scalar
// exponential. A plain header shared by the kernel's interface and its instruction-set forms, which
// must see no library header. Nothing to own; any thread.
#pragma once

namespace bx::detail::local_attention {

constexpr int kBlock = 8;       // query tokens per threadgroup side
constexpr int kTileKeys = 32;   // keys per tile
constexpr int kHeadDim = 64;

// The kernels' exponential: Cody-Waite reduction and a degree-5 polynomial; exp(0) is 1, NaN stays
// NaN, results below about 1e-38 are 0.
float exp(float x);

}  // namespace bx::detail::local_attention
