// Movie fixtures: the ffmpeg program and in-place header patches.
#include "tests/support/clips.h"

#include "native/apple/av_handles.h"
#include "native/apple/avio_file.h"
#include "native/apple/mp4_boxes.h"
#include "native/apple/mp4_movie.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

// Builds test movies by running the ffmpeg program, then patches single fields of their MP4 boxes
// and reads boxes, packets or decoded samples back for comparison. A patch loads the file, lets
// visit_track walk one track to find the absolute file offset of a field, and has write_at
// overwrite those bytes, so box sizes and media positions stay as they were.
// insert_fragment_duration is different: it adds a box and rewrites the whole file. Packet readers
// go through open_stream, which turns edit lists off so that stored times come back unshifted.
extern char** environ;

namespace omb::test {
namespace {

namespace fs = std::filesystem;
using mp4::Box;
using mp4::ByteReader;

// Gives the whole file in one buffer. Callers hand its pointer to ByteReader, so the vector stays
// alive while boxes are visited.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_at(const fs::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  // Opening for both reading and writing keeps the existing content, where output alone would
  // truncate it. A missing file is not created: the stream stays failed and the check after the
  // write throws.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot patch " + path.string());
}

// Appends the low `bytes` bytes of `v`, most significant first, as MP4 fields are stored: 0x1234
// in 4 bytes gives 00 00 12 34. Higher bits are dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Calls `visit` with the payload of every box inside track `track`, depth first.
void visit_track(const std::vector<std::uint8_t>& file, int track,
                 const std::function<void(const Box&)>& visit) {
  const std::vector<Box> top = mp4::children(ByteReader(file.data(), file.size()));
  int index = 0;
  for (const Box& moov : top) {
    if (moov.type != mp4::fourcc("moov")) continue;
    for (const Box& trak : mp4::children(moov.payload)) {
      // The short circuit matters: `index` advances on trak boxes alone, so `track` counts tracks
      // from 0 and ignores the other children of moov.
      if (trak.type != mp4::fourcc("trak") || index++ != track) continue;
      const std::function<void(const Box&)> walk = [&](const Box& box) {
        // A container is visited before its children. Boxes outside the four container types, such
        // as stsd, are passed on whole and not entered.
        visit(box);
        static const std::uint32_t containers[] = {mp4::fourcc("edts"), mp4::fourcc("mdia"),
                                                   mp4::fourcc("minf"), mp4::fourcc("stbl")};
        for (std::uint32_t c : containers) {
          if (box.type == c) {
            for (const Box& child : mp4::children(box.payload)) walk(child);
          }
        }
      };
      for (const Box& child : mp4::children(trak.payload)) walk(child);
      return;
    }
  }
  throw std::runtime_error("no such track");
}

}  // namespace

int run_program(const std::vector<std::string>& argv, const fs::path& stdout_path) {
  // These pointers refer to the strings in `argv`, which must stay unchanged until the spawn. The
  // list ends with a null pointer, as posix_spawnp requires.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = stdout_path.empty() ? "/dev/null" : stdout_path.string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // With an empty stdin the child cannot wait for terminal input. Its stderr is inherited, so
  // ffmpeg's own error text still reaches the test log.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // Released before `rc` is checked, so a failed start does not leak the actions.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + argv[0]);
  }
  // An exit code is returned as it is; a child ended by a signal gives 128, so callers that test
  // for zero see a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The arguments reach ffmpeg without a shell, so paths with spaces need no quoting. An existing
// output file is overwritten because of -y.
void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_program(argv) != 0) {
    std::string line;
    // Joined for the message alone; this text is not what gets executed.
    for (const std::string& a : argv) line += a + " ";
    throw std::runtime_error("ffmpeg failed: " + line);
  }
}

