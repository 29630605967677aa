// The restore pass of the video driver: one run of the Braxen models over a clip, over whole frames
// (writing the temporary movie and the output) or over one spatial tile (handing every restored tile
// frame to a sink). The video driver defines it; the tiled flow reaches it through a spatial::TilePass
// that the driver binds. Runs on the caller's thread.
#pragma once

#include "native/apple/exact_time.h"
#include "native/apple/media_types.h"
#include "native/braxen/spatial.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace omb {
class VideoReader;
}

namespace bx {

struct BraxOptions;

namespace detail {

// `plan` and `tile` are null and `sink` empty on the direct path; `reader` is null and `first` empty
// when the pass opens the input and reads its first frame itself (every tile pass).
void RestorePass(const std::filesystem::path& input, const std::filesystem::path& output,
                 const std::filesystem::path& model_dir, double duration_s, double expected_s,
                 const std::function<bool()>& cancel, const std::function<void(double)>& progress,
                 BraxOptions options, const omb::exact_time::Clock& clock, const spatial::Plan* plan,
                 const spatial::Tile* tile, const std::function<void(const omb::MediaFrame&)>& sink,
                 std::unique_ptr<omb::VideoReader> reader, std::optional<omb::MediaFrame> first);

}  // namespace detail
}  // namespace bx
