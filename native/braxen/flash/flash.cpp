// The Flash decoder: construction, keyframe conditions, streams and frame decoding (see flash.h).
#include "native/braxen/flash/flash.h"

#include "native/braxen/flash/flash_layers.h"
#include "native/braxen/flash/flash_tensorops.h"
#include "native/braxen/flash/flash_upscale.h"
#include "native/braxen/hybrid/hybrid.h"
#include "native/braxen/layers/layers.h"
#include "native/braxen/layers/weights.h"

#include <ATen/core/grad_mode.h>
#include <c10/util/Exception.h>

#include <cstdio>
#include <vector>

namespace bx {
namespace {

using namespace detail::flash;

constexpr const char* kStreamMessage = "Flash流无效或已完成 / Invalid/completed Flash stream";
// The residual projection yields 768 values per token, 3 colours for each of 16 x 16 output
// pixels, and pixel_shuffle by 16 spreads them into the image.
constexpr std::int64_t kResidualChannels = 3 * 16 * 16;

// Ceiling division of positive numbers.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

Flash::Flash(const Weights& weights_, Hybrid* hybrid_, int scale_, bool allow_tensorops)
    : hybrid(hybrid_), weights(&weights_), scale(scale_) {
  // Any other scale would not divide the 16-pixel token cell into whole LR pixels.
  TORCH_CHECK(scale == 2 || scale == 4, "Flash放大倍数须为2或4 / Flash scale must be 2 or 4");
  // This choice fixes the layout of the conditions and states: with tensor-ops their keys are
  // stored already rotated, without it unrotated. Changing it after prepare or begin would mix the
  // two layouts.
  tensorops = scale == 2 && allow_tensorops && flash_tensorops_available();
  if (scale == 2) {
    std::fprintf(stderr, "Braxen Flash backend=%s\n", tensorops ? "tensorops-window" : "metal-window");
  }
}

std::shared_ptr<FlashCondition> Flash::prepare(const at::Tensor& latent) {
  TORCH_CHECK(latent.dim() == 4 && latent.size(1) == 48,
              "Flash端点须为[B,48,H,W] / Expected Flash endpoint [B,48,H,W]");
  at::NoGradGuard no_grad;
  auto condition = std::make_shared<FlashCondition>();
  condition->batch = latent.size(0);
  condition->height = latent.size(2);
  condition->width = latent.size(3);
  // begin and decode compare this pointer with their own decoder, so a condition cannot be used
  // with another decoder's weights or key layout.
  condition->owner = this;
  const std::int64_t h = condition->height;
  const std::int64_t w = condition->width;

  // Flattening the grid and swapping axes gives tokens [B, h * w, channels] in row-major order,
  // the order in which rope lays out its positions.
  at::Tensor t = conv(latent, *weights, "condition_encoder.projection", 1, 0).flatten(2).transpose(1, 2);
  t = norm(t, *weights, "condition_encoder.norm") + weights->get("condition_type_embedding");
  const Rope table = rope(t, h, w, {0});
  for (int i = 0; i < kFlashBlocks; ++i) {
    if (between_blocks) between_blocks();
    const std::string name = block_name(i);
    const Projected p = project(norm(t, *weights, name + ".attention_norm"), *weights, name + ".attention", true);
    FlashKV& kv = condition->kv[static_cast<std::size_t>(i)];
    if (tensorops) {
      // A keyframe stays at time 0 for all streams, so the tensor-ops path rotates its keys once
      // here. The other path keeps them plain because attend rotates all the joined planes
      // together.
      kv = {rotate(p.k, table).contiguous(), p.v.contiguous()};
    } else {
      kv = {p.k, p.v};
    }
    if (i == kFlashBlocks - 1) break;  // the last block contributes only its keys and values
    // The keyframe attends only to its own plane, with the condition flag set and thus radius 24
    // in the window mask.
    const at::Tensor a =
        tensorops ? tensorops_window_attention(rotate(p.q, table), {kv}, static_cast<int>(h), static_cast<int>(w), true)
                  : attend(p.q, p.k, p.v, table, table, h, w, true, hybrid, scale == 2);
    t = finish_block(t, a, *weights, name, hybrid);
  }
  return condition;
}

FlashState Flash::begin(std::shared_ptr<FlashCondition> start, std::shared_ptr<FlashCondition> end, int count,
                        int height, int width) {
  TORCH_CHECK(start && end && start->owner == this && end->owner == this && count > 1,
              "Flash条件或流长度无效 / Invalid Flash prepared conditions or stream length");
  // LR pixels per token side: 8 at scale 2 and 4 at scale 4, so a token always covers 16 output
  // pixels.
  const std::int64_t f = 16 / scale;
  // Both keyframes must have the token grid that the padded frames will have, since their planes
  // are joined cell for cell. At scale 4, 270 LR rows need conditions of 68 token rows.
  TORCH_CHECK(height > 0 && width > 0 && start->height == ceil_div(height, f) && start->width == ceil_div(width, f) &&
                  end->height == start->height && end->width == start->width && end->batch == start->batch,
              "Flash端点与低分辨率流尺寸不符 / Flash endpoint and LR stream shapes do not match");
  at::NoGradGuard no_grad;
  FlashState state;
  state.count = count;
  state.height = height;
  state.width = width;
  state.batch = start->batch;
  state.owner = this;
  if (!tensorops) {
    // Joining the keyframes once here spares each frame that work; the state then holds its own
    // joined tensors and leaves start and end null.
    for (std::size_t i = 0; i < state.endpoints.size(); ++i) {
      state.endpoints[i] = {at::cat({start->kv[i].k, end->kv[i].k}, 2), at::cat({start->kv[i].v, end->kv[i].v}, 2)};
    }
  } else {
    // The first key tensor only supplies the dtype and device of the tables, and it must be read
    // before start is moved into the state below.
    state.current_rope = rope(start->kv[0].k, start->height, start->width, {0});
    state.previous_rope = rope(start->kv[0].k, start->height, start->width, {-1});
    state.start = std::move(start);
    state.end = std::move(end);
  }
  return state;
}

at::Tensor Flash::decode(const at::Tensor& lr, FlashState& state) {
  TORCH_CHECK(state.owner == this && state.position < state.count, kStreamMessage);
  TORCH_CHECK(lr.dim() == 4 && lr.size(0) == state.batch && lr.size(1) == 3 && lr.size(2) == state.height &&
                  lr.size(3) == state.width,
              "Flash低分辨率流尺寸改变 / Flash LR stream shape changed");
  try {
    // The position advances only once the frame is complete, so decode_frame sees the index of the
    // frame it is decoding.
    at::Tensor y = decode_frame(lr, state);
    ++state.position;
    return y;
  } catch (...) {
    // The blocks already run hold this frame's keys as "previous": a retry would decode a wrong
    // frame, so the stream ends here.
    state.position = state.count;
    throw;
  }
}

at::Tensor Flash::decode_frame(const at::Tensor& lr, FlashState& state) {
  at::NoGradGuard no_grad;
  const bool first = state.position == 0;
  const bool taps = first && tap;
  const std::int64_t f = 16 / scale;
  const std::int64_t height = state.height;
  const std::int64_t width = state.width;
  // The outer remainder makes the padding 0 for sizes that already fit. With f = 4, 270 rows get
  // (4 - 2) % 4 = 2 more, giving 272 rows and 68 token rows, as begin checked.
  const at::Tensor x = detail::replicate_pad(lr, (f - height % f) % f, (f - width % f) % f);
  const std::int64_t h = x.size(2) / f;
  const std::int64_t w = x.size(3) / f;
  const std::int64_t n = h * w;
  const std::int64_t b = x.size(0);

  at::Tensor t = at::silu(conv(x, *weights, "lr_encoder.layers.0", 2, 1));
  t = at::silu(conv(t, *weights, "lr_encoder.layers.2", 2, 1));
  // Together with the two strides of 2 above, this stride reduces the frame by f: 2 * 2 * 2 = 8 at
  // scale 2, 2 * 2 * 1 = 4 at scale 4.
  t = at::silu(conv(t, *weights, "lr_encoder.layers.4", static_cast<int>(f / 4), 1));
  t = conv(t, *weights, "lr_encoder.layers.6", 1, 0).flatten(2).transpose(1, 2);
  t = norm(t, *weights, "lr_encoder.norm") + weights->get("video_type_embedding");
  if (taps) tap("flash.pre", t);

  Rope query_table;
  Rope key_table;
  if (tensorops) {
    query_table = state.current_rope;
  } else {
    query_table = rope(t, h, w, {0});
    // One time per key plane, in the order the planes are joined below: start, end, then the
    // previous frame at -1 if there is one, then this frame at 0. Both keyframes sit at time 0.
    key_table = rope(t, h, w, first ? std::vector<int>{0, 0, 0} : std::vector<int>{0, 0, -1, 0});
  }

  for (int i = 0; i < kFlashBlocks; ++i) {
    // An exception from this hook passes through decode's catch, so stopping here also ends the
    // stream.
    if (between_blocks) between_blocks();
    const std::string name = block_name(i);
    const auto block = static_cast<std::size_t>(i);
    const Projected p = project(norm(t, *weights, name + ".attention_norm"), *weights, name + ".attention", false);
    at::Tensor a;
    if (tensorops) {
      std::vector<FlashKV> planes{state.start->kv[block], state.end->kv[block]};
      // The previous keys were rotated for time -1 when they were stored, so they go in as they
      // are. Moving them out and clearing the slot drops the state's hold on them.
      if (!first) planes.push_back(std::move(state.previous[block]));
      state.previous[block] = {};
      planes.push_back({rotate(p.k, query_table).contiguous(), p.v.contiguous()});
      a = tensorops_window_attention(rotate(p.q, query_table), planes, static_cast<int>(h), static_cast<int>(w), false);
      // The unrotated keys are turned a second time, now for time -1, which is how the next frame
      // will see them. The last frame has no successor and stores nothing.
      if (state.position + 1 < state.count) {
        state.previous[block] = {rotate(p.k, state.previous_rope).contiguous(), p.v.contiguous()};
      }
    } else {
      at::Tensor kk = p.k;
      at::Tensor vv = p.v;
      if (!first) {
        const FlashKV& previous = state.previous[block];
        // The stored tensor may hold two planes, and only its last n tokens belong to the previous
        // frame. Frame 0 stores n tokens, frame 1 stores 2n, and frame 2 takes the last n of those
        // and stores 2n again, so the history does not grow.
        kk = at::cat({previous.k.narrow(2, previous.k.size(2) - n, n), p.k}, 2);
        vv = at::cat({previous.v.narrow(2, previous.v.size(2) - n, n), p.v}, 2);
      }
      const FlashKV& ends = state.endpoints[block];
      a = attend(p.q, at::cat({ends.k, kk}, 2), at::cat({ends.v, vv}, 2), query_table, key_table, h, w, false, hybrid,
                 scale == 2);
      // The keys are kept unrotated because this frame's time changes from 0 to -1 when the next
      // frame reads them.
      state.previous[block] = {kk, vv};
    }
    t = finish_block(t, a, *weights, name, hybrid);
    if (taps && i == 0) tap("flash.block0", t);
  }

  const at::Tensor s = at::silu(bx::linear(t, *weights, "spatial_head.0"));
  // The tokens go back to [b, 768, h, w] and then to [b, 3, 16h, 16w], the same size as the
  // upscaled padded frame, because scale * f is 16.
  const at::Tensor r = at::pixel_shuffle(
      bx::linear(s, *weights, "residual_projection").transpose(1, 2).reshape({b, kResidualChannels, h, w}), 16);
  const std::int64_t out_h = scale * height;
  const std::int64_t out_w = scale * width;
  const at::Tensor base = detail::bicubic_upscale(x, scale * x.size(2), scale * x.size(3));
  // Both images still include the padding, so they are cut to the size given to begin: 270 rows
  // padded to 272 become 1088 at scale 4 and are cut to 1080.
  at::Tensor y = base.narrow(2, 0, out_h).narrow(3, 0, out_w) + r.narrow(2, 0, out_h).narrow(3, 0, out_w);
  if (taps) tap("flash.rgb", y);
  return y;
}

}  // namespace bx
