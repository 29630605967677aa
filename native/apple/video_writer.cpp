// omb::VideoWriter on FFmpeg: libx264 at 8000000 bit/s into the MP4 muxer, with the track's and the
// movie's time scale set to the caller's, every packet given its frame's exact duration, and the file
// written through an I/O context over a descriptor opened with O_EXCL.
// The caller's thread checks and converts each frame into a picture of the writer's own; an encoder
// thread, started with the first frame, hands the pictures to the encoder in order and writes the
// packets. Between them is a short queue: `write` waits while it is full. The encoder, the muxer and
// the durations belong to that thread while it runs; the caller's thread touches them only before it
// starts and after it has been joined.
#include "native/apple/video_writer.h"

#include "native/apple/av_handles.h"
#include "native/apple/avio_file.h"
#include "native/apple/media_error.h"
#include "native/apple/pixel_converter.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace omb {
namespace {

constexpr std::int64_t kBitRate = 8000000;
constexpr const char* kPreset = "medium";
// With no time scale from the caller, frame times are kept in 1/90000 s, which holds the usual
// frame rates (24, 25, 30, 50, 60 and their 1000/1001 forms) exactly.
constexpr int kDefaultTimescale = 90000;
// Converted pictures waiting for the encoder thread.
constexpr std::size_t kQueuedPictures = 3;

// a > b, exactly. Both time scales are at least 1.
bool later(Time a, Time b) {
  return static_cast<__int128>(a.value) * b.timescale > static_cast<__int128>(b.value) * a.timescale;
}

}  // namespace

struct VideoWriter::Impl {
  int width = 0;
  int height = 0;
  int timescale = 0;  // of the encoder and the track
  std::unique_ptr<AvioExclusiveOutput> file;
  av::OutputFormat muxer;
  AVStream* stream = nullptr;
  av::Codec encoder;
  av::Packet packet{av_packet_alloc()};
  PixelConverter converter;
  bool started = false;
  bool finished = false;
  std::optional<Time> last_pts;
  std::int64_t last_ticks = 0;
  std::map<std::int64_t, std::int64_t> durations;  // encoder time stamp -> duration, in ticks

  // A converted frame on its way to the encoder.
  struct Job {
    av::Frame picture;
    std::int64_t duration = 0;  // in ticks; the picture's pts holds its time stamp
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> queue;            // oldest first
  std::vector<av::Frame> spare;     // pictures the encoder thread is done with, for reuse
  bool closing = false;             // finish: no more frames come; flush the encoder
  bool cancelled = false;           // destruction before finish: stop at once
  bool stage_done = false;          // the encoder thread has stopped
  std::string failure;              // the encoder thread's first failure, as a whole message
  std::thread stage;

