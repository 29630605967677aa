// Reading the movie header boxes the media layer needs.
#include "native/apple/mp4_movie.h"

#include "native/apple/mp4_boxes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>

namespace omb::mp4 {
namespace {

// 256 MiB, applied separately to each moov and moof payload; read_payload throws above it, before
// allocating.
constexpr std::uint64_t kMaxMovieBoxBytes = std::uint64_t{256} << 20;
constexpr std::size_t kVisualSampleEntryFields = 78;  // fixed fields before a video entry's boxes

// The integer is signed, so 0x00018000 gives 1.5 and 0xFFFF0000 gives -1.0, as a mirrored or
// rotated matrix needs.
double fixed_16_16(std::int32_t v) { return static_cast<double>(v) / 65536.0; }

// Version 0 and 1 headers (mvhd, mdhd) share this start: times, then time scale and duration.
// Returns whether the duration has every bit of its field set (unknown).
bool read_timescale_and_duration(ByteReader r, std::uint32_t& timescale, std::uint64_t& duration) {
  const std::uint8_t version = r.u8();
  r.skip(3);
  if (version == 1) {
    // Version 1 holds two 8-byte times where version 0 holds two 4-byte ones. Any version other
    // than 1 is read with the version 0 layout.
    r.skip(16);
    timescale = r.u32();
    duration = r.u64();
    return duration == UINT64_MAX;
  }
  r.skip(8);
  timescale = r.u32();
  duration = r.u32();
  // The 32-bit pattern is compared because the field was widened: an unknown version 0 duration is
  // stored as 4294967295, not UINT64_MAX, so callers need the returned flag to tell it from a real
  // length.
  return duration == UINT32_MAX;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

std::uint64_t run_ticks(std::uint32_t count, std::uint32_t delta) {
  // The cast must come before the multiplication, or the product would wrap at 32 bits. The
  // largest product, (2^32 - 1)^2, still fits.
  return static_cast<std::uint64_t>(count) * delta;  // below 2^64
}

void add_offsets(Track& track, std::uint32_t count, std::int32_t offset) {
  if (count == 0) return;
  // Extends the last run when the offset is equal: 3 samples at 512 after 2 at 512 become one run
  // of 5. The count test is written as a subtraction so that it cannot overflow; a run that would
  // pass 32 bits is followed by a new one.
  if (!track.offset_runs.empty() && track.offset_runs.back().offset == offset &&
      track.offset_runs.back().count <= UINT32_MAX - count) {
    track.offset_runs.back().count += count;
  } else {
    track.offset_runs.push_back({count, offset});
  }
}

// Pads the composition offsets with zeros up to the samples of the movie box, before fragments add
// theirs.
void pad_offsets(Track& track) {
  // With 10 samples in the movie box and offsets for 4, a run of 6 zeros is added. Without it the
  // first fragment's offsets would be taken for those of samples 5 onward. A table that already
  // covers as many samples or more is left as it is.
  std::uint64_t covered = 0;
  for (const OffsetRun& run : track.offset_runs) covered += run.count;
  while (covered < track.sample_count) {
    // A run's count has 32 bits while the gap has 64, so a larger gap is filled in several steps.
    const std::uint64_t n = std::min<std::uint64_t>(track.sample_count - covered, UINT32_MAX);
    add_offsets(track, static_cast<std::uint32_t>(n), 0);
    covered += n;
  }
}

void read_tkhd(ByteReader r, Track& track) {
  const std::uint8_t version = r.u8();
  r.skip(3);
  r.skip(version == 1 ? 16 : 8);  // creation and modification times
  track.id = r.u32();
  r.skip(4);                       // reserved
  r.skip(version == 1 ? 8 : 4);    // duration
  r.skip(8 + 2 + 2 + 2 + 2);       // reserved, layer, alternate group, volume, reserved
  Matrix& m = track.matrix;
  m.a = fixed_16_16(r.i32());
  m.b = fixed_16_16(r.i32());
  r.skip(4);  // u (2.30)
  m.c = fixed_16_16(r.i32());
  m.d = fixed_16_16(r.i32());
  r.skip(4);  // v (2.30)
  m.tx = fixed_16_16(r.i32());
  m.ty = fixed_16_16(r.i32());
  r.skip(4);  // w (2.30)
  // Width and height are unsigned, unlike the matrix terms, so they are read with u32 and do not
  // go through fixed_16_16.
  track.width = static_cast<double>(r.u32()) / 65536.0;
  track.height = static_cast<double>(r.u32()) / 65536.0;
}

void read_elst(ByteReader r, Track& track) {
  const std::uint8_t version = r.u8();
  r.skip(3);
  const std::uint32_t count = r.u32();
  // Set before the entries are read, so a list with no entries still differs from a track without
  // a list.
  track.has_edit_list = true;
  // Nothing is reserved from the count, which comes from the file: an exaggerated one throws at
  // the first entry missing from the box.
  for (std::uint32_t i = 0; i < count; ++i) {
    EditEntry e;
    if (version == 1) {
      e.segment_duration = r.u64();
      e.media_time = r.i64();
    } else {
      e.segment_duration = r.u32();
      // The signed read widens 0xFFFFFFFF to -1, so an empty edit looks the same from either
      // version.
      e.media_time = r.i32();
    }
    e.media_rate = r.i32();
    track.edits.push_back(e);
  }
}

void read_stts(ByteReader r, Track& track) {
  r.skip(4);
  const std::uint32_t count = r.u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t samples = r.u32();
    const std::uint32_t delta = r.u32();
    track.sample_runs.push_back({samples, delta});
    track.sample_count += samples;
    // Runs of 2 samples at 1001 and 1 at 500 give 3 samples, 2502 ticks and a smallest delta of
    // 500. Zero deltas are left out of the minimum because 0 there means that none was found.
    track.table_duration = saturating_add(track.table_duration, run_ticks(samples, delta));
    if (samples > 0 && delta > 0 && (track.min_sample_delta == 0 || delta < track.min_sample_delta)) {
      track.min_sample_delta = delta;
    }
  }
}

// Composition offsets matter only to where a clip's samples end; a table that runs past its box
// gives what it holds rather than making the movie unreadable.
void read_ctts(ByteReader r, Track& track) {
  if (r.remaining() < 8) return;
  r.skip(4);
  const std::uint32_t count = r.u32();
  for (std::uint32_t i = 0; i < count && r.remaining() >= 8; ++i) {
    const std::uint32_t samples = r.u32();
    // The sample count is read in a statement of its own so that it surely precedes the offset in
    // the box.
    add_offsets(track, samples, r.i32());
  }
}

void read_stsd(ByteReader r, Track& track) {
  r.skip(4);
  if (r.u32() == 0) return;
  const std::vector<Box> entries = children(r, true);
  if (entries.empty()) return;
  const Box& entry = entries.front();
  track.sample_entry = entry.type;
  // Depends on track.handler, so the caller must have read hdlr first. Other tracks keep the
  // entry's type and nothing more.
  if (!track.is_video()) return;
  ByteReader fields = entry.payload;
  // An entry too short for the fixed fields still leaves its type recorded, with the coded size at
  // 0.
  if (fields.remaining() < kVisualSampleEntryFields) return;
  fields.skip(24);  // reserved, data reference index, pre-defined and reserved words
  track.coded_width = fields.u16();
  track.coded_height = fields.u16();
  // 24 skipped bytes and two 2-byte sizes make 28; the other 50 fixed bytes lead up to the entry's
  // child boxes.
  fields.skip(kVisualSampleEntryFields - 28);
  for (const Box& child : children(fields, true)) {
    if (child.type != fourcc("pasp")) continue;
    ByteReader p = child.payload;
    track.pasp_horizontal = p.i32();
    track.pasp_vertical = p.i32();
    break;
  }
}

// A track lacking mdia, minf or stbl is returned with what was read up to there, not rejected.
// FormatError from a malformed box passes through to the caller.
Track read_trak(ByteReader trak) {
  Track track;
  Box mdia;
  bool have_mdia = false;
  for (const Box& box : children(trak)) {
    if (box.type == fourcc("tkhd")) read_tkhd(box.payload, track);
    if (box.type == fourcc("edts")) {
      Box elst;
      if (find_child(box.payload, fourcc("elst"), elst)) read_elst(elst.payload, track);
    }
    // The first mdia counts and later ones are ignored. It is parsed after the loop, so its place
    // among the other boxes does not matter.
    if (box.type == fourcc("mdia") && !have_mdia) {
      mdia = box;
      have_mdia = true;
    }
  }
  if (!have_mdia) return track;
  Box minf;
  bool have_minf = false;
  for (const Box& box : children(mdia.payload)) {
    if (box.type == fourcc("mdhd")) {
      track.media_duration_unknown =
          read_timescale_and_duration(box.payload, track.media_timescale, track.media_duration);
    } else if (box.type == fourcc("hdlr")) {
      ByteReader h = box.payload;
      h.skip(8);  // version, flags, pre-defined (component type in QuickTime)
      track.handler = h.u32();
    } else if (box.type == fourcc("minf")) {
      // Held back until the loop ends, because hdlr may follow minf and read_stsd needs the
      // handler.
      minf = box;
      have_minf = true;
    }
  }
  Box stbl;
  if (!have_minf || !find_child(minf.payload, fourcc("stbl"), stbl)) return track;
  // The sample description is read after the handler is known.
  for (const Box& box : children(stbl.payload)) {
    if (box.type == fourcc("stts")) read_stts(box.payload, track);
    if (box.type == fourcc("ctts")) read_ctts(box.payload, track);
    if (box.type == fourcc("stsd")) read_stsd(box.payload, track);
  }
  return track;
}

// Track defaults of a fragmented movie (mvex/trex): the default sample duration per track.
void read_trex_defaults(ByteReader mvex, std::map<std::uint32_t, std::uint32_t>& durations) {
  for (const Box& box : children(mvex)) {
    if (box.type != fourcc("trex")) continue;
    ByteReader r = box.payload;
    r.skip(4);  // version and flags
    const std::uint32_t track_id = r.u32();
    r.skip(4);  // default sample description index
    // A repeated track ID overwrites the earlier default.
    durations[track_id] = r.u32();
  }
}

// Keeps offsets, runs, counts and duration in step for samples from fragments. They join the same
// sample_runs and sample_count as the movie box's samples, but their ticks go to
// fragment_duration, which media_extent adds to table_duration.
void add_samples(Track& track, std::uint32_t count, std::uint32_t delta, std::int32_t offset) {
  if (count == 0) return;
  add_offsets(track, count, offset);
  // Per-sample calls with a count of 1 collapse here: 30 samples of equal delta end as one run,
  // which may also continue the last run of the movie box.
  if (!track.sample_runs.empty() && track.sample_runs.back().delta == delta &&
      track.sample_runs.back().count <= UINT32_MAX - count) {
    track.sample_runs.back().count += count;
  } else {
    track.sample_runs.push_back({count, delta});
  }
  track.sample_count += count;
  track.fragment_samples += count;
  track.fragment_duration = saturating_add(track.fragment_duration, run_ticks(count, delta));
  if (delta > 0 && (track.min_sample_delta == 0 || delta < track.min_sample_delta)) {
    track.min_sample_delta = delta;
  }
}

// One track fragment (traf): its header's track and default duration, then the sample durations of
// each run (trun), each sample's own when the run carries them.
void read_traf(ByteReader traf, const std::map<std::uint32_t, std::uint32_t>& trex_durations,
               Movie& movie) {
  // Stays null until a tfhd names a known track; runs that come before it, or belong to an unknown
  // track, are skipped.
  Track* track = nullptr;
  std::uint32_t default_duration = 0;
  for (const Box& box : children(traf)) {
    if (box.type == fourcc("tfhd")) {
      ByteReader r = box.payload;
      const std::uint32_t flags = r.u32() & 0xFFFFFF;
      const std::uint32_t track_id = r.u32();
      for (Track& t : movie.tracks) {
        if (t.id == track_id) track = &t;
      }
      // The default from trex is taken first so that one in the fragment header can replace it.
      // With neither, the duration is 0.
      const auto trex = trex_durations.find(track_id);
      if (trex != trex_durations.end()) default_duration = trex->second;
      // The optional fields follow one another without tags, so each one present must be skipped
      // in this order to reach the default duration.
      if (flags & 0x000001) r.skip(8);  // base data offset
      if (flags & 0x000002) r.skip(4);  // sample description index
      if (flags & 0x000008) default_duration = r.u32();
    } else if (box.type == fourcc("trun") && track != nullptr) {
      ByteReader r = box.payload;
      const std::uint32_t flags = r.u32() & 0xFFFFFF;
      const std::uint32_t count = r.u32();
      if (flags & 0x000001) r.skip(4);  // data offset
      if (flags & 0x000004) r.skip(4);  // first sample flags
      // Neither durations (0x100) nor composition offsets (0x800) are stored per sample, so the
      // samples are alike for this purpose and one call adds the run. Sizes or flags, if present,
      // are left unread.
      if (!(flags & 0x000900)) {
        add_samples(*track, count, default_duration, 0);
        continue;
      }
      const std::size_t per_sample = ((flags & 0x000100) ? 4 : 0) + ((flags & 0x000200) ? 4 : 0) +
                                     ((flags & 0x000400) ? 4 : 0) + ((flags & 0x000800) ? 4 : 0);
      // per_sample cannot be 0 here, since the test above leaves at least one 4-byte field. Flags
      // 0xB00 mean 12 bytes a sample, so 120 bytes hold 10 and a count of 11 throws before any
      // sample of the run is added. Dividing avoids an overflowing product.
      if (r.remaining() / per_sample < count) throw FormatError("track run runs past its box");
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t duration = (flags & 0x000100) ? r.u32() : default_duration;
        // Sample size and sample flags lie between the duration and the offset, so they must be
        // stepped over even though they are unused.
        r.skip(((flags & 0x000200) ? 4 : 0) + ((flags & 0x000400) ? 4 : 0));
        const std::int32_t offset = (flags & 0x000800) ? r.i32() : 0;
        add_samples(*track, 1, duration, offset);
      }
    }
  }
}

}  // namespace

