// Working out the composition of a movie with attached audio, in exact rationals.
#include "native/apple/audio_composition.h"

#include "native/apple/exact_time.h"
#include "native/apple/media_error.h"
#include "native/apple/mp4_movie.h"

#include <string>

namespace omb {
namespace {

using exact_time::Rational;

// Takes the first video track in file order; later video tracks are ignored. Its segments keep
// their places on the timeline, and empty ones before or between pictures stay, because dropping
// them would move the video against the audio.
VideoPart video_part(const mp4::Movie& movie) {
  const mp4::Track* track = nullptr;
  for (const mp4::Track& t : movie.tracks) {
    if (t.is_video()) {
      track = &t;
      break;
    }
  }
  if (track == nullptr) throw err("video mux failed", "no video track");
  const std::optional<TrackTimeline> timeline = TrackTimeline::of(*track, movie.timescale);
  if (!timeline) throw err("video mux failed", "invalid time scale");
  VideoPart part;
  part.track_id = track->id;
  part.media_timescale = timeline->natural_timescale();
  part.segments = timeline->segments();
  // The track's time range ends with its last segment that presents something.
  while (!part.segments.empty() && part.segments.back().empty) part.segments.pop_back();
  // Trimming can use up the whole list, so a track whose edits are all empty also ends here.
  if (part.segments.empty()) throw err("video mux failed", "empty video track");
  // Durations are compared as seconds, not ticks: 1200/600 and 48000/24000 are both 2 s and pass,
  // although their tick counts differ.
  for (const EditSegment& s : part.segments) {
    if (!s.empty && Rational::of(s.source.duration) != Rational::of(s.target.duration)) {
      throw err("video mux failed", "video edit at a rate other than 1");
    }
  }
  return part;
}

// The part of one audio track inside [clip_start, clip_end) (clip_end: nothing means the track's own
// end), or nothing when the track has none.
std::optional<AudioPart> audio_part(const mp4::Track& track, std::uint32_t movie_timescale,
                                    Rational clip_start, std::optional<Rational> clip_end) {
  const std::optional<TrackTimeline> timeline = TrackTimeline::of(track, movie_timescale);
  if (!timeline) throw err("audio mux failed", "invalid time scale");
  // Has to run before the range test below, which would otherwise return nothing for a track of
  // zero length.
  check_audio_extent(track);
  const TimeRange range = timeline->time_range();
  const Rational begin = Rational::of(range.start);
  const Rational end = begin + Rational::of(range.duration);
  const Rational wanted_end = clip_end.value_or(end);
  // Overlap of the clip and the track. With a clip of [10, 15) and a track of [12, 20), from is
  // 12, to is 15 and the lead is 2 s of silence. Ranges that only touch have no overlap. Since
  // from is at least clip_start, the lead is never negative.
  const Rational from = exact_time::max(clip_start, begin);
  const Rational to = exact_time::min(wanted_end, end);
  if (!(from < to)) return std::nullopt;

  AudioPart part;
  part.track_id = track.id;
  part.media_timescale = timeline->natural_timescale();
  part.lead = from - clip_start;
  bool presents = false;
  for (const EditSegment& s : timeline->segments()) {
    const Rational t0 = Rational::of(s.target.start);
    const Rational t1 = t0 + Rational::of(s.target.duration);
    const Rational p0 = exact_time::max(t0, from);
    const Rational p1 = exact_time::min(t1, to);
    // Segments outside the clip are skipped before the rate check, so an edit at another rate
    // fails the call only when the clip reaches it.
    if (!(p0 < p1)) continue;
    AudioPiece piece;
    piece.empty = s.empty;
    piece.length = p1 - p0;
    if (!s.empty) {
      if (Rational::of(s.source.duration) != Rational::of(s.target.duration)) {
        throw err("audio mux failed", "audio edit at a rate other than 1");
      }
      // The offset into the segment carries over one to one because the rate was just found to be
      // 1. A segment shown at 10 s that plays media from 3 s, cut at 12 s, starts at media second
      // 5.
      piece.media_start = Rational::of(s.source.start) + (p0 - t0);
      presents = true;
    }
    part.pieces.push_back(piece);
  }
  // Silence alone is not worth a track, and AudioPart promises at least one piece that is not
  // empty.
  if (!presents) return std::nullopt;
  return part;
}

}  // namespace

// An edit list that is present but has no entries counts as no edits. A track without samples
// passes.
void check_audio_extent(const mp4::Track& track) {
  // Such a track would be left out of every clip without a word.
  const bool edits = track.has_edit_list && !track.edits.empty();
  if (track.is_audio() && !edits && track.media_extent() == 0 && track.sample_count > 0) {
    throw err("audio mux failed", "audio track " + std::to_string(track.id) + " has samples but no duration");
  }
}

Composition compose(const mp4::Movie& video_source, const mp4::Movie& audio_source, Time start,
                    Time duration, std::optional<double> seconds) {
  Composition c;
  c.video = video_part(video_source);

  const Rational clip_start = Rational::of(start);
  std::optional<Rational> clip_end;
  // Zero leaves clip_end unset, which audio_part reads as the track's own end. An absent, negative
  // or NaN value falls through to the duration.
  if (seconds && *seconds > 0) {
    // Also stops infinity before it is turned into a fraction.
    if (*seconds > 2147483647.0) exact_time::unsupported();
    const exact_time::Fraction f = exact_time::fraction(*seconds);
    // With a start of 10 and seconds of 2.5, the fraction is 5/2 and the clip ends at 25/2.
    clip_end = clip_start + Rational::make(f.numerator, f.denominator);
  } else if (!(seconds && *seconds == 0)) {
    const Rational length = Rational::of(duration);
    // A length of zero is accepted; no track then overlaps the clip, so the result has no audio.
    if (length < Rational()) throw err("audio mux failed", "negative clip duration");
    clip_end = clip_start + length;
  }
  for (const mp4::Track& track : audio_source.tracks) {
    if (!track.is_audio()) continue;
    if (auto part = audio_part(track, audio_source.timescale, clip_start, clip_end)) {
      c.audio.push_back(std::move(*part));
    }
  }

  // A movie time scale in which every edit of the result is whole, starting from the video's own.
  std::int32_t scale = exact_time::usable_timescale(video_source.timescale)
                           ? static_cast<std::int32_t>(video_source.timescale)
                           : c.video.media_timescale;
  // The bound is tested before the narrowing cast, so the cast keeps the value. A scale of 600 and
  // a length of 1001/30000 s, for example, need a scale divisible by both 600 and 30000.
  const auto fold = [&scale](Rational length) {
    if (length.denominator() >= (Rational::Int{1} << 31)) exact_time::unsupported();
    scale = exact_time::common_timescale(scale, static_cast<std::int64_t>(length.denominator()));
  };
  // Only lengths on the movie timeline are folded in. A piece's media_start counts in the track's
  // own media time and puts no demand on the movie scale.
  for (const EditSegment& s : c.video.segments) fold(Rational::of(s.target.duration));
  for (const AudioPart& part : c.audio) {
    fold(part.lead);
    for (const AudioPiece& piece : part.pieces) fold(piece.length);
  }
  c.movie_timescale = scale;
  return c;
}

}  // namespace omb
