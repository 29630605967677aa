// omb::VideoReader: decodes the single video track of a movie into RGB24 frames in presentation
// order, each with its own time stamp and an exact, positive duration, in display orientation. It
// also reports what the video driver needs before decoding: audio presence and frame rate, a time
// scale in which the track's timing is exact, and the display geometry. Works on MP4 / QuickTime
// files through FFmpeg, reading the header boxes FFmpeg does not expose itself and applying the
// track's edit list itself. One thread at a time; no global state.
#pragma once

#include "native/apple/media_types.h"
#include "native/common/export.h"

#include <filesystem>
#include <memory>

namespace omb {

class OMB_EXPORT VideoReader {
 public:
  // Opens the movie and starts reading. Throws std::runtime_error: "input movie missing" (not a
  // regular file), "invalid UTF8 path", "one video track required", "cannot create reader: ...".
  explicit VideoReader(const std::filesystem::path& path);
  ~VideoReader();
  VideoReader(VideoReader&&) noexcept;
  VideoReader& operator=(VideoReader&&) noexcept;

  // Audio presence and frame rate, as found at opening.
  VideoInfo info() const;
  // The least time scale in which the track's timing is exact (fails with the exact-time message).
  int exactVideoTimeScale() const;
  // The display size (natural size under the track's transform) and pixel aspect ratio.
  VideoPresentation presentation() const;
  // Frames presented from `end` on (a time of the track's presentation timeline) are not wanted: the
  // reader reads no sample past the last one, in decode order, that decoding the frames before `end`
  // needs, so that a file cut short after those samples still gives them, and the track ends after
  // the last of those frames. Each frame keeps the duration that reading the whole track gives it.
  // Call before the first next(); a clip that may need the samples of movie fragments reads them all.
  void stop_before(Time end);
  // Fills `out` with the next frame and returns true, or returns false at the end of the track.
  // Throws on failure ("decode failed: ...", "input pixel budget exceeded", "invalid PTS", the
  // exact-time message).
  bool next(MediaFrame& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace omb
