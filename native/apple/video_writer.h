// omb::VideoWriter: encodes RGB24 frames into a new H.264 movie in an MPEG-4 file (libx264 through
// FFmpeg), giving every frame exactly the time stamp and duration it carries, in the caller's time
// scale. The file is created with O_EXCL, so nothing that exists is ever touched; a movie that is not
// finished successfully is removed when the writer goes away (only the file this writer created).
// Driven by one thread. `write` checks and converts the frame before it returns (a large picture's
// conversion is shared with worker threads joined within the call), so the caller's frame is never
// read afterwards; an encoder thread of the writer's own encodes and stores the converted frames in
// order, a few frames behind. A failure there is reported by the next `write` or by `finish`, and
// the writer takes no more frames. `finish` stores every frame written; destruction without it stops
// the encoder thread and removes the movie.
#pragma once

#include "native/apple/media_types.h"
#include "native/common/export.h"

#include <filesystem>
#include <memory>

namespace omb {

class OMB_EXPORT VideoWriter {
 public:
  // Creates the movie and starts writing. `timescale` > 0 makes it the track's and the movie's time
  // scale and disallows frame reordering; 0 leaves both to the library. Throws std::runtime_error:
  // "H264 requires positive even geometry and FPS", "refuse existing movie", "invalid UTF8 path",
  // "cannot create writer: ...", "H264 encoder unsupported", "cannot start writer: ...".
  VideoWriter(const std::filesystem::path& path, int width, int height, double fps, int timescale,
              PixelAspectRatio ratio);
  VideoWriter(const std::filesystem::path& path, int width, int height, double fps, int timescale);
  // Removes the movie unless finish() completed.
  ~VideoWriter();
  VideoWriter(VideoWriter&&) noexcept;
  VideoWriter& operator=(VideoWriter&&) noexcept;

  // Appends one frame. Throws "output frame geometry mismatch", "invalid or nonmonotonic output
  // timing", "output pixel allocation failed", "output pixel lock failed", "encoder failed: ...",
  // "append frame failed: ..." (the last two also for an earlier frame the encoder thread could not
  // store); a refused frame leaves the movie as it was.
  void write(const MediaFrame& frame);
  // Ends the movie and waits until it is complete. Throws "cannot publish empty movie" or
  // "finish movie failed: ...".
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace omb