std::vector<std::uint8_t> make_rgb(int w, int h, const std::function<Rgb(int, int)>& colour) {
  // Rows are packed without padding, three bytes per pixel. Widening `w` first keeps the product
  // out of int arithmetic.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = colour(x, y);
      std::copy(c.begin(), c.end(), rgb.begin() + (static_cast<std::size_t>(y) * w + x) * 3);
    }
  }
  return rgb;
}

Rgb pixel_at(const std::vector<std::uint8_t>& rgb, int w, int x, int y) {
  // Same layout as make_rgb: with w = 4, pixel (1, 2) starts at (2 * 4 + 1) * 3 = 27. `x` must be
  // below `w`, since x = 4 would land on the first pixel of the next row; reading past the buffer
  // throws.
  const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 3;
  return {rgb.at(at), rgb.at(at + 1), rgb.at(at + 2)};
}

void encode_rgb(const fs::path& out, int w, int h, const std::vector<std::vector<std::uint8_t>>& pictures,
                const std::string& rate, const std::vector<std::string>& output_args) {
  // The raw pictures go next to the output under the same stem, so `out` must not itself end in
  // .rgb.
  const fs::path raw = fs::path(out).replace_extension(".rgb");
  {
    // The enclosing scope closes the stream, which flushes the last bytes to disk before ffmpeg
    // opens the file.
    std::ofstream f(raw, std::ios::binary);
    for (const auto& p : pictures) {
      f.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
    if (!f) throw std::runtime_error("cannot write " + raw.string());
  }
  // Raw video has no header: ffmpeg cuts the file into frames by size and format alone, so each
  // picture must hold exactly w * h * 3 bytes. Options placed before -i describe this input, and
  // `output_args` after it apply to the result.
  std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                   std::to_string(w) + "x" + std::to_string(h), "-r", rate, "-i",
                                   raw.string()};
  args.insert(args.end(), output_args.begin(), output_args.end());
  args.push_back(out.string());
  run_ffmpeg(args);
  // Reached when ffmpeg succeeded; after a throw the raw file remains.
  fs::remove(raw);
}

void make_clip(const fs::path& out, int w, int h, int frames, const std::string& rate, double audio_seconds,
               double delay_seconds) {
  // Ramps that move by a different step in every channel and frame: no two frames look alike.
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      "color=c=black:size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=" + rate +
          ",format=rgb24,geq=r='mod(8*X+40*N,256)':g='mod(8*Y+25*N,256)':b='mod(4*(X+Y)+60*N,256)'"};
  // The sound is the second input, which is why it is mapped as 1:a below. Both additions depend
  // on the same condition, so a silent clip never maps a missing input.
  if (audio_seconds > 0) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(audio_seconds)});
  }
  // The colour source has no end of its own, so -frames:v sets the length. Quantizer 0 makes x264
  // lossless and yuv444p keeps full colour resolution, so neighbouring pixels do not blend.
  args.insert(args.end(), {"-map", "0:v", "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset",
                           "ultrafast", "-qp", "0", "-pix_fmt", "yuv444p"});
  // Dividing by TB turns seconds into time base ticks: a delay of 0.2 s at a time base of 1/25
  // adds 5. The filter acts on the video alone, so the sound keeps its start.
  if (delay_seconds > 0) args.insert(args.end(), {"-vf", "setpts=PTS+" + std::to_string(delay_seconds) + "/TB"});
  if (audio_seconds > 0) args.insert(args.end(), {"-map", "1:a", "-c:a", "aac"});
  args.push_back(out.string());
  run_ffmpeg(args);
}

void make_pattern_clip(const fs::path& out, const PatternClip& clip) {
  const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=" + std::to_string(clip.rate) +
                                       ":duration=" + std::to_string(clip.video_seconds)};
  if (clip.audio_seconds > 0) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(clip.audio_seconds)});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  if (clip.audio_seconds > 0) args.insert(args.end(), {"-c:a", "aac"});
  // Placed after the default codec options, so a caller can add to them or override them.
  args.insert(args.end(), clip.output_args.begin(), clip.output_args.end());
  args.push_back(out.string());
  run_ffmpeg(args);
}

