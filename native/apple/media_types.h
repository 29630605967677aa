// The value types the media layer and the video driver pass between each other: exact media times,
// decoded frames (which own their pixels), pixel aspect ratios, display geometry and movie facts.
// Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <vector>

namespace omb {

// An exact media time: `value` ticks of a clock running at `timescale` ticks per second. Usable only
// when the time scale is at least 1.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

// One decoded frame or still image: packed 8-bit R, G, B triples, rows from top to bottom, no row
// padding, exactly 3 x width x height bytes. Width and height are the size as displayed (after the
// track's rotation, before any pixel-aspect scaling).
struct MediaFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t index = 0;
  Time pts;
  Time duration;
  std::vector<std::uint8_t> rgb;
};

// The shape of one encoded pixel, reduced by the greatest common divisor; {1, 1} is square.
struct PixelAspectRatio {
  std::int32_t horizontal = 1;
  std::int32_t vertical = 1;
};

// The display geometry of a video track: the natural size under the track's transform (absolute,
// not rounded) and the pixel aspect ratio in display orientation.
struct VideoPresentation {
  double width = 0;
  double height = 0;
  PixelAspectRatio pixel_aspect;
};

// Facts about an opened movie.
struct VideoInfo {
  bool has_audio = false;
  double frame_rate = 30.0;
};

}  // namespace omb
