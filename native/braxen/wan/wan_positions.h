// Where the Wan model's tokens sit in time and space: the temporal positions of the current keyframe
// and of the keyframes held in the per-block key/value ring, the rotary tables built from them, and the
// local attention window (a box of at most 22 token rows by 40 token columns around each query, the
// same box in every attended keyframe).
//
// Plain functions and one small class owned by a Wan step; they run on the step's thread.
#pragma once

#include "native/common/export.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace bx::detail {

constexpr std::int64_t kWanRingSlots = 4;       // the current keyframe plus at most 3 earlier ones
constexpr std::int64_t kWanPositionCap = 7;     // highest temporal position of the current keyframe
constexpr std::int64_t kWanWindowRows = 22;     // attention window, in token rows ...
constexpr std::int64_t kWanWindowColumns = 40;  // ... and token columns
constexpr std::int64_t kWanRotaryPairs = 64;    // channel pairs of a 128-wide head
constexpr std::int64_t kWanTemporalPairs = 22;  // then 21 row pairs and 21 column pairs

// Temporal positions of one step. `query` holds the current keyframe's position; `keys` one position
// per ring slot in use (slot order), for the keyframe that slot holds.
struct WanPositions {
  std::vector<std::int64_t> query;
  std::vector<std::int64_t> keys;
};

// Positions for the step whose keyframe index is `frames` (the number of completed steps, >= 0).
OMB_EXPORT WanPositions wan_positions(std::int64_t frames);

// Rotary cosine and sine tables for an h x w token grid at the given temporal positions: each
// float32 [1, 1, positions * h * w, 64] on like's device, rows in (position, row, column) order.
// Angles are computed in double precision on the CPU.
OMB_EXPORT std::pair<at::Tensor, at::Tensor> rope(std::int64_t h, std::int64_t w,
                                                  const std::vector<std::int64_t>& positions,
                                                  const at::Tensor& like);

// The attention window of one step over `slots` keyframes of an h x w grid. mask(start, end) gives
// a boolean [end - start, slots * h * w] tensor for query rows start .. end - 1 of the current
// keyframe; true means the key takes part. With `cache` set, each range is built once and then
// returned from the cache (a hybrid step's 30 blocks share the same 512-row chunks).
class OMB_EXPORT WanWindow {
 public:
  WanWindow(std::int64_t h, std::int64_t w, std::int64_t slots, const at::Device& device, bool cache);

  at::Tensor mask(std::int64_t start, std::int64_t end);

  std::int64_t window_rows() const { return win_h_; }
  std::int64_t window_columns() const { return win_w_; }
  // Number of masks built so far (cache misses).
  std::size_t built() const { return built_; }

 private:
  std::int64_t h_, w_, win_h_, win_w_;
  at::Tensor key_row_, key_col_;  // [1, slots * h * w]
  bool cache_;
  std::map<std::pair<std::int64_t, std::int64_t>, at::Tensor> masks_;
  std::size_t built_ = 0;
};

}  // namespace bx::detail