void make_1080p_clip(const fs::path& out, int frames) {
  // The test source is endless and -frames:v ends it: at 30 frames per second, 90 frames last 3
  // seconds.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v", std::to_string(frames), "-c:v",
              "libx264", "-preset", "veryfast", "-b:v", "8M", "-pix_fmt", "yuv420p", out.string()});
}

void patch_track_matrix(const fs::path& movie, int track, const std::array<std::int32_t, 9>& matrix) {
  const std::vector<std::uint8_t> file = read_file(movie);
  std::uint64_t at = 0;
  visit_track(file, track, [&](const Box& box) {
    if (box.type != mp4::fourcc("tkhd")) return;
    // A copy of the reader is advanced, so box.payload.offset() still gives the start of the
    // payload.
    ByteReader r = box.payload;
    const std::uint8_t version = r.u8();
    // The matrix follows the version, flags, times, track id, duration, layer and volume fields.
    // Version 1 widens two times and the duration from 4 to 8 bytes, which moves it from 40 to 52.
    at = box.payload.offset() + (version == 1 ? 52 : 40);
  });
  // Zero can stand for "not found" because a payload comes after its box header and so never
  // starts at file offset 0.
  if (at == 0) throw std::runtime_error("no track header");
  std::vector<std::uint8_t> bytes;
  // The cast keeps the two's complement bits: -65536, which is -1.0 in 16.16 fixed point, is
  // written as FF FF 00 00.
  for (std::int32_t v : matrix) put_be(bytes, static_cast<std::uint32_t>(v), 4);
  write_at(movie, at, bytes);
}

void patch_edit(const fs::path& movie, int track, int entry, std::uint64_t segment_duration,
                std::int64_t media_time) {
  const std::vector<std::uint8_t> file = read_file(movie);
  std::uint64_t at = 0;
  int version = 0;
  visit_track(file, track, [&](const Box& box) {
    if (box.type != mp4::fourcc("elst")) return;
    ByteReader r = box.payload;
    version = r.u8();
    r.skip(3);
    // The entry must already exist, since the patch overwrites and cannot lengthen the list.
    if (static_cast<int>(r.u32()) <= entry) throw std::runtime_error("no such edit");
    // Eight bytes of version, flags and count come first. An entry is duration, media time and a
    // 4-byte rate: 12 bytes in version 0, 20 in version 1. Entry 2 of a version 0 list is thus at
    // 8 + 2 * 12 = 32.
    at = box.payload.offset() + 8 + static_cast<std::uint64_t>(entry) * (version == 1 ? 20 : 12);
  });
  if (at == 0) throw std::runtime_error("no edit list");
  std::vector<std::uint8_t> bytes;
  // The field width follows the version found in the file, so version 0 keeps just the low 32
  // bits. A media time of -1 becomes all ones, the mark of an empty edit. The rate is left alone.
  put_be(bytes, segment_duration, version == 1 ? 8 : 4);
  put_be(bytes, static_cast<std::uint64_t>(media_time), version == 1 ? 8 : 4);
  write_at(movie, at, bytes);
}

// Changes the duration in the track's mdhd box alone; the movie header, track header and sample
// table keep theirs. The value is in the media time scale and sits 16 bytes into a version 0
// payload, 24 into version 1.
void patch_media_duration(const fs::path& movie, int track, std::uint64_t duration) {
  const std::vector<std::uint8_t> file = read_file(movie);
  std::uint64_t at = 0;
  int version = 0;
  visit_track(file, track, [&](const Box& box) {
    if (box.type != mp4::fourcc("mdhd")) return;
    ByteReader r = box.payload;
    version = r.u8();
    // Version, flags, creation and modification times, time scale.
    at = box.payload.offset() + 4 + (version == 1 ? 16 : 8) + 4;
  });
  if (at == 0) throw std::runtime_error("no media header");
  std::vector<std::uint8_t> bytes;
  put_be(bytes, duration, version == 1 ? 8 : 4);
  write_at(movie, at, bytes);
}

