// When a track's samples are presented, worked out from its tables alone (decode times from the
// time-to-sample table, composition offsets, the edit list through the track's timeline), and what
// decoding the frames presented before a given time needs: the samples from the first one, in decode
// order, up to the last one presented before that time (a sample presented later but decoded
// earlier is needed too, since the decoder meets the samples in decode order). Used to judge a clip
// against a file cut short before any work, and to read no further than a clip needs. Immutable after
// construction; any thread may read it.
#pragma once

#include "native/apple/media_types.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace omb {

namespace mp4 {
struct Track;
}
class TrackTimeline;

class SampleSchedule {
 public:
  // The samples the movie box declares, in decode order, at most `samples` of them: the caller passes
  // the number it has reason to believe, such as the demuxer's count, so that a table that claims
  // more than the file describes costs nothing. Those of movie fragments are left out (a clip that
  // needs the last sample here may need them too). Fails through omb::exact_time::unsupported() when
  // a time is not exact.
  SampleSchedule(const mp4::Track& track, const TrackTimeline& timeline, std::uint64_t samples);

  std::uint64_t size() const { return presented_.size(); }

  // How many samples, from the first in decode order, decoding needs to output every frame
  // presented before `end`: one more than the last sample presented before it, 0 when none is. When
  // that is size(), the clip may need every sample of the track.
  std::uint64_t needed_before(Time end) const;

  // The earliest presentation time later than `t` (the next frame's time stamp); nothing when no
  // sample is presented after `t`.
  std::optional<Time> next_after(Time t) const;

 private:
  std::vector<Time> presented_;  // in decode order
};

}  // namespace omb
