// Movie fixtures for the media tests and benchmarks: runs the `ffmpeg` program (never through a
// shell), writes raw RGB24 pictures for it to encode, and patches header fields of a finished MP4
// in place (track matrix, edit list entries) to make the layouts ffmpeg cannot write on its own.
// Functions are thread-compatible (no shared state).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace omb::test {

// Runs `ffmpeg -hide_banner -loglevel error -nostdin -y <args>`; throws std::runtime_error with the
// program's error output when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

// Runs a program found on PATH with the given arguments (argv[0] included) and returns its exit
// status; standard output goes to `stdout_path` when not empty, else is discarded.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& stdout_path = {});

using Rgb = std::array<std::uint8_t, 3>;

// A packed RGB24 picture of w x h pixels, colour(x, y) each.
std::vector<std::uint8_t> make_rgb(int w, int h, const std::function<Rgb(int x, int y)>& colour);

// The pixel at (x, y) of a packed RGB24 picture of width w.
Rgb pixel_at(const std::vector<std::uint8_t>& rgb, int w, int x, int y);

// Encodes the pictures (each w x h, packed RGB24) at `rate` frames per second into `out` with
// `output_args` (codec, pixel format, ...) placed before the output name.
void encode_rgb(const std::filesystem::path& out, int w, int h,
                const std::vector<std::vector<std::uint8_t>>& pictures, const std::string& rate,
                const std::vector<std::string>& output_args);

// A test clip: `frames` pictures of moving colour ramps, w x h at `rate` frames per second ("30000/1001"),
// H.264 (4:4:4, nearly lossless), with `audio_seconds` of AAC sine audio when positive, and with the
// video delayed by `delay_seconds` (an empty edit before it) when positive.
void make_clip(const std::filesystem::path& out, int w, int h, int frames, const std::string& rate,
               double audio_seconds, double delay_seconds = 0);

// A clip of ffmpeg's moving test pattern, H.264 4:2:0, `width` x `height` at `rate` frames per second
// for `video_seconds`, with a 440 Hz sine at 44100 Hz as AAC for `audio_seconds` when positive (else
// no sound); `output_args` (key frame interval, B-frames, -movflags, ...) come before the output name.
struct PatternClip {
  int width = 32;
  int height = 16;
  int rate = 25;
  double video_seconds = 1;
  double audio_seconds = 0;
  std::vector<std::string> output_args;
};
void make_pattern_clip(const std::filesystem::path& out, const PatternClip& clip);

// A benchmark clip: `frames` pictures of ffmpeg's moving test pattern, 1920 x 1080 at 30 frames per
// second, H.264 4:2:0 at 8 Mbit/s (what a camera delivers, unlike make_clip's lossless 4:4:4).
void make_1080p_clip(const std::filesystem::path& out, int frames);

// Sets the display matrix of track `track` (0-based, in file order) to {a, b, u, c, d, v, x, y, w}
// as stored (16.16 fixed point, u, v and w 2.30).
void patch_track_matrix(const std::filesystem::path& movie, int track,
                        const std::array<std::int32_t, 9>& matrix);

// Sets entry `entry` of track `track`'s edit list to the given segment duration and media time.
void patch_edit(const std::filesystem::path& movie, int track, int entry,
                std::uint64_t segment_duration, std::int64_t media_time);

// Sets the duration in track `track`'s media header (mdhd) to `duration`, cut to the field's width
// (32 bits in a version 0 header: all ones stays all ones).
void patch_media_duration(const std::filesystem::path& movie, int track, std::uint64_t duration);

// Sets the duration of every run of track `track`'s time-to-sample table (stts) to `delta`.
void patch_sample_deltas(const std::filesystem::path& movie, int track, std::uint32_t delta);

// Adds to a fragmented movie's movie extends box (mvex) a header (mehd, version 0) giving the whole
// movie's length, `duration` in the movie time scale. Only for movies whose sample positions do not
// depend on where their fragments lie in the file (ffmpeg's empty_moov with default_base_moof).
void insert_fragment_duration(const std::filesystem::path& movie, std::uint32_t duration);

// Whether track `track` has a box of `type` (four characters) anywhere inside it.
bool track_has_box(const std::filesystem::path& movie, int track, const std::string& type);

// The 1-based sample numbers of track `track`'s sync samples (its stss table).
std::vector<std::uint32_t> sync_samples(const std::filesystem::path& movie, int track);

// One packet of a stream as stored: its bytes and where they lie in the file, time stamps and
// duration in the stream's time base, and whether it is a key frame.
struct StoredPacket {
  std::vector<std::uint8_t> data;
  std::int64_t pos = -1;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  bool key = false;
};

// Every packet of the `index`-th stream of the given type ("video" or "audio"), in file order, read
// with edit lists ignored (media time stamps as stored), and the stream's codec extradata.
std::vector<StoredPacket> stored_packets(const std::filesystem::path& movie, const std::string& type,
                                         int index, std::vector<std::uint8_t>* extradata = nullptr);

// The duration of the `index`-th stream of the given type in its time base, as FFmpeg's demuxer
// finds it (for a movie, the samples' durations, movie fragments' included).
std::int64_t stream_duration(const std::filesystem::path& movie, const std::string& type, int index);

// A copy of `movie` with its movie box before its media ("faststart"), packets copied unchanged.
void faststart_copy(const std::filesystem::path& movie, const std::filesystem::path& out);

// A video-only clip of ffmpeg's test pattern whose decode order differs from its presentation order:
// 60 frames of `width` x `height` at 30 per second, two B-frames between references, a key frame every
// 10, its movie box first (so that it can be cut short). Its stored samples in decode order, and when
// each is presented: media ticks after the start of the edit list's media (the time stamp the reader
// gives the frame), in the track's time scale.
struct ReorderedClip {
  std::filesystem::path path;
  std::vector<StoredPacket> video;
  std::vector<std::int64_t> shown;
  std::int64_t timescale = 1;
};
ReorderedClip reordered_clip(const std::filesystem::path& dir, int width, int height);

// A copy of the first `bytes` bytes of `movie`: the same file cut short.
void cut_movie(const std::filesystem::path& movie, const std::filesystem::path& out, std::uint64_t bytes);

// The `index`-th audio stream of the movie decoded by the ffmpeg program (which applies edit lists)
// to interleaved signed 16-bit samples.
std::vector<std::int16_t> decode_audio(const std::filesystem::path& movie, int index);

}  // namespace omb::test
