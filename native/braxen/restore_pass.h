// The restore pass of the video driver: the Wan and Flash models run once over a clip, either over
// whole frames (writing the temporary movie and producing the output) or over one spatial tile
// (handing every restored tile frame to a sink). Called by bx::RestoreVideo on its thread, under the
// process-wide lock of whole-video runs; everything the pass creates is owned by the call.
#pragma once

#include "native/apple/exact_time.h"
#include "native/apple/media_types.h"
#include "native/apple/video_reader.h"
#include "native/braxen/restore_video.h"
#include "native/braxen/spatial.h"
#include "native/braxen/wan/wan_dims.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace bx::detail {

// One pass over the clip. With `plan` and `tile` null and `sink` empty it is the direct path: it writes
// the temporary movie, then attaches the input's audio into `output` or moves the movie there. With a
// plan and a tile it restores that tile of every frame and hands each to `sink`. `reader` and `first`
// may carry the input already opened and its first frame of the clip; otherwise the pass opens the
// input itself. Throws on failure; whatever the pass created is removed again.
void RestorePass(const std::filesystem::path& input, const std::filesystem::path& output,
                 const std::filesystem::path& model_dir, double duration_s, double expected_s,
                 const std::function<bool()>& cancel, const std::function<void(double)>& progress,
                 BraxOptions options, const omb::exact_time::Clock& clock, const spatial::Plan* plan,
                 const spatial::Tile* tile, const std::function<void(const omb::MediaFrame&)>& sink,
                 std::unique_ptr<omb::VideoReader> reader, std::optional<omb::MediaFrame> first);

// Tells a reader of the input, before its first frame, where a clip of `duration_s` seconds from the
// clock's start ends (nothing when not positive: the clip runs to the end of the video), so that it
// reads no further than the clip's frames need.
void stop_at_clip_end(omb::VideoReader& reader, const omb::exact_time::Clock& clock, double duration_s);

// Test switch: the Wan widths every later pass builds its model with (the model's own by default), so
// that tests can run whole passes over reduced checkpoints.
void set_wan_dims_for_testing(const WanDims& dims);

// Test switch: the rows of every Wan and Flash prediction of the hybrid of later passes (1200 and 4800
// by default), so that tests over tiny frames predict few rows.
void set_hybrid_rows_for_testing(std::int32_t wan_tokens, std::int32_t flash_tokens);

}  // namespace bx::detail
