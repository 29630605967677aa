// Temporal positions, rotary tables and the attention window of the Wan model.
#include "native/braxen/wan/wan_positions.h"

#include <algorithm>
#include <cmath>

namespace bx::detail {

// Past keyframe 7 all positions slide down together, so the distances between keyframes stay
// intact. For frames = 9 the offset is 2, the query sits at 7, and slots 0 to 3 hold keyframes 8,
// 9, 6 and 7, giving keys {6, 7, 4, 5}.
WanPositions wan_positions(std::int64_t frames) {
  const std::int64_t earlier = std::min<std::int64_t>(frames, kWanRingSlots - 1);
  const std::int64_t offset = std::max(frames, kWanPositionCap) - kWanPositionCap;
  WanPositions positions;
  positions.query = {frames - offset};
  // Stopping at `earlier` keeps slot <= frames, so the remainder below is not negative and no
  // unwritten slot gets a position.
  for (std::int64_t slot = 0; slot <= earlier; ++slot) {
    // The newest keyframe whose index is `slot` modulo the ring size.
    const std::int64_t keyframe = frames - ((frames - slot) % kWanRingSlots);
    positions.keys.push_back(keyframe - offset);
  }
  return positions;
}

std::pair<at::Tensor, at::Tensor> rope(std::int64_t h, std::int64_t w, const std::vector<std::int64_t>& positions,
                                       const at::Tensor& like) {
  constexpr std::int64_t spatial = (kWanRotaryPairs - kWanTemporalPairs) / 2;  // 21 pairs each
  const std::int64_t count = static_cast<std::int64_t>(positions.size());
  at::Tensor cosine = at::empty({1, 1, count * h * w, kWanRotaryPairs}, at::kFloat);
  at::Tensor sine = at::empty_like(cosine);
  double temporal[kWanTemporalPairs];
  double spatial_rate[spatial];
  // Rates fall geometrically from 1: temporal pair j uses 10000^(-j/22), and the spatial pairs use
  // 10000^(-j/21).
  for (std::int64_t j = 0; j < kWanTemporalPairs; ++j)
    temporal[j] = std::pow(10000.0, -2.0 * static_cast<double>(j) / (2.0 * kWanTemporalPairs));
  for (std::int64_t j = 0; j < spatial; ++j)
    spatial_rate[j] = std::pow(10000.0, -2.0 * static_cast<double>(j) / (2.0 * spatial));
  float* c = cosine.data_ptr<float>();
  float* s = sine.data_ptr<float>();
  const auto put = [&](std::int64_t index, double angle) {
    c[index] = static_cast<float>(std::cos(angle));
    s[index] = static_cast<float>(std::sin(angle));
  };
  // `row` advances with the innermost loop, which gives the table the same order as the ring:
  // slot, then grid row, then column.
  std::int64_t row = 0;
  for (std::int64_t t = 0; t < count; ++t) {
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < w; ++x, ++row) {
        const std::int64_t base = row * kWanRotaryPairs;
        for (std::int64_t j = 0; j < kWanTemporalPairs; ++j)
          put(base + j, static_cast<double>(positions[t]) * temporal[j]);
        // Each table row is laid out as pairs 0-21 for time, 22-42 for the grid row and 43-63 for
        // the column.
        for (std::int64_t j = 0; j < spatial; ++j) {
          put(base + kWanTemporalPairs + j, static_cast<double>(y) * spatial_rate[j]);
          put(base + kWanTemporalPairs + spatial + j, static_cast<double>(x) * spatial_rate[j]);
        }
      }
    }
  }
  return {cosine.to(like.device()), sine.to(like.device())};
}

WanWindow::WanWindow(std::int64_t h, std::int64_t w, std::int64_t slots, const at::Device& device, bool cache)
    : h_(h), w_(w), win_h_(std::min(h, kWanWindowRows)), win_w_(std::min(w, kWanWindowColumns)), cache_(cache) {
  const std::int64_t tokens = h * w;
  const at::Tensor idx = at::arange(slots * tokens, at::TensorOptions().dtype(at::kLong).device(device));
  // Taking the index modulo `tokens` removes the slot, so every keyframe repeats the same grid
  // coordinates and one box selects the same area in each.
  key_row_ = at::div(at::remainder(idx, tokens), w, "floor").unsqueeze(0);
  key_col_ = at::remainder(idx, w).unsqueeze(0);
}

// Query rows index a single keyframe, so start and end must stay within 0 .. h * w.
at::Tensor WanWindow::mask(std::int64_t start, std::int64_t end) {
  if (cache_) {
    const auto found = masks_.find({start, end});
    if (found != masks_.end()) return found->second;
  }
  const at::Tensor q = at::arange(start, end, key_row_.options());
  // The box is centred on the query and pushed inside the grid at the borders.
  const at::Tensor top = at::clamp(at::div(q, w_, "floor") - win_h_ / 2, 0, h_ - win_h_).unsqueeze(1);
  // For w = 60 and a 40-column box, a query in column 5 gets left = 0 and one in column 50 gets
  // 20, not 30. On a grid no wider than the box the upper bound is 0 and all columns take part.
  const at::Tensor left = at::clamp(at::remainder(q, w_) - win_w_ / 2, 0, w_ - win_w_).unsqueeze(1);
  // Box corners are [rows, 1] and key coordinates [1, keys], so the comparisons broadcast to one
  // row per query.
  at::Tensor m = key_row_.ge(top)
                     .logical_and_(key_row_.lt(top + win_h_))
                     .logical_and_(key_col_.ge(left))
                     .logical_and_(key_col_.lt(left + win_w_));
  ++built_;
  // The cached tensor shares storage with the one returned, so a caller must not modify a mask in
  // place.
  if (cache_) masks_.emplace(std::make_pair(start, end), m);
  return m;
}

}  // namespace bx::detail