bool Track::is_video() const { return handler == fourcc("vide"); }
bool Track::is_audio() const { return handler == fourcc("soun"); }

std::uint64_t Track::media_extent() const {
  if (fragment_samples == 0 && media_duration > 0 && !media_duration_unknown) return media_duration;
  return saturating_add(table_duration, fragment_duration);
}

double Track::frame_rate() const {
  const double duration = static_cast<double>(media_extent());
  if (media_timescale > 0 && duration > 0 && sample_count > 0) {
    // 300 samples at a time scale of 30000 over 300300 ticks give about 29.97. The cast makes the
    // whole product floating point, so it cannot wrap.
    const double nominal = static_cast<double>(sample_count) * media_timescale / duration;
    if (std::isfinite(nominal) && nominal > 0) return nominal;
  }
  if (media_timescale > 0 && min_sample_delta > 0) {
    return static_cast<double>(media_timescale) / min_sample_delta;
  }
  return 30.0;
}

bool lost_fragment(const Movie& movie) { return movie.cut_box == fourcc("moof"); }

std::string lost_movie_box(const Movie& movie) {
  if (!movie.tracks.empty() || movie.cut_box == 0) return "";
  return "movie cut short: the file ends inside its '" + type_name(movie.cut_box) + "' box";
}

Movie read_movie(int fd) {
  Movie movie;
  BoxLocation cut;
  const std::vector<BoxLocation> boxes = top_level_boxes(fd, &cut);
  // The cut box is kept when a whole box came before it; otherwise the first bytes of an unrelated
  // file could pass for an oversized box.
  if (!boxes.empty()) movie.cut_box = cut.type;
  for (const BoxLocation& top : boxes) {
    if (top.type != fourcc("moov")) continue;
    const std::vector<std::uint8_t> bytes = read_payload(fd, top, kMaxMovieBoxBytes);
    // The readers point into `bytes`, which must outlive them; the values kept in `movie` are
    // copies. The origin makes error messages give file offsets.
    const ByteReader moov(bytes.data(), bytes.size(), top.offset + top.header_size);
    for (const Box& box : children(moov)) {
      if (box.type == fourcc("mvhd")) {
        // The returned flag is dropped, so an unknown movie duration remains as the all-ones value
        // of its field.
        read_timescale_and_duration(box.payload, movie.timescale, movie.duration);
      } else if (box.type == fourcc("trak")) {
        movie.tracks.push_back(read_trak(box.payload));
      }
    }
    break;
  }
  // Must come after the movie box is read and before any fragment is, since sample_count grows
  // with the fragments.
  for (Track& track : movie.tracks) pad_offsets(track);
  // Movie fragments, in file order (which is decode order), extend their tracks' sample tables.
  std::map<std::uint32_t, std::uint32_t> default_durations;
  // The defaults must be complete before the first traf is read, because read_traf looks them up
  // by track ID. Without an mvex the map stays empty.
  for (const BoxLocation& top : boxes) {
    if (top.type != fourcc("moov")) continue;
    const std::vector<std::uint8_t> bytes = read_payload(fd, top, kMaxMovieBoxBytes);
    const ByteReader moov(bytes.data(), bytes.size(), top.offset + top.header_size);
    Box mvex;
    if (find_child(moov, fourcc("mvex"), mvex)) read_trex_defaults(mvex.payload, default_durations);
    break;
  }
  // A separate pass, so tracks and defaults are known wherever the movie box lies. A malformed
  // fragment throws, and the whole call then yields no movie.
  for (const BoxLocation& top : boxes) {
    if (top.type != fourcc("moof")) continue;
    const std::vector<std::uint8_t> bytes = read_payload(fd, top, kMaxMovieBoxBytes);
    const ByteReader moof(bytes.data(), bytes.size(), top.offset + top.header_size);
    for (const Box& box : children(moof)) {
      if (box.type == fourcc("traf")) read_traf(box.payload, default_durations, movie);
    }
  }
  return movie;
}

}  // namespace omb::mp4
