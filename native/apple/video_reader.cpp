// omb::VideoReader on FFmpeg: the movie header is read with our own box reader (track count, matrix,
// natural size, pixel aspect, time scales, edit list); samples are demuxed with edit lists ignored
// and decoded in presentation order, and their media time stamps are mapped through the edit list
// here, so that every time stamp and duration stays exact. The samples delivered are tallied against
// the sample table, so that a file cut short fails instead of ending the track early; a reader told
// where the wanted frames end reads only the samples they need.
#include "native/apple/video_reader.h"

#include "native/apple/av_handles.h"
#include "native/apple/avio_file.h"
#include "native/apple/exact_time.h"
#include "native/apple/media_error.h"
#include "native/apple/mp4_boxes.h"
#include "native/apple/mp4_movie.h"
#include "native/apple/orientation.h"
#include "native/apple/pixel_converter.h"
#include "native/apple/sample_schedule.h"
#include "native/apple/sample_tally.h"
#include "native/apple/track_timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace omb {
namespace {

constexpr std::int64_t kPixelBudget = std::int64_t{1} << 26;

// Drops the picture a frame holds when the scope ends, on every path.
struct FrameRelease {
  AVFrame* frame;
  ~FrameRelease() { av_frame_unref(frame); }
};

}  // namespace

struct VideoReader::Impl {
  std::unique_ptr<AvioInputFile> file;
  av::InputFormat format;
  av::Codec decoder;
  av::Packet packet{av_packet_alloc()};
  av::Frame current{av_frame_alloc()};
  av::Frame pending{av_frame_alloc()};  // the next picture, read ahead
  bool has_pending = false;
  int stream_index = -1;
  std::optional<SampleTally> tally;
  std::int64_t taken = 0;  // samples of the track handed to the decoder
  // With stop_before: the times of the movie box's samples, how many decoding the wanted frames
  // needs, and the first presentation time not wanted.
  std::optional<SampleSchedule> schedule;
  std::int64_t needed = std::numeric_limits<std::int64_t>::max();
  std::optional<Time> stop;
  bool stopped = false;  // a frame from `stop` on was met: the track ends here
  mp4::Track track;
  std::optional<TrackTimeline> timeline;
  Orientation orientation;
  VideoInfo info;
  std::int64_t next_index = 0;
  std::optional<Time> skip_before;
  AVColorSpace stream_colorspace = AVCOL_SPC_UNSPECIFIED;
  AVColorRange stream_range = AVCOL_RANGE_UNSPECIFIED;
  // Media time stamp -> sample duration (both in media ticks) of samples whose pictures are not out.
  std::map<std::int64_t, std::int64_t> sample_durations;
  // Where the next sample the demuxer returns stands in the time-to-sample table.
  std::size_t table_run = 0;
  std::uint32_t table_in_run = 0;
  std::uint64_t table_dts = 0;  // wraps rather than overflows on absurd tables
  bool flushed = false;   // the decoder was told that no more samples come
  bool finished = false;  // no more pictures: end of track or failure
  std::string failure;    // why reading or decoding failed, empty when it did not
  PixelConverter converter;
  std::vector<std::uint8_t> scratch;

  // FFmpeg's own error line of the call, when it logged one, says more than the error code.
  void fail(int averror, const av::LogCapture& log) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(averror, text, sizeof text);
    fail(log.explain(text));
  }

  void fail(std::string cause) {
    failure = std::move(cause);
    finished = true;
  }

  Time media_time(std::int64_t ticks) const { return {ticks, timeline->natural_timescale()}; }

  // The time-to-sample table's own duration of the next sample in decode order, when the decode time
  // the demuxer gives it agrees with the table; the table position moves on either way.
  std::optional<std::int64_t> table_duration(std::int64_t dts) {
    const std::vector<mp4::SampleRun>& runs = track.sample_runs;
    while (table_run < runs.size() && table_in_run >= runs[table_run].count) {
      ++table_run;
      table_in_run = 0;
    }
    if (table_run >= runs.size()) return std::nullopt;
    const std::uint32_t delta = runs[table_run].delta;
    const bool agrees = static_cast<std::uint64_t>(dts) == table_dts;
    table_dts += delta;
    ++table_in_run;
    if (!agrees) return std::nullopt;
    return delta;
  }

  // The next decoded picture in presentation order; false at the end of the track or on failure.
  bool pull(AVFrame* frame, const av::LogCapture& log) {
    while (!finished) {
      int rc = avcodec_receive_frame(decoder.get(), frame);
      if (rc == 0) return true;
      if (rc == AVERROR_EOF) {
        finished = true;
        break;
      }
      if (rc != AVERROR(EAGAIN) || flushed) {
        fail(rc, log);
        break;
      }
      if (taken >= needed) {
        // Nothing the wanted frames need comes later: the decoder gives out what it holds.
        flushed = true;
        rc = avcodec_send_packet(decoder.get(), nullptr);
        if (rc < 0) fail(rc, log);
        continue;
      }
      rc = av_read_frame(format.get(), packet.get());
      if (rc == AVERROR_EOF) {
        // The demuxer's end of file is the end of the track only when the sample table ends there.
        if (!tally->complete()) {
          fail(tally->shortfall("video"));
          break;
        }
        flushed = true;
        rc = avcodec_send_packet(decoder.get(), nullptr);
        if (rc < 0) fail(rc, log);
        continue;
      }
      if (rc < 0) {
        fail(rc, log);
        break;
      }
      if (packet->stream_index == stream_index) {
        if (!tally->take(*packet)) {
          fail(tally->shortfall("video"));
          av_packet_unref(packet.get());
          break;
        }
        ++taken;
        const std::optional<std::int64_t> own = table_duration(packet->dts);
        if (packet->pts != AV_NOPTS_VALUE) sample_durations[packet->pts] = own.value_or(packet->duration);
        rc = avcodec_send_packet(decoder.get(), packet.get());
        if (rc < 0) fail(rc, log);
      }
      av_packet_unref(packet.get());
    }
    return false;
  }

  std::optional<std::int64_t> sample_duration(std::int64_t media_pts) const {
    const auto it = sample_durations.find(media_pts);
    if (it == sample_durations.end()) return std::nullopt;
    return it->second;
  }
};

