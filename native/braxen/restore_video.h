// bx::RestoreVideo: restores (and, where the input is small, upscales by 2 or 4) one clip of a movie
// into a new H.264 MPEG-4 file, carrying the source's audio over. The public entry of the whole-video
// pipeline: a host includes this header alone.
//
// A call runs on the caller's thread and returns only when the output is complete, or throws. Calls
// from several threads are serialised by one process-wide lock; a waiting caller can be cancelled.
// `cancel` and `progress` are called on the caller's thread only and must both be set.
#pragma once

#include "native/common/export.h"

#include <filesystem>
#include <functional>

namespace bx {

// The options of a run, one byte each, passed by value. Neither x2 nor x4 picks the generic
// checkpoints at scale 4; both together are refused ("Choose one Braxen scale").
struct BraxOptions {
  bool wan_streaming = false;    // stream the Wan block weights from disk
  bool x2 = false;               // the x2 checkpoints, scale 2
  bool wan_tensorops = true;     // allow the INT8 TensorOps backend for the Wan projections
  bool flash_tensorops = true;   // allow the tensor-ops window attention in the Flash decoder
  bool x4 = false;               // the x4 checkpoints, scale 4
};

// Restores [start_s, start_s + duration_s) of `input` (to the end when duration_s <= 0) into
// `output`, which must not exist, nor may "<stem>-brax-video.mp4" beside it. `model_dir` holds the
// checkpoints. `expected_s` (the clip's expected length) only scales progress. `progress` receives
// fractions from 0 to 1; 0.97 and 1.0 are reported on every successful run. Failures are exceptions
// (std::runtime_error with the pipeline's message, std::invalid_argument, std::bad_function_call for
// an empty cancel or progress function); after any failure neither the output nor the temporary movie
// exists, and nothing this run did not create was touched.
OMB_EXPORT void RestoreVideo(const std::filesystem::path& input, const std::filesystem::path& output,
                             const std::filesystem::path& model_dir, double start_s, double duration_s,
                             double expected_s, const std::function<bool()>& cancel,
                             const std::function<void(double)>& progress);
// The same with options {wan_streaming, false, true, true, false}.
OMB_EXPORT void RestoreVideo(const std::filesystem::path& input, const std::filesystem::path& output,
                             const std::filesystem::path& model_dir, double start_s, double duration_s,
                             double expected_s, const std::function<bool()>& cancel,
                             const std::function<void(double)>& progress, bool wan_streaming);
OMB_EXPORT void RestoreVideo(const std::filesystem::path& input, const std::filesystem::path& output,
                             const std::filesystem::path& model_dir, double start_s, double duration_s,
                             double expected_s, const std::function<bool()>& cancel,
                             const std::function<void(double)>& progress, BraxOptions options);

}  // namespace bx
