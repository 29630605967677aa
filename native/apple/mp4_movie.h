// What the media layer needs from an MP4 / QuickTime movie header that FFmpeg does not expose: the
// movie time scale, and per track its identifier, handler, header size and matrix, media time scale
// and duration, edit list, sample-table summary (extended by movie fragments) and the first sample
// description's pixel aspect ratio. Read with the bounds-checked box reader; plain values, one
// thread per object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace omb::mp4 {

// The track's display transform as the affine matrix (a, b, c, d, tx, ty) that maps a pixel at (x, y)
// to (a x + c y + tx, b x + d y + ty).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

// One entry of an edit list. Durations are in the movie time scale, media times in the track's;
// a media time of -1 marks an empty edit. The rate is 16.16 fixed point (0x10000 is normal speed).
struct EditEntry {
  std::uint64_t segment_duration = 0;
  std::int64_t media_time = 0;
  std::int32_t media_rate = 0x10000;
};

// A run of the time-to-sample table: `count` consecutive samples (in decode order) lasting `delta`
// media ticks each.
struct SampleRun {
  std::uint32_t count = 0;
  std::uint32_t delta = 0;
};

// A run of composition offsets: `count` consecutive samples presented `offset` media ticks after
// their decode time (negative offsets are read as signed, as players do for either box version).
struct OffsetRun {
  std::uint32_t count = 0;
  std::int32_t offset = 0;
};

struct Track {
  std::uint32_t id = 0;
  std::uint32_t handler = 0;  // 'vide', 'soun', ...
  double width = 0;           // track header size, 16.16 fixed point read as a double
  double height = 0;
  Matrix matrix;
  std::uint32_t media_timescale = 0;
  std::uint64_t media_duration = 0;     // as the media header says it
  bool media_duration_unknown = false;  // the media header's duration has every bit set
  bool has_edit_list = false;
  std::vector<EditEntry> edits;
  std::vector<SampleRun> sample_runs;  // the time-to-sample table
  // Composition offsets (media ticks from decode to presentation time) of the samples in decode
  // order, as runs; shorter than the samples when the table says nothing of the rest (offset 0).
  std::vector<OffsetRun> offset_runs;
  std::uint64_t sample_count = 0;      // samples in the table (movie fragments' included)
  std::uint64_t table_duration = 0;    // media ticks of the movie box's samples (saturating)
  std::uint64_t fragment_samples = 0;  // samples that movie fragments add
  std::uint64_t fragment_duration = 0; // media ticks of the samples that movie fragments add
  std::uint32_t min_sample_delta = 0;  // smallest positive sample duration, 0 when none
  std::uint32_t sample_entry = 0;      // format of the first sample description, 0 when none
  std::uint32_t coded_width = 0;       // a video sample description's pixel size, 0 when none
  std::uint32_t coded_height = 0;
  std::optional<std::int32_t> pasp_horizontal;  // first sample description's pixel aspect, raw
  std::optional<std::int32_t> pasp_vertical;

  bool is_video() const;
  bool is_audio() const;
  // How long the media lasts, in media ticks, as players take it: the media header's duration when
  // the track has no samples in movie fragments and the header gives one (not 0, not unknown);
  // otherwise what the samples last (the sample table's and the fragments'). A writer of fragments
  // may put in the media header the movie box's part or the whole length, or nothing known.
  std::uint64_t media_extent() const;
  // The track's frame rate: the nominal rate (samples over the media extent) when
  // finite and positive, else the reciprocal of the smallest sample duration, else 30.
  double frame_rate() const;
};

struct Movie {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;  // in the movie time scale
  std::vector<Track> tracks;
  // The type of the top-level box the file ends inside, when at least one whole box precedes it (a
  // movie file cut short); 0 otherwise.
  std::uint32_t cut_box = 0;
};

// Whether the file ends inside a movie fragment's header (its fragments after that are lost).
bool lost_fragment(const Movie& movie);

// Why a movie without tracks cannot be read when its file was cut short before its movie box
// ("movie cut short: the file ends inside its 'mdat' box"); "" for any other movie.
std::string lost_movie_box(const Movie& movie);

// The movie header of the open file `fd`. A file without a movie box has no tracks; a movie box that
// contradicts itself throws FormatError.
Movie read_movie(int fd);

}  // namespace omb::mp4