  ~Impl() {
    if (stage.joinable()) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        cancelled = true;
      }
      changed.notify_all();
      stage.join();
    }
  }

  // The encoder thread: every queued picture in order, then, when closing, the delayed packets.
  void run_stage() {
    std::string error;
    try {
      error = encode_queue();
    } catch (const std::exception& e) {
      error = std::string("encoder failed: ") + e.what();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!error.empty() && failure.empty()) failure = error;
      stage_done = true;
    }
    changed.notify_all();
  }

  // Returns "" or the message of the first failure.
  std::string encode_queue() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return cancelled || closing || !queue.empty(); });
        if (cancelled) return "";
        if (queue.empty()) break;  // closing, and every frame is in the encoder
        job = std::move(queue.front());
        queue.pop_front();
      }
      changed.notify_all();
      const std::int64_t ticks = job.picture->pts;
      durations[ticks] = job.duration;
      int rc = avcodec_send_frame(encoder.get(), job.picture.get());
      if (rc < 0) return av_err("encoder failed", rc).what();
      bool append_failed = false;
      rc = drain(append_failed);
      if (rc < 0) return av_err(append_failed ? "append frame failed" : "encoder failed", rc).what();
      const std::lock_guard<std::mutex> lock(mutex);
      spare.push_back(std::move(job.picture));
    }
    int rc = avcodec_send_frame(encoder.get(), nullptr);
    if (rc < 0) return av_err("finish movie failed", rc).what();
    bool append_failed = false;
    rc = drain(append_failed);
    if (rc < 0) return av_err("finish movie failed", rc).what();
    return "";
  }

  // Throws the encoder thread's failure, if there was one. The caller holds `mutex`.
  void check_stage() const {
    if (!failure.empty()) throw std::runtime_error(failure);
  }

  // A picture for the next frame: one the encoder thread gave back, or a new one.
  av::Frame take_picture() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!spare.empty()) {
        av::Frame picture = std::move(spare.back());
        spare.pop_back();
        if (av_frame_make_writable(picture.get()) < 0) throw err("output pixel lock failed");
        return picture;
      }
    }
    av::Frame picture(av_frame_alloc());
    if (!picture) throw err("output pixel allocation failed");
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture.get(), 0) < 0) throw err("output pixel allocation failed");
    return picture;
  }

  // Writes every packet the encoder has ready, each with its frame's duration. Returns 0 or the
  // FFmpeg error; `append_failed` tells whether the muxer (rather than the encoder) refused.
  int drain(bool& append_failed) {
    append_failed = false;
    for (;;) {
      int rc = avcodec_receive_packet(encoder.get(), packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) return rc;
      const auto it = durations.find(packet->pts);
      if (it != durations.end()) {
        packet->duration = it->second;
        durations.erase(it);
      }
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      rc = av_interleaved_write_frame(muxer.get(), packet.get());
      if (rc < 0) {
        append_failed = true;
        return rc;
      }
    }
  }
};

VideoWriter::VideoWriter(const std::filesystem::path& path, int width, int height, double fps,
                         int timescale)
    : VideoWriter(path, width, height, fps, timescale, PixelAspectRatio{1, 1}) {}

VideoWriter::VideoWriter(const std::filesystem::path& path, int width, int height, double fps,
                         int timescale, PixelAspectRatio ratio)
    : impl_(std::make_unique<Impl>()) {
  av::quiet_logging();
  Impl& s = *impl_;
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || !std::isfinite(fps) ||
      fps <= 0) {
    throw err("H264 requires positive even geometry and FPS");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) throw err("refuse existing movie");
  s.width = width;
  s.height = height;
  s.converter = PixelConverter(PixelConverter::threads_for(width, height));
  s.timescale = timescale > 0 ? timescale : kDefaultTimescale;
  utf8_path(path);
  s.file = std::make_unique<AvioExclusiveOutput>(path, "refuse existing movie", "cannot create writer");

  const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, mp4, nullptr, nullptr);
  if (rc < 0 || raw == nullptr) throw av_err("cannot create writer", rc < 0 ? rc : AVERROR(ENOMEM));
  s.muxer.reset(raw);
  raw->pb = s.file->io();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;

  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) throw err("H264 encoder unsupported");
  s.encoder.reset(avcodec_alloc_context3(codec));
  if (!s.encoder || !s.packet) throw err("cannot create writer", "out of memory");
  AVCodecContext* enc = s.encoder.get();
  enc->width = width;
  enc->height = height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, s.timescale};
  enc->framerate = av_d2q(fps, 1000000);
  enc->bit_rate = kBitRate;
  enc->gop_size = static_cast<int>(std::min(std::ceil(2.0 * fps), static_cast<double>(INT_MAX)));
  if (timescale > 0) enc->max_b_frames = 0;  // no frame reordering
  enc->color_primaries = AVCOL_PRI_BT709;
  enc->color_trc = AVCOL_TRC_BT709;
  enc->colorspace = AVCOL_SPC_BT709;
  enc->color_range = AVCOL_RANGE_MPEG;
  if (ratio.horizontal != ratio.vertical) {
    if (ratio.horizontal <= 0 || ratio.vertical <= 0) throw err("H264 encoder unsupported");
    enc->sample_aspect_ratio = {ratio.horizontal, ratio.vertical};
  }
  if (mp4->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The encoder picks its own thread count from the machine's cores (frame threads). They delay the
  // packets by a few frames but leave their times, their order and the file layout as they are: every
  // packet still gets its frame's duration by its time stamp, and finish drains the delayed ones.
  enc->thread_count = 0;
  av::Options encoder_options;
  encoder_options.set("preset", kPreset);
  rc = avcodec_open2(enc, codec, encoder_options.get());
  if (rc < 0) throw av_err("H264 encoder unsupported", rc);

  s.stream = avformat_new_stream(raw, nullptr);
  if (s.stream == nullptr) throw err("cannot create writer", "out of memory");
  rc = avcodec_parameters_from_context(s.stream->codecpar, enc);
  if (rc < 0) throw av_err("cannot create writer", rc);
  s.stream->time_base = enc->time_base;
  s.stream->sample_aspect_ratio = enc->sample_aspect_ratio;
  av::Options muxer_options;
  if (timescale > 0) {
    muxer_options.set("video_track_timescale", std::int64_t{timescale});
    muxer_options.set("movie_timescale", std::int64_t{timescale});
  }
  rc = avformat_write_header(raw, muxer_options.get());
  if (rc < 0) throw av_err("cannot start writer", rc);
}