VideoReader::VideoReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  av::quiet_logging();
  Impl& s = *impl_;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw err("input movie missing");
  utf8_path(path);
  s.file = std::make_unique<AvioInputFile>(path, "cannot create reader");

  mp4::Movie movie;
  try {
    movie = mp4::read_movie(s.file->fd());
  } catch (const mp4::FormatError& e) {
    throw err("cannot create reader", e.what());
  }
  if (const std::string lost = mp4::lost_movie_box(movie); !lost.empty()) throw err("cannot create reader", lost);
  int video_tracks = 0;
  for (const mp4::Track& t : movie.tracks) {
    if (t.is_video()) {
      ++video_tracks;
      s.track = t;
    }
    if (t.is_audio()) s.info.has_audio = true;
  }
  if (video_tracks != 1) throw err("one video track required");
  s.timeline = TrackTimeline::of(s.track, movie.timescale);
  if (!s.timeline) throw err("cannot create reader", "invalid time scale");
  s.info.frame_rate = s.track.frame_rate();
  s.skip_before = s.timeline->skip_before();
  s.orientation = Orientation(s.track.matrix.a, s.track.matrix.b, s.track.matrix.c, s.track.matrix.d);

  s.format = open_movie_demuxer(*s.file, "cannot create reader");
  AVFormatContext* raw = s.format.get();

  AVStream* stream = nullptr;
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    AVStream* st = raw->streams[i];
    if (stream == nullptr && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        static_cast<std::uint32_t>(st->id) == s.track.id) {
      stream = st;
      s.stream_index = static_cast<int>(i);
    } else {
      st->discard = AVDISCARD_ALL;
    }
  }
  if (stream == nullptr) throw err("cannot create reader", "video track not found");
  s.tally.emplace(stream, mp4::lost_fragment(movie));
  if (stream->time_base.num != 1 || stream->time_base.den != static_cast<int>(s.track.media_timescale)) {
    throw err("cannot create reader", "unexpected stream time base");
  }
  s.stream_colorspace = stream->codecpar->color_space;
  s.stream_range = stream->codecpar->color_range;

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    throw err("cannot create reader", std::string("no decoder for ") +
                                          avcodec_get_name(stream->codecpar->codec_id));
  }
  s.decoder.reset(avcodec_alloc_context3(codec));
  if (!s.decoder || !s.packet || !s.current || !s.pending) {
    throw err("cannot create reader", "out of memory");
  }
  int rc = avcodec_parameters_to_context(s.decoder.get(), stream->codecpar);
  if (rc < 0) throw av_err("cannot create reader", rc);
  s.decoder->pkt_timebase = stream->time_base;
  s.decoder->thread_count = 0;
  s.decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  rc = avcodec_open2(s.decoder.get(), codec, nullptr);
  if (rc < 0) throw av_err("cannot start reader", rc);
  s.converter = PixelConverter(PixelConverter::threads_for(s.decoder->width, s.decoder->height));
}

VideoReader::~VideoReader() = default;
VideoReader::VideoReader(VideoReader&&) noexcept = default;
VideoReader& VideoReader::operator=(VideoReader&&) noexcept = default;

VideoInfo VideoReader::info() const { return impl_->info; }

int VideoReader::exactVideoTimeScale() const { return impl_->timeline->exact_timescale(); }