void patch_sample_deltas(const fs::path& movie, int track, std::uint32_t delta) {
  const std::vector<std::uint8_t> file = read_file(movie);
  std::vector<std::uint64_t> deltas;  // where each run's duration lies
  visit_track(file, track, [&](const Box& box) {
    if (box.type != mp4::fourcc("stts")) return;
    ByteReader r = box.payload;
    r.skip(4);
    const std::uint32_t runs = r.u32();
    // A run is a 4-byte sample count followed by a 4-byte delta, after 8 bytes of header, so the
    // deltas lie at 12, 20, 28 and so on. The counts are not touched, which keeps the number of
    // samples.
    for (std::uint32_t i = 0; i < runs; ++i) deltas.push_back(box.payload.offset() + 8 + 8 * i + 4);
  });
  if (deltas.empty()) throw std::runtime_error("no time-to-sample table");
  std::vector<std::uint8_t> bytes;
  put_be(bytes, delta, 4);
  for (std::uint64_t at : deltas) write_at(movie, at, bytes);
}

// Inserts a 16-byte mehd box as the first child of mvex. Bytes behind it move by 16 and no stored
// file offset is adjusted, so the movie must not rely on absolute positions past that point.
void insert_fragment_duration(const fs::path& movie, std::uint32_t duration) {
  std::vector<std::uint8_t> file = read_file(movie);
  std::uint64_t moov_at = 0, mvex_at = 0;
  bool found = false;
  for (const Box& moov : mp4::children(ByteReader(file.data(), file.size()))) {
    if (moov.type != mp4::fourcc("moov")) continue;
    for (const Box& mvex : mp4::children(moov.payload)) {
      if (mvex.type != mp4::fourcc("mvex")) continue;
      moov_at = moov.offset;
      mvex_at = mvex.offset;
      // A payload 8 bytes after its box start proves a plain 32-bit size header. Both `grow` and
      // the insertion at mvex_at + 8 depend on that layout.
      if (moov.payload.offset() != moov_at + 8 || mvex.payload.offset() != mvex_at + 8) {
        throw std::runtime_error("64-bit box sizes");
      }
      found = true;
    }
  }
  if (!found) throw std::runtime_error("no movie extends box");
  const auto grow = [&file](std::uint64_t at, std::uint32_t by) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | file[at + i];
    // Sizes 0 and 1 are special in MP4 (to the end of the file, and 64-bit size follows), so
    // adding to them would corrupt the box.
    if (size < 8) throw std::runtime_error("box size out of line");
    std::vector<std::uint8_t> bytes;
    put_be(bytes, size + by, 4);
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  };
  std::vector<std::uint8_t> mehd;
  // The size counts the whole box: 4 bytes each for size, type, version with flags, and duration.
  put_be(mehd, 16, 4);
  for (char c : std::string("mehd")) mehd.push_back(static_cast<std::uint8_t>(c));
  put_be(mehd, 0, 4);  // version 0, no flags
  put_be(mehd, duration, 4);
  // The new box lies inside both mvex and moov, so both sizes must grow by its length or a parser
  // would lose its place after them.
  grow(moov_at, 16);
  grow(mvex_at, 16);
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(mvex_at + 8), mehd.begin(), mehd.end());
  std::ofstream out(movie, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) throw std::runtime_error("cannot write " + movie.string());
}

