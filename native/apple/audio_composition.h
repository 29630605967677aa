// The composition of a movie with attached audio, worked out from the two sources' movie headers
// before anything is read or written: the video track's whole time range where it stands, and for
// each audio track of the audio source the part of it that falls inside the clip, moved so that the
// clip begins at time 0. Every boundary stays an exact rational number of seconds; the movie time
// scale is chosen so that every edit of the result is a whole number of its ticks. Plain values; any
// thread.
#pragma once

#include "native/apple/exact_rational.h"
#include "native/apple/media_types.h"
#include "native/apple/track_timeline.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace omb {

namespace mp4 {
struct Movie;
}

// A stretch of one audio track's presentation inside the clip.
struct AudioPiece {
  bool empty = false;                // the source presents nothing here
  exact_time::Rational length;       // seconds, positive
  exact_time::Rational media_start;  // seconds of the source track's media time (not empty only)
};

struct AudioPart {
  std::uint32_t track_id = 0;         // in the audio source
  std::int32_t media_timescale = 1;   // of the source track
  exact_time::Rational lead;          // clip time before the first piece (silence)
  std::vector<AudioPiece> pieces;     // in presentation order; at least one is not empty
};

struct VideoPart {
  std::uint32_t track_id = 0;         // in the video source
  std::int32_t media_timescale = 1;   // of the source track, kept by the result
  std::vector<EditSegment> segments;  // up to the end of the track's time range
};

struct Composition {
  VideoPart video;
  std::vector<AudioPart> audio;
  std::int32_t movie_timescale = 1;
};

// Throws "audio mux failed: audio track <id> has samples but no duration" for an audio track without
// edits whose samples last no time at all (the media extent that mp4::Track::media_extent gives is 0),
// as compose does, so that a caller can refuse such a source before any work.
void check_audio_extent(const mp4::Track& track);

// The clip is [start, start + duration) of the audio source's timeline; `seconds`, when greater than
// 0, replaces the duration by its exact fraction; when equal to 0, every audio track runs from start
// to its own end. A track outside the clip is left out; one that check_audio_extent refuses fails. Throws std::runtime_error "video mux failed: ..." (no usable video track),
// "audio mux failed: ..." (an audio track that cannot be cut, a negative duration) or the exact-time message
// (a time that is not exact, a movie time scale that would reach 2^31).
Composition compose(const mp4::Movie& video_source, const mp4::Movie& audio_source, Time start,
                    Time duration, std::optional<double> seconds);

}  // namespace omb
