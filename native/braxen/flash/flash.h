// The Flash decoder: turns keyframe latents and low-resolution frames into restored RGB frames 2 or 4
// times larger. A small transformer (10 blocks, hidden 512, 8 query heads and 2 key/value heads of 64
// channels) over windows of up to four planes of one token grid: the start keyframe, the end keyframe,
// the previous frame and the frame itself.
//
// Use: `prepare` each keyframe latent once into a FlashCondition, `begin` a FlashState between two
// conditions, then `decode` the stream's frames in order. The decoder reads its layers from a Flash
// checkpoint it does not own (the Weights must outlive it) and may hand work to a Hybrid it does not
// own. A decoder, its conditions and its states are used by one thread at a time.
#pragma once

#include "native/common/export.h"

#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <utility>

namespace bx {

class Weights;
class Hybrid;
class Flash;

inline constexpr int kFlashBlocks = 10;

// Keys and values of one block for one plane, each [B, 2, N, 64].
struct FlashKV {
  at::Tensor k;
  at::Tensor v;
};

// One prepared keyframe: its keys and values in every block, shared by the streams that use it.
struct FlashCondition {
  std::array<FlashKV, kFlashBlocks> kv;
  std::int64_t batch = 0;
  std::int64_t height = 0;  // token rows
  std::int64_t width = 0;   // token columns
  const Flash* owner = nullptr;
};

// One stream of frames between a start and an end condition; owned by the caller.
struct FlashState {
  // The previous frame's keys and values per block (undefined before the first frame).
  std::array<FlashKV, kFlashBlocks> previous;
  // Without tensor-ops: per block the start and end keys and values, start first, along the tokens.
  std::array<FlashKV, kFlashBlocks> endpoints;
  // With tensor-ops only: the conditions and the rotary tables at time 0 and time -1.
  std::shared_ptr<FlashCondition> start;
  std::shared_ptr<FlashCondition> end;
  std::pair<at::Tensor, at::Tensor> current_rope;
  std::pair<at::Tensor, at::Tensor> previous_rope;
  std::int32_t position = 0;  // frames decoded so far
  std::int32_t count = 0;     // frames the stream may decode
  std::int32_t height = 0;    // LR frame size given to begin
  std::int32_t width = 0;
  std::int64_t batch = 0;
  const Flash* owner = nullptr;
};

class OMB_EXPORT Flash {
 public:
  // scale must be 2 or 4 (anything else is refused). The tensor-ops window attention is used only at
  // scale 2 when allowed and available; at scale 2 the chosen backend is printed on standard error.
  Flash(const Weights& weights, Hybrid* hybrid, int scale, bool allow_tensorops);

  // Encodes one keyframe latent [B, 48, h, w] into its keys and values for every block.
  std::shared_ptr<FlashCondition> prepare(const at::Tensor& latent);

  // Opens a stream of `count` (> 1) frames of height x width between two conditions of this decoder.
  FlashState begin(std::shared_ptr<FlashCondition> start, std::shared_ptr<FlashCondition> end, int count,
                   int height, int width);

  // Decodes the stream's next LR frame [B, 3, height, width] (BF16, [-1, 1]) into
  // [B, 3, scale * height, scale * width]. A failure part-way ends the stream.
  at::Tensor decode(const at::Tensor& lr, FlashState& state);

  // Decodes the stream's next 1 to 8 LR frames [1, 3, height, width] together, block by block, so
  // that each frame's feed-forward network runs on the hybrid (slot = the frame's index in the
  // group) while the next frames' attention runs; the same results as decoding them one by one.
  // Scale 4 without tensor-ops only, height and width multiples of 4. Results in frame order. A
  // failure part-way ends the stream. See decode_group.cpp.
  std::vector<at::Tensor> decode_group(const std::vector<at::Tensor>& frames, FlashState& state);

  // Called with intermediate tensors during a stream's first frame ("flash.pre", "flash.block0",
  // "flash.rgb"); empty unless the owner sets it.
  std::function<void(const std::string&, const at::Tensor&)> tap;
  // Called before every block of a keyframe condition and of a frame or group decode; it may throw to
  // stop the work there (the restore pass throws "cancelled" once the run is cancelled, so a frame
  // that takes seconds does not have to finish first). Empty unless the owner sets it.
  std::function<void()> between_blocks;
  Hybrid* hybrid = nullptr;
  const Weights* weights = nullptr;
  std::int32_t scale = 0;
  bool tensorops = false;

 private:
  at::Tensor decode_frame(const at::Tensor& lr, FlashState& state);
};

}  // namespace bx
