// The widths of the Wan diffusion transformer, in one place. The defaults are the model's own
// (hidden width 3072 in 24 heads of 128 channels, feed-forward width 14336); tests build a reduced
// model (for example hidden 512 in 4 heads) by changing them. Every count (30 blocks, 10 ConvRot
// projections per block, 48 latent channels, the 2 x 2 patch) is a constant and never varies.
// A plain value type; any thread.
#pragma once

#include <cstdint>

namespace bx {

struct WanDims {
  // Channels of one attention head; fixed, so `heads` x 128 must equal `hidden`.
  static constexpr std::int64_t head_dim = 128;
  // Transformer blocks and the ConvRot projections each of them holds.
  static constexpr int blocks = 30;
  static constexpr int convrot_per_block = 10;
  static constexpr int convrot_layers = blocks * convrot_per_block;  // 300
  // Latent channels, the patch (1 frame by 2 by 2 latent pixels) and its token width.
  static constexpr std::int64_t latent_channels = 48;
  static constexpr std::int64_t patch = 2;
  static constexpr std::int64_t patch_values = latent_channels * patch * patch;  // 192
  // Values of the timestep sinusoid (128 cosines, then 128 sines).
  static constexpr std::int64_t time_sinusoid = 256;
  // Modulation rows of a block's table and of the output head's table.
  static constexpr std::int64_t block_modulation_rows = 6;
  static constexpr std::int64_t head_modulation_rows = 2;

  std::int64_t hidden = 3072;  // model width; a multiple of 512 for the ConvRot layers
  std::int64_t heads = 24;     // attention heads of head_dim channels
  std::int64_t ffn = 14336;    // feed-forward width; a multiple of 512 for the ConvRot layers
};

}  // namespace bx
