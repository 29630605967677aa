// Judging a clip's samples against the size of the file that holds them.
#include "native/apple/stored_samples.h"

#include "native/apple/avio_file.h"
#include "native/apple/media_error.h"
#include "native/apple/exact_time.h"
#include "native/apple/mp4_movie.h"
#include "native/apple/sample_schedule.h"
#include "native/apple/sample_tally.h"
#include "native/apple/track_timeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace omb {
namespace {

double seconds(Time t) { return static_cast<double>(t.value) / static_cast<double>(t.timescale); }

// How the file holds one stream's declared samples: how many lie whole inside it, and the position
// (in decode order) and media time stamp of the first one that does not.
struct Held {
  std::int64_t declared = 0;
  std::int64_t whole = 0;
  std::int64_t first_lost_index = 0;
  std::optional<std::int64_t> first_lost;
};

Held held(AVStream* stream, std::int64_t file_size) {
  Held h;
  h.declared = avformat_index_get_entries_count(stream);
  for (int i = 0; i < h.declared; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(stream, i);
    if (e == nullptr) continue;
    if (e->pos >= 0 && e->size >= 0 && e->pos <= file_size && e->size <= file_size - e->pos) {
      ++h.whole;
    } else if (!h.first_lost) {
      h.first_lost_index = i;
      h.first_lost = e->timestamp;
    }
  }
  return h;
}

}  // namespace

void check_clip_stored(const std::filesystem::path& path, double start_s, double duration_s, bool audio) {
  std::unique_ptr<AvioInputFile> file;
  mp4::Movie movie;
  av::InputFormat format;
  struct stat st {};
  try {
    file = std::make_unique<AvioInputFile>(path, "cannot open");
    if (::fstat(file->fd(), &st) != 0) return;
    movie = mp4::read_movie(file->fd());
    format = open_movie_demuxer(*file, "cannot open");
  } catch (const std::exception&) {
    return;  // the reader opens it next and says what is wrong
  }
  const std::int64_t file_size = st.st_size;
  const auto stream_of = [&format](std::uint32_t id) -> AVStream* {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (static_cast<std::uint32_t>(format->streams[i]->id) == id) return format->streams[i];
    }
    return nullptr;
  };

  const double clip_end = start_s + duration_s;
  // What reading the clip would fail with, "" when nothing the clip needs is lost.
  const auto refusal = [&]() -> std::string {
    std::optional<double> video_end;
    for (const mp4::Track& track : movie.tracks) {
      if (!track.is_video()) continue;
      AVStream* stream = stream_of(track.id);
      const std::optional<TrackTimeline> timeline = TrackTimeline::of(track, movie.timescale);
      if (stream == nullptr || !timeline) return "";
      video_end = seconds(timeline->end());
      const Held h = held(stream, file_size);
      if (!h.first_lost) break;
      // The reader decodes from the first sample on, in decode order: the clip needs every sample up
      // to the last one presented before its end (all of them when it runs to the track's end).
      std::int64_t needed = h.declared;
      const std::optional<Time> end =
          exact_time::Clock::for_track(timeline->exact_timescale(), start_s).end_of(duration_s);
      if (end) {
        const SampleSchedule schedule(track, *timeline, static_cast<std::uint64_t>(h.declared));
        const std::uint64_t n = schedule.needed_before(*end);
        if (n < schedule.size()) needed = static_cast<std::int64_t>(n);
      }
      if (h.first_lost_index < needed) {
        return err("decode failed", SampleTally::holds("video", h.whole, h.declared)).what();
      }
      break;
    }
    if (!audio) return "";
    for (const mp4::Track& track : movie.tracks) {
      if (!track.is_audio()) continue;
      AVStream* stream = stream_of(track.id);
      const std::optional<TrackTimeline> timeline = TrackTimeline::of(track, movie.timescale);
      if (stream == nullptr || !timeline) continue;
      const Held h = held(stream, file_size);
      if (!h.first_lost) continue;
      const double track_start = seconds(timeline->time_range().start);
      const double track_end = seconds(timeline->end());
      double wanted_end = track_end;
      if (duration_s > 0) {
        wanted_end = std::min(clip_end, track_end);
      } else if (duration_s < 0) {
        if (!video_end) continue;
        wanted_end = std::min(*video_end, track_end);
      }
      if (!(std::max(start_s, track_start) < wanted_end)) continue;  // the clip leaves the track out
      // The clip needs the track's media up to `wanted_end`; the samples run out where the first
      // lost one would be presented.
      const double lost_at = seconds(timeline->present({*h.first_lost, timeline->natural_timescale()}));
      if (lost_at < wanted_end) {
        return err("audio mux failed", SampleTally::holds("audio", h.whole, h.declared)).what();
      }
    }
    return "";
  };
  std::string found;
  try {
    found = refusal();
  } catch (const std::runtime_error&) {
    return;  // a time that is not exact: the readers fail on it in their own words
  }
  if (!found.empty()) throw std::runtime_error(found);
}

}  // namespace omb