bool track_has_box(const fs::path& movie, int track, const std::string& type) {
  const std::vector<std::uint8_t> file = read_file(movie);
  bool found = false;
  // Packs the four characters big-endian, so "stss" becomes 0x73747373. The uint8_t casts stop
  // characters above 127 from sign-extending over the other bytes; a name shorter than four
  // characters throws.
  const std::uint32_t wanted = (std::uint32_t(std::uint8_t(type.at(0))) << 24) |
                               (std::uint32_t(std::uint8_t(type.at(1))) << 16) |
                               (std::uint32_t(std::uint8_t(type.at(2))) << 8) |
                               std::uint32_t(std::uint8_t(type.at(3)));
  visit_track(file, track, [&](const Box& box) {
    if (box.type == wanted) found = true;
    if (box.type == mp4::fourcc("stsd")) {
      // Sample descriptions: look one level into each video entry's boxes too.
      ByteReader r = box.payload;
      // Skips version, flags and entry count, which precede the sample entries.
      r.skip(8);
      for (const Box& entry : mp4::children(r, true)) {
        ByteReader fields = entry.payload;
        // A video sample entry has 78 bytes of fixed fields before its child boxes; a shorter
        // entry cannot be one and is passed over.
        if (fields.remaining() < 78) continue;
        fields.skip(78);
        for (const Box& child : mp4::children(fields, true)) {
          if (child.type == wanted) found = true;
        }
      }
    }
  });
  return found;
}

// Sample numbers are returned as stored, counting from 1. The result is also empty when the track
// has no stss box, which in MP4 means that each sample is a sync sample.
std::vector<std::uint32_t> sync_samples(const fs::path& movie, int track) {
  const std::vector<std::uint8_t> file = read_file(movie);
  std::vector<std::uint32_t> samples;
  visit_track(file, track, [&](const Box& box) {
    if (box.type != mp4::fourcc("stss")) return;
    ByteReader r = box.payload;
    r.skip(4);
    const std::uint32_t n = r.u32();
    for (std::uint32_t i = 0; i < n; ++i) samples.push_back(r.u32());
  });
  return samples;
}

namespace {

// The movie opened by FFmpeg with edit lists ignored, and the position of the `index`-th stream of
// the given type ("video" or "audio") in it.
std::pair<av::InputFormat, int> open_stream(const fs::path& movie, const std::string& type, int index) {
  AVFormatContext* raw = nullptr;
  av::Options options;
  // Otherwise the demuxer would apply the edit list to the timestamps, and tests could not see
  // what the file stores.
  options.set("ignore_editlist", "1");
  // On failure avformat_open_input frees the context itself, so `raw` is wrapped only after
  // success and before the stream search, which can throw.
  if (avformat_open_input(&raw, movie.c_str(), nullptr, options.get()) < 0) {
    throw std::runtime_error("cannot open " + movie.string());
  }
  av::InputFormat format(raw);
  const AVMediaType wanted = type == "video" ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  int stream = -1;
  for (unsigned i = 0, seen = 0; i < raw->nb_streams; ++i) {
    if (raw->streams[i]->codecpar->codec_type != wanted) continue;
    // `seen` counts streams of the wanted type, while `stream` is the position among all: for
    // video, audio, audio, asking for audio 1 gives 2.
    if (static_cast<int>(seen++) == index) stream = static_cast<int>(i);
  }
  if (stream < 0) throw std::runtime_error("no such stream in " + movie.string());
  return {std::move(format), stream};
}

}  // namespace

std::int64_t stream_duration(const fs::path& movie, const std::string& type, int index) {
  const auto [format, stream] = open_stream(movie, type, index);
  // In units of the stream's time base, not seconds; FFmpeg reports AV_NOPTS_VALUE when it knows
  // no duration.
  return format->streams[stream]->duration;
}