VideoWriter::~VideoWriter() = default;
VideoWriter::VideoWriter(VideoWriter&&) noexcept = default;
VideoWriter& VideoWriter::operator=(VideoWriter&&) noexcept = default;

void VideoWriter::write(const MediaFrame& frame) {
  Impl& s = *impl_;
  if (s.finished || s.closing) throw err("append frame failed", "the movie is finished");
  if (frame.width != s.width || frame.height != s.height ||
      frame.rgb.size() != static_cast<std::size_t>(s.width) * s.height * 3) {
    throw err("output frame geometry mismatch");
  }
  const bool timing_ok = frame.pts.timescale >= 1 && frame.duration.timescale >= 1 &&
                         frame.duration.value >= 1 && (!s.last_pts || later(frame.pts, *s.last_pts));
  if (!timing_ok) throw err("invalid or nonmonotonic output timing");
  // In the track's time scale: exact whenever the frame's time scale divides it, else rounded.
  const std::int64_t ticks =
      av_rescale_rnd(frame.pts.value, s.timescale, frame.pts.timescale, AV_ROUND_NEAR_INF);
  const std::int64_t duration_ticks =
      av_rescale_rnd(frame.duration.value, s.timescale, frame.duration.timescale, AV_ROUND_NEAR_INF);
  // The rescale answers INT64_MIN when the time does not fit the track's time scale; the frame's end
  // must fit too. The first frame is held to this as much as any other.
  const bool representable = ticks != INT64_MIN && duration_ticks != INT64_MIN &&
                             ticks <= INT64_MAX - duration_ticks;
  if (!representable || duration_ticks < 1 || (s.started && ticks <= s.last_ticks)) {
    throw err("invalid or nonmonotonic output timing");
  }

  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.check_stage();
  }
  av::Frame picture = s.take_picture();
  if (!s.converter.from_rgb24(frame.rgb.data(), *picture)) {
    throw err("encoder failed", "colour conversion refused");
  }
  picture->pts = ticks;
  if (!s.stage.joinable()) {
    s.stage = std::thread([&s] { s.run_stage(); });
  }
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return s.queue.size() < kQueuedPictures || !s.failure.empty(); });
    s.check_stage();
    s.queue.push_back({std::move(picture), duration_ticks});
  }
  s.changed.notify_all();
  s.started = true;
  s.last_pts = frame.pts;
  s.last_ticks = ticks;
}

void VideoWriter::finish() {
  Impl& s = *impl_;
  if (s.finished) throw err("finish movie failed", "the movie is already finished");
  if (!s.started) throw err("cannot publish empty movie");
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.closing = true;
  }
  s.changed.notify_all();
  if (s.stage.joinable()) s.stage.join();
  if (!s.failure.empty()) {
    // A failure of the flush carries this message already; a frame's failure is named after it.
    const std::string prefix = "finish movie failed: ";
    if (s.failure.rfind(prefix, 0) == 0) throw std::runtime_error(s.failure);
    throw err("finish movie failed", s.failure);
  }
  const int rc = av_write_trailer(s.muxer.get());
  if (rc < 0) throw av_err("finish movie failed", rc);
  s.file->close("finish movie failed");
  s.finished = true;
  s.file->keep();
}

}  // namespace omb
