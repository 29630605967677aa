// Flash group decoding: up to four consecutive frames of one stream decoded block by block, so that
// each frame's feed-forward network runs on the Core ML hybrid while the device computes the next
// frame's attention. Within a block every frame's attention runs in frame order (a frame reads the
// previous frame's keys of that block), its FFN is submitted as soon as its attention is done, and
// the block ends by collecting the FFN results in frame order. The same model as Flash::decode
// without tensor-ops at scale 4, on the restore pass's thread.
#include "native/braxen/flash/flash.h"

#include "native/braxen/flash/flash_layers.h"
#include "native/braxen/flash/flash_upscale.h"
#include "native/braxen/hybrid/hybrid.h"
#include "native/braxen/layers/layers.h"
#include "native/braxen/layers/weights.h"

#include <ATen/core/grad_mode.h>
#include <c10/util/Exception.h>

namespace bx {
namespace {

using namespace detail::flash;

constexpr std::int64_t kMaxGroup = 8;
constexpr std::int64_t kResidualChannels = 3 * 16 * 16;
constexpr std::int64_t kFactor = 4;  // LR pixels per token at scale 4

}  // namespace

std::vector<at::Tensor> Flash::decode_group(const std::vector<at::Tensor>& frames, FlashState& state) {
  const auto count = static_cast<std::int64_t>(frames.size());
  // Group decoding serves the scale-4 decoder without tensor-ops, whose state holds the endpoints.
  TORCH_CHECK(count >= 1 && count <= kMaxGroup && state.owner == this && scale == 4 && !tensorops &&
                  state.position + count <= state.count,
              "Invalid Flash frame group");
  // The keyframe conditions cover ceil(size / 4) tokens: only sizes that are multiples of 4 (already
  // padded by the caller) give the same grid here.
  const std::int64_t height = state.height, width = state.width;
  TORCH_CHECK(height % kFactor == 0 && width % kFactor == 0, "Expected a padded batch-one Flash input");
  for (const at::Tensor& x : frames) {
    TORCH_CHECK(x.dim() == 4 && x.sizes() == frames[0].sizes() && x.size(0) == 1 && x.size(1) == 3 &&
                    x.size(2) == height && x.size(3) == width,
                "Expected a padded batch-one Flash input");
  }
  at::NoGradGuard no_grad;
  const std::int64_t h = height / kFactor, w = width / kFactor, n = h * w;

  try {
    std::vector<at::Tensor> tokens;
    tokens.reserve(frames.size());
    for (const at::Tensor& x : frames) {
      at::Tensor t = at::silu(conv(x, *weights, "lr_encoder.layers.0", 2, 1));
      t = at::silu(conv(t, *weights, "lr_encoder.layers.2", 2, 1));
      t = at::silu(conv(t, *weights, "lr_encoder.layers.4", 1, 1));
      t = conv(t, *weights, "lr_encoder.layers.6", 1, 0).flatten(2).transpose(1, 2);
      tokens.push_back(norm(t, *weights, "lr_encoder.norm") + weights->get("video_type_embedding"));
    }
    const Rope query_table = rope(tokens[0], h, w, {0});
    const Rope first_keys = rope(tokens[0], h, w, {0, 0, 0});
    const Rope later_keys = rope(tokens[0], h, w, {0, 0, -1, 0});

    // One pending FFN per frame: the hybrid's result, or the device FFN of the held input when the
    // hybrid yields nothing.
    std::vector<std::function<at::Tensor()>> pending(frames.size());
    for (int b = 0; b < kFlashBlocks; ++b) {
      // Every FFN of the previous block has been collected: nothing is left pending on the hybrid.
      if (between_blocks) between_blocks();
      const std::string name = block_name(b);
      const auto block = static_cast<std::size_t>(b);
      for (std::int64_t i = 0; i < count; ++i) {
        at::Tensor& t = tokens[static_cast<std::size_t>(i)];
        const bool first = state.position + i == 0;
        const Projected p = project(norm(t, *weights, name + ".attention_norm"), *weights, name + ".attention", false);
        at::Tensor kk = p.k, vv = p.v;
        if (!first) {
          const FlashKV& previous = state.previous[block];
          kk = at::cat({previous.k.narrow(2, previous.k.size(2) - n, n), p.k}, 2);
          vv = at::cat({previous.v.narrow(2, previous.v.size(2) - n, n), p.v}, 2);
        }
        const FlashKV& ends = state.endpoints[block];
        const at::Tensor a = attend(p.q, at::cat({ends.k, kk}, 2), at::cat({ends.v, vv}, 2), query_table,
                                    first ? first_keys : later_keys, h, w, false, hybrid, false);
        state.previous[block] = {kk, vv};
        t = t + bx::linear(a.transpose(1, 2).reshape({1, n, kHidden}), *weights, name + ".attention.output");
        const at::Tensor m = norm(t, *weights, name + ".feed_forward_norm");
        std::function<at::Tensor()> submitted;
        if (hybrid != nullptr) submitted = hybrid->submit_flash(m, b, static_cast<unsigned>(i));
        if (submitted) {
          pending[static_cast<std::size_t>(i)] = [submitted, m, this, name]() {
            const at::Tensor y = submitted();
            return y.defined() ? y : feed_forward(m, *weights, name);
          };
        } else {
          t = t + feed_forward(m, *weights, name);
        }
      }
      for (std::int64_t i = 0; i < count; ++i) {
        std::function<at::Tensor()>& slot = pending[static_cast<std::size_t>(i)];
        if (!slot) continue;
        const at::Tensor y = slot();
        slot = nullptr;
        tokens[static_cast<std::size_t>(i)] = tokens[static_cast<std::size_t>(i)] + y;
      }
    }

    std::vector<at::Tensor> outputs;
    outputs.reserve(frames.size());
    for (std::int64_t i = 0; i < count; ++i) {
      const at::Tensor s = at::silu(bx::linear(tokens[static_cast<std::size_t>(i)], *weights, "spatial_head.0"));
      const at::Tensor r = at::pixel_shuffle(
          bx::linear(s, *weights, "residual_projection").transpose(1, 2).reshape({1, kResidualChannels, h, w}), 16);
      const at::Tensor& x = frames[static_cast<std::size_t>(i)];
      outputs.push_back(detail::bicubic_upscale(x, scale * height, scale * width) + r);
    }
    state.position += static_cast<std::int32_t>(count);
    return outputs;
  } catch (...) {
    // The blocks already run hold this group's keys as "previous": the stream cannot go on.
    state.position = state.count;
    throw;
  }
}

}  // namespace bx