std::vector<StoredPacket> stored_packets(const fs::path& movie, const std::string& type, int index,
                                         std::vector<std::uint8_t>* extradata) {
  const auto [format, stream] = open_stream(movie, type, index);
  AVFormatContext* raw = format.get();
  if (extradata != nullptr) {
    const AVCodecParameters* par = raw->streams[stream]->codecpar;
    // Replaces the caller's content; a stream without extradata leaves the vector empty.
    extradata->assign(par->extradata, par->extradata + par->extradata_size);
  }
  std::vector<StoredPacket> packets;
  const av::Packet packet(av_packet_alloc());
  // Packets come in file order. A read error ends the loop just as the end of the file does, so a
  // damaged movie yields the packets read up to there.
  while (av_read_frame(raw, packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      StoredPacket p;
      // The bytes are copied because av_packet_unref below drops the packet's buffer. That call
      // also runs for packets of other streams, which would leak otherwise.
      p.data.assign(packet->data, packet->data + packet->size);
      p.pos = packet->pos;
      p.pts = packet->pts;
      p.dts = packet->dts;
      p.duration = packet->duration;
      p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      packets.push_back(std::move(p));
    }
    av_packet_unref(packet.get());
  }
  return packets;
}

void faststart_copy(const fs::path& movie, const fs::path& out) {
  // Copies the streams without encoding and puts the moov box ahead of the media data. `out` must
  // be a different file, as ffmpeg cannot edit in place.
  run_ffmpeg({"-i", movie.string(), "-map", "0", "-c", "copy", "-movflags", "+faststart", out.string()});
}

ReorderedClip reordered_clip(const fs::path& dir, int width, int height) {
  const fs::path made = dir / "reordered-made.mp4";
  // Turning off adaptive B-frames and scene cuts makes x264 follow a fixed pattern, with two
  // B-frames between references and a key frame at least every 10 frames, so decode order differs
  // from display order.
  make_pattern_clip(made, {width, height, 30, 2, 0,
                           {"-g", "10", "-bf", "2", "-x264-params", "b-adapt=0:scenecut=0"}});
  ReorderedClip clip;
  clip.path = dir / "reordered.mp4";
  faststart_copy(made, clip.path);
  fs::remove(made);
  clip.video = stored_packets(clip.path, "video", 0);
  const mp4::Movie movie = mp4::read_movie(AvioInputFile(clip.path, "cannot open").fd());
  const mp4::Track& track = movie.tracks.at(0);
  // Packet times were read without the edit list, so the media time where the first edit starts is
  // subtracted to get display times: with a start of 1024, a packet with pts 1536 is shown at 512.
  // `shown` stays in file order, so its values are not ascending.
  const std::int64_t shift = track.edits.empty() ? 0 : track.edits.front().media_time;
  clip.timescale = track.media_timescale;
  for (const StoredPacket& p : clip.video) clip.shown.push_back(p.pts - shift);
  return clip;
}

// Keeps the leading bytes and leaves box sizes and tables as they are, so they may point past the
// new end. Zero gives an empty file and the full size a plain copy.
void cut_movie(const fs::path& movie, const fs::path& out, std::uint64_t bytes) {
  std::vector<std::uint8_t> file = read_file(movie);
  if (bytes > file.size()) throw std::runtime_error("cannot cut " + movie.string() + " past its end");
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(bytes));
  if (!f) throw std::runtime_error("cannot write " + out.string());
}

std::vector<std::int16_t> decode_audio(const fs::path& movie, int index) {
  // The index is part of the name, so tracks of one movie get separate files: clip.mp4 with index
  // 1 uses clip.a1.s16.
  const fs::path raw = fs::path(movie).replace_extension(".a" + std::to_string(index) + ".s16");
  run_ffmpeg({"-i", movie.string(), "-map", "0:a:" + std::to_string(index), "-f", "s16le", "-acodec",
              "pcm_s16le", raw.string()});
  const std::vector<std::uint8_t> bytes = read_file(raw);
  fs::remove(raw);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Joins the little-endian pair the same way on any host: FE FF gives 0xFFFE, which the cast
    // turns into -2. Channels stay interleaved as ffmpeg wrote them.
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

}  // namespace omb::test