VideoPresentation VideoReader::presentation() const {
  const mp4::Track& t = impl_->track;
  const mp4::Matrix& m = t.matrix;
  VideoPresentation p;
  p.width = std::fabs(m.a * t.width + m.c * t.height);
  p.height = std::fabs(m.b * t.width + m.d * t.height);
  if (t.pasp_horizontal && t.pasp_vertical && *t.pasp_horizontal > 0 && *t.pasp_vertical > 0) {
    const std::int32_t g = std::gcd(*t.pasp_horizontal, *t.pasp_vertical);
    p.pixel_aspect = {*t.pasp_horizontal / g, *t.pasp_vertical / g};
    if (std::fabs(m.b) > 0.5) std::swap(p.pixel_aspect.horizontal, p.pixel_aspect.vertical);
  }
  return p;
}

void VideoReader::stop_before(Time end) {
  Impl& s = *impl_;
  const AVStream* stream = s.format->streams[s.stream_index];
  const int declared = avformat_index_get_entries_count(stream);
  try {
    s.schedule.emplace(s.track, *s.timeline, static_cast<std::uint64_t>(std::max(declared, 0)));
  } catch (const std::runtime_error&) {
    return;  // a sample time the tables cannot give exactly: the whole track is read
  }
  const std::uint64_t needed = s.schedule->needed_before(end);
  if (needed < s.schedule->size()) s.needed = static_cast<std::int64_t>(needed);
  s.stop = end;
}

bool VideoReader::next(MediaFrame& out) {
  Impl& s = *impl_;
  if (s.stopped) return false;
  const av::LogCapture log;
  AVFrame* frame = s.current.get();
  av_frame_unref(frame);
  bool have = false;
  if (s.has_pending) {
    av_frame_move_ref(frame, s.pending.get());
    s.has_pending = false;
    have = true;
  } else {
    have = s.pull(frame, log);
  }
  FrameRelease release{frame};
  // Before the first frame of a track with a delayed start, drop what precedes its first edit.
  while (have && s.skip_before) {
    if (frame->pts != AV_NOPTS_VALUE &&
        exact_time::difference(s.timeline->present(s.media_time(frame->pts)), *s.skip_before).value >= 0) {
      break;
    }
    av_frame_unref(frame);
    have = s.pull(frame, log);
  }
  s.skip_before.reset();
  if (!have) {
    if (!s.failure.empty()) throw err("decode failed", s.failure);
    return false;
  }

  const int w = frame->width;
  const int h = frame->height;
  if (w < 1 || h < 1 || static_cast<std::int64_t>(w) * h > kPixelBudget) {
    throw err("input pixel budget exceeded");
  }
  if (frame->pts == AV_NOPTS_VALUE) throw err("invalid PTS");
  const Time media_pts = s.media_time(frame->pts);
  const Time pts = s.timeline->present(media_pts);
  if (s.stop && exact_time::difference(pts, *s.stop).value >= 0) {
    s.stopped = true;  // not even the first picture is wanted
    return false;
  }
  std::optional<Time> duration;
  if (const auto own = s.sample_duration(frame->pts)) {
    duration = s.timeline->present_duration(media_pts, s.media_time(*own));
  }
  s.sample_durations.erase(s.sample_durations.begin(), s.sample_durations.lower_bound(frame->pts));

  s.has_pending = s.pull(s.pending.get(), log);
  if (s.has_pending) {
    if (s.pending->pts != AV_NOPTS_VALUE) {
      const Time next_pts = s.timeline->present(s.media_time(s.pending->pts));
      const Time d = exact_time::difference(next_pts, pts);
      if (d.value >= 1) duration = d;
      // Pictures come in presentation order: from this one on, none is wanted.
      if (s.stop && exact_time::difference(next_pts, *s.stop).value >= 0) {
        av_frame_unref(s.pending.get());
        s.has_pending = false;
        s.stopped = true;
      }
    }
  } else if (const std::optional<Time> next_pts = s.stop && s.failure.empty() && s.taken >= s.needed
                                                        ? s.schedule->next_after(pts)
                                                        : std::nullopt) {
    // Reading stopped before the next picture's samples: the tables say when it is presented.
    duration = exact_time::difference(*next_pts, pts);
  } else {
    const auto cursor = s.timeline->cursor_duration(
        pts, [&s](std::int64_t media) { return s.sample_duration(media); });
    if (cursor) duration = cursor;
    if (!duration || duration->value < 1) {
      const Time d = exact_time::difference(s.timeline->end(), pts);
      if (d.value >= 1) duration = d;
    }
  }
  if (!duration || duration->value < 1) exact_time::unsupported();

  out.width = s.orientation.display_width(w, h);
  out.height = s.orientation.display_height(w, h);
  out.index = s.next_index++;
  out.pts = pts;
  out.duration = *duration;
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 3;
  out.rgb.resize(bytes);
  std::uint8_t* target = out.rgb.data();
  if (!s.orientation.upright()) {
    s.scratch.resize(bytes);
    target = s.scratch.data();
  }
  if (!s.converter.to_rgb24(*frame, s.stream_colorspace, s.stream_range, target)) {
    throw err("decode failed", std::string("cannot convert pixel format ") +
                                   av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)));
  }
  if (!s.orientation.upright()) s.orientation.apply(s.scratch.data(), w, h, out.rgb.data());
  return true;
}

}  // namespace omb
