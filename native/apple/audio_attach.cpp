// omb::attach_audio on FFmpeg. The composition (which media goes where, in exact time) is worked out
// from the movie headers first; an export attempt then demuxes both sources with edit lists ignored,
// copies the video packets and the audio packets the clip needs (one packet earlier for lossy codecs,
// whose decoders need it to start cleanly) or re-encodes that audio to AAC, muxes them in time order
// into an exclusively created MP4 file, and finally gives every track the edit list of the
// composition, so that the clip starts and ends exactly where it should, inside a packet or not.
// The packets read are tallied against the sources' sample tables: a source whose file was cut short
// inside the media the result needs fails the call rather than give a movie that claims media it
// does not hold.
#include "native/apple/audio_attach.h"

#include "native/apple/audio_composition.h"
#include "native/apple/av_handles.h"
#include "native/apple/avio_file.h"
#include "native/apple/exact_rational.h"
#include "native/apple/media_error.h"
#include "native/apple/movie_edits.h"
#include "native/apple/mp4_boxes.h"
#include "native/apple/mp4_movie.h"
#include "native/apple/sample_tally.h"

#include <sys/stat.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

namespace omb {
namespace {

namespace fs = std::filesystem;
using exact_time::Rational;
using Clock = std::chrono::steady_clock;

constexpr const char* kOutputExists = "audio output already exists";
constexpr std::int64_t kAacBitRatePerChannel = 128000;

// An export attempt that did not complete; the next preset may still succeed.
class ExportFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends the call at once, whatever preset would come next: the export was cancelled or ran out of
// time, the output path was taken meanwhile, or a source lacks media the result needs.
class CallEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Preset { passthrough, highest_quality };

struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// Polls the cancel predicate and the clock while an export runs.
class Watch {
 public:
  Watch(const std::function<bool()>& cancel, const detail::ExportWatch& limits)
      : cancel_(cancel), limits_(limits) {}

  bool cancelled() const { return cancel_ && cancel_(); }

  void begin() { start_ = last_ = Clock::now(); }

  // Consults the predicate and the clock when a poll interval has passed since the last time.
  void poll() {
    const Clock::time_point now = Clock::now();
    if (now - last_ < limits_.poll_interval) return;
    last_ = now;
    if (cancelled()) throw CallEnded("cancelled");
    if (now - start_ >= limits_.timeout) throw CallEnded("audio export timeout");
  }

 private:
  const std::function<bool()>& cancel_;
  detail::ExportWatch limits_;
  Clock::time_point start_;
  Clock::time_point last_;
};

// A source movie: its file, its header as our box reader sees it, and FFmpeg's demuxer.
struct Source {
  std::unique_ptr<AvioInputFile> file;
  mp4::Movie movie;
  av::InputFormat format;

  Source(const fs::path& path, const std::string& message) {
    utf8_path(path);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw err(message, "source movie missing");
    file = std::make_unique<AvioInputFile>(path, message);
    try {
      movie = mp4::read_movie(file->fd());
    } catch (const mp4::FormatError& e) {
      throw err(message, e.what());
    }
    if (const std::string lost = mp4::lost_movie_box(movie); !lost.empty()) throw err(message, lost);
    format = open_movie_demuxer(*file, message);
  }

  AVStream* stream_of(std::uint32_t track_id) const {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (static_cast<std::uint32_t>(format->streams[i]->id) == track_id) return format->streams[i];
    }
    return nullptr;
  }

  // Reads the given streams only.
  void read_only(const std::vector<const AVStream*>& wanted) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      AVStream* st = format->streams[i];
      bool keep = false;
      for (const AVStream* w : wanted) keep = keep || w == st;
      st->discard = keep ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
  }
};

// Packets ready for the muxer, in decode order, with the output stream's time base.
struct PacketQueue {
  AVStream* out = nullptr;
  std::deque<av::Packet> packets;

  void push(av::Packet p) { packets.push_back(std::move(p)); }
};

av::Packet new_packet() {
  av::Packet p(av_packet_alloc());
  if (!p) throw ExportFailure("out of memory");
  return p;
}

av::Packet copy_of(const AVPacket* src) {
  av::Packet p = new_packet();
  if (av_packet_ref(p.get(), src) < 0) throw ExportFailure("out of memory");
  return p;
}

// Lossy audio codecs overlap their frames: the packet before the first one the clip needs is passed on
// too, so that the decoder has its history when the clip begins.
bool needs_preroll(AVCodecID id) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  return d == nullptr || (d->props & AV_CODEC_PROP_LOSSLESS) == 0;
}

// One audio track of the composition on its way from the source demuxer to the muxer. Takes every
// packet of its source stream in decode order, passes on those that overlap the media the clip needs,
// and afterwards knows the track's edit list.
class AudioFeed {
 public:
  AudioFeed(const AudioPart& part, AVStream* in, std::int32_t movie_timescale, bool fragment_lost)
      : part_(part), in_(in), movie_timescale_(movie_timescale),
        preroll_(needs_preroll(in->codecpar->codec_id)), tally_(in, fragment_lost) {
    bool first = true;
    for (const AudioPiece& piece : part.pieces) {
      if (piece.empty) continue;
      const std::int64_t lo = piece.media_start.floor_ticks(part.media_timescale);
      const std::int64_t hi = (piece.media_start + piece.length).ceil_ticks(part.media_timescale);
      lo_ = first ? lo : std::min(lo_, lo);
      hi_ = first ? hi : std::max(hi_, hi);
      first = false;
    }
  }
  virtual ~AudioFeed() = default;

  const AVStream* in() const { return in_; }
  PacketQueue& queue() { return queue_; }
  bool done() const { return done_; }
  bool waiting() const { return !done_ && queue_.packets.empty(); }

  void take(const AVPacket* pkt) {
    if (done_) return;
    if (!tally_.take(*pkt)) return;  // the file ends inside this sample: none of it is used
    const std::int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (dts == AV_NOPTS_VALUE) throw ExportFailure("audio packet without time stamp");
    const std::int64_t end = dts + std::max<std::int64_t>(pkt->duration, 1);
    reached_ = std::max(reached_, end);
    if (end <= lo_) {
      if (preroll_) held_ = copy_of(pkt);
      return;
    }
    if (dts >= hi_) {
      finish();
      return;
    }
    if (!started_) {
      started_ = true;
      if (held_) use(**held_);
      held_.reset();
    }
    use(*pkt);
  }

  void finish() {
    if (done_) return;
    done_ = true;
    flush();
  }

  // The source's file has ended. When it ends before the track's sample table does, the media the
  // clip needs must have come all the same.
  void end_of_file() {
    if (!done_ && !tally_.complete() && reached_ < hi_) {
      throw CallEnded(err("audio mux failed", tally_.shortfall("audio")).what());
    }
    finish();
  }

  // The edit list of the output track (durations in the movie time scale, media times in the output
  // stream's time base).
  std::vector<mp4::EditEntry> edits() const {
    std::vector<mp4::EditEntry> list;
    if (Rational() < part_.lead) list.push_back(empty_edit(part_.lead));
    std::size_t index = 0;
    for (const AudioPiece& piece : part_.pieces) {
      if (piece.empty) {
        list.push_back(empty_edit(piece.length));
      } else {
        list.push_back({static_cast<std::uint64_t>(piece.length.ticks(movie_timescale_)),
                        std::max<std::int64_t>(media_time(piece, index), 0), 0x10000});
      }
      ++index;
    }
    return list;
  }

 protected:
  virtual void use(const AVPacket& pkt) = 0;
  virtual void flush() {}
  // Where the piece's media begins in the output track.
  virtual std::int64_t media_time(const AudioPiece& piece, std::size_t index) const = 0;

  mp4::EditEntry empty_edit(Rational length) const {
    return {static_cast<std::uint64_t>(length.ticks(movie_timescale_)), -1, 0x10000};
  }

  const AudioPart& part_;
  AVStream* in_;
  std::int32_t movie_timescale_;
  PacketQueue queue_;

 private:
  bool preroll_;
  std::int64_t lo_ = 0;  // the media the clip needs, in source ticks: [lo_, hi_)
  std::int64_t hi_ = 0;
  std::int64_t reached_ = INT64_MIN;  // the end of the last whole packet, in source ticks
  SampleTally tally_;
  std::optional<av::Packet> held_;
  bool started_ = false;
  bool done_ = false;
};

// Passes the source packets on unchanged, their time stamps moved so that the first starts at 0.
class CopyFeed : public AudioFeed {
 public:
  using AudioFeed::AudioFeed;

 protected:
  void use(const AVPacket& pkt) override {
    const std::int64_t dts = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
    if (!shifted_) {
      shift_ = dts;
      shifted_ = true;
    }
    av::Packet p = copy_of(&pkt);
    p->dts = dts - shift_;
    p->pts = (pkt.pts != AV_NOPTS_VALUE ? pkt.pts : dts) - shift_;
    p->pos = -1;
    p->stream_index = queue_.out->index;
    av_packet_rescale_ts(p.get(), in_->time_base, queue_.out->time_base);
    queue_.push(std::move(p));
  }

  std::int64_t media_time(const AudioPiece& piece, std::size_t) const override {
    const std::int64_t start = piece.media_start.rounded_ticks(part_.media_timescale);
    return av_rescale_q(start - shift_, in_->time_base, queue_.out->time_base);
  }

 private:
  bool shifted_ = false;
  std::int64_t shift_ = 0;
};

// Decodes the source packets and encodes the samples of the clip's pieces, one after the other, to
// AAC at the source's sample rate.
class EncodeFeed : public AudioFeed {
 public:
  EncodeFeed(const AudioPart& part, AVStream* in, std::int32_t movie_timescale, bool fragment_lost)
      : AudioFeed(part, in, movie_timescale, fragment_lost) {
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    if (decoder == nullptr) throw ExportFailure("no audio decoder");
    decoder_.reset(avcodec_alloc_context3(decoder));
    if (!decoder_) throw ExportFailure("out of memory");
    int rc = avcodec_parameters_to_context(decoder_.get(), in->codecpar);
    if (rc < 0) throw av_err("cannot decode audio", rc);
    decoder_->pkt_timebase = in->time_base;
    rc = avcodec_open2(decoder_.get(), decoder, nullptr);
    if (rc < 0) throw av_err("cannot decode audio", rc);

    rate_ = in->codecpar->sample_rate;
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (aac == nullptr) throw ExportFailure("no AAC encoder");
    bool supported = aac->supported_samplerates == nullptr;
    for (const int* r = aac->supported_samplerates; r != nullptr && *r != 0; ++r) supported |= *r == rate_;
    if (rate_ < 1 || !supported) {
      throw ExportFailure("AAC cannot carry " + std::to_string(rate_) + " Hz audio");
    }
    encoder_.reset(avcodec_alloc_context3(aac));
    if (!encoder_) throw ExportFailure("out of memory");
    AVCodecContext* enc = encoder_.get();
    channel_layout(in->codecpar->ch_layout, &enc->ch_layout);
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = rate_;
    enc->time_base = {1, rate_};
    enc->bit_rate = kAacBitRatePerChannel * enc->ch_layout.nb_channels;
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(enc, aac, nullptr);
    if (rc < 0) throw av_err("cannot encode audio", rc);
    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, enc->ch_layout.nb_channels, enc->frame_size));
    if (!fifo_) throw ExportFailure("out of memory");

    // The samples of each piece at the source rate, laid end to end in the output.
    std::int64_t offset = 0;
    std::int64_t previous_end = INT64_MIN;
    for (const AudioPiece& piece : part.pieces) {
      Range r;
      if (!piece.empty) {
        r.first = piece.media_start.rounded_ticks(rate_);
        r.end = (piece.media_start + piece.length).rounded_ticks(rate_);
        if (r.first < previous_end) throw ExportFailure("audio edits out of order");
        previous_end = r.end;
        r.offset = offset;
        offset += r.end - r.first;
      }
      ranges_.push_back(r);
    }
  }

  const AVCodecContext& encoder() const { return *encoder_; }

 protected:
  void use(const AVPacket& pkt) override {
    const int rc = avcodec_send_packet(decoder_.get(), &pkt);
    if (rc < 0) throw av_err("cannot decode audio", rc);
    drain_decoder();
  }

  void flush() override {
    if (avcodec_send_packet(decoder_.get(), nullptr) >= 0) drain_decoder();
    encode(true);
    const int rc = avcodec_send_frame(encoder_.get(), nullptr);
    if (rc < 0) throw av_err("cannot encode audio", rc);
    drain_encoder();
  }

  std::int64_t media_time(const AudioPiece&, std::size_t index) const override {
    return encoder_->initial_padding + ranges_[index].offset;
  }

 private:
  struct Range {
    std::int64_t first = 0;  // source samples [first, end)
    std::int64_t end = 0;
    std::int64_t offset = 0;  // where they begin in the output, after the encoder's priming
  };

  static void channel_layout(const AVChannelLayout& from, AVChannelLayout* to) {
    if (from.order == AV_CHANNEL_ORDER_UNSPEC || from.order == AV_CHANNEL_ORDER_CUSTOM) {
      av_channel_layout_default(to, from.nb_channels);
    } else if (av_channel_layout_copy(to, &from) < 0) {
      throw ExportFailure("out of memory");
    }
  }

  void drain_decoder() {
    for (;;) {
      const int rc = avcodec_receive_frame(decoder_.get(), decoded_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) throw av_err("cannot decode audio", rc);
      take_samples(*decoded_);
      av_frame_unref(decoded_.get());
      encode(false);
    }
  }

  // Keeps the samples of the decoded frame that fall inside the pieces.
  void take_samples(const AVFrame& frame) {
    const int n = frame.nb_samples;
    if (n <= 0) return;
    const std::int64_t first = frame.pts != AV_NOPTS_VALUE
                                   ? av_rescale_q(frame.pts, in_->time_base, AVRational{1, rate_})
                                   : next_position_;
    next_position_ = first + n;
    if (!swr_) {
      AVChannelLayout layout{};
      channel_layout(frame.ch_layout, &layout);
      SwrContext* raw = nullptr;
      const int rc = swr_alloc_set_opts2(&raw, &encoder_->ch_layout, AV_SAMPLE_FMT_FLTP, rate_, &layout,
                                         static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                         nullptr);
      av_channel_layout_uninit(&layout);
      swr_.reset(raw);
      if (rc < 0 || swr_init(raw) < 0) throw ExportFailure("cannot convert audio");
      swr_format_ = frame.format;
    }
    if (frame.format != swr_format_ || frame.sample_rate != rate_) {
      throw ExportFailure("audio format changes inside the track");
    }
    av::Frame converted(av_frame_alloc());
    if (!converted) throw ExportFailure("out of memory");
    converted->format = AV_SAMPLE_FMT_FLTP;
    converted->nb_samples = n;
    if (av_channel_layout_copy(&converted->ch_layout, &encoder_->ch_layout) < 0 ||
        av_frame_get_buffer(converted.get(), 0) < 0) {
      throw ExportFailure("out of memory");
    }
    const int got = swr_convert(swr_.get(), converted->extended_data, n,
                                const_cast<const std::uint8_t**>(frame.extended_data), n);
    if (got != n) throw ExportFailure("cannot convert audio");
    const int channels = encoder_->ch_layout.nb_channels;
    std::vector<void*> planes(static_cast<std::size_t>(channels));
    for (const Range& r : ranges_) {
      const std::int64_t a = std::max(r.first, first);
      const std::int64_t b = std::min(r.end, first + n);
      if (a >= b) continue;
      for (int c = 0; c < channels; ++c) {
        planes[c] = converted->extended_data[c] + (a - first) * static_cast<std::int64_t>(sizeof(float));
      }
      if (av_audio_fifo_write(fifo_.get(), planes.data(), static_cast<int>(b - a)) != b - a) {
        throw ExportFailure("out of memory");
      }
    }
  }

  // Encodes whole frames from the FIFO, and with `last` what remains as a shorter final frame.
  void encode(bool last) {
    AVCodecContext* enc = encoder_.get();
    for (;;) {
      const int available = av_audio_fifo_size(fifo_.get());
      const int n = std::min(available, enc->frame_size);
      if (n == 0 || (!last && available < enc->frame_size)) return;
      av::Frame frame(av_frame_alloc());
      if (!frame) throw ExportFailure("out of memory");
      frame->format = enc->sample_fmt;
      frame->sample_rate = rate_;
      frame->nb_samples = n;
      if (av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 ||
          av_frame_get_buffer(frame.get(), 0) < 0) {
        throw ExportFailure("out of memory");
      }
      if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->extended_data), n) != n) {
        throw ExportFailure("cannot convert audio");
      }
      frame->pts = samples_sent_;
      samples_sent_ += n;
      const int rc = avcodec_send_frame(enc, frame.get());
      if (rc < 0) throw av_err("cannot encode audio", rc);
      drain_encoder();
    }
  }

  void drain_encoder() {
    for (;;) {
      av::Packet p = new_packet();
      const int rc = avcodec_receive_packet(encoder_.get(), p.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) throw av_err("cannot encode audio", rc);
      // The encoder counts from the start of its priming, before the first sample: start at 0.
      p->pts += encoder_->initial_padding;
      p->dts += encoder_->initial_padding;
      p->stream_index = queue_.out->index;
      av_packet_rescale_ts(p.get(), encoder_->time_base, queue_.out->time_base);
      queue_.push(std::move(p));
    }
  }

  int rate_ = 0;
  av::Codec decoder_;
  av::Codec encoder_;
  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  int swr_format_ = -1;
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
  av::Frame decoded_{av_frame_alloc()};
  std::vector<Range> ranges_;
  std::int64_t next_position_ = 0;
  std::int64_t samples_sent_ = 0;
};

// The output file of one attempt. The file goes away with this object unless kept.
std::unique_ptr<AvioExclusiveOutput> create_output(const fs::path& output) {
  try {
    return std::make_unique<AvioExclusiveOutput>(output, kOutputExists, "cannot create output");
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) == kOutputExists) throw CallEnded(kOutputExists);
    throw ExportFailure(e.what());
  }
}

// One export with the given preset. Returns with the finished movie in `file` (not yet kept) and
// whether its first video track is H.264; throws ExportFailure when the export does not complete.
bool export_movie(const Composition& composition, const fs::path& audio_path, const fs::path& video_path,
                  Preset preset, AvioExclusiveOutput& file, Watch& watch) {
  Source video(video_path, "video mux failed");
  Source audio(audio_path, "audio mux failed");
  AVStream* video_in = video.stream_of(composition.video.track_id);
  if (video_in == nullptr) throw ExportFailure("video track not found");
  video.read_only({video_in});

  const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, mp4, nullptr, nullptr);
  if (rc < 0 || raw == nullptr) throw av_err("cannot create movie", rc < 0 ? rc : AVERROR(ENOMEM));
  av::OutputFormat muxer(raw);
  raw->pb = file.io();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;

  PacketQueue video_queue;
  video_queue.out = avformat_new_stream(raw, nullptr);
  if (video_queue.out == nullptr) throw ExportFailure("out of memory");
  rc = avcodec_parameters_copy(video_queue.out->codecpar, video_in->codecpar);
  if (rc < 0) throw av_err("cannot create movie", rc);
  video_queue.out->codecpar->codec_tag = 0;
  if (video_queue.out->codecpar->width == 0 || video_queue.out->codecpar->height == 0) {
    // Not every codec's size reaches FFmpeg's parameters without decoding: take the sample entry's.
    for (const mp4::Track& t : video.movie.tracks) {
      if (t.id != composition.video.track_id) continue;
      video_queue.out->codecpar->width = static_cast<int>(t.coded_width);
      video_queue.out->codecpar->height = static_cast<int>(t.coded_height);
    }
  }
  if (video_queue.out->codecpar->sample_aspect_ratio.num == 0) {
    video_queue.out->codecpar->sample_aspect_ratio = video_in->sample_aspect_ratio;
  }
  video_queue.out->sample_aspect_ratio = video_queue.out->codecpar->sample_aspect_ratio;
  video_queue.out->time_base = video_in->time_base;

  std::vector<std::unique_ptr<AudioFeed>> feeds;
  std::vector<const AVStream*> audio_in;
  const bool fragment_lost = mp4::lost_fragment(audio.movie);
  for (const AudioPart& part : composition.audio) {
    AVStream* in = audio.stream_of(part.track_id);
    if (in == nullptr) throw ExportFailure("audio track not found");
    if (in->time_base.num != 1 || in->time_base.den != part.media_timescale) {
      throw ExportFailure("unexpected audio time base");
    }
    AVStream* out = avformat_new_stream(raw, nullptr);
    if (out == nullptr) throw ExportFailure("out of memory");
    if (preset == Preset::passthrough) {
      feeds.push_back(std::make_unique<CopyFeed>(part, in, composition.movie_timescale, fragment_lost));
      rc = avcodec_parameters_copy(out->codecpar, in->codecpar);
      if (rc < 0) throw av_err("cannot create movie", rc);
      out->codecpar->codec_tag = 0;
      out->time_base = in->time_base;
    } else {
      auto feed = std::make_unique<EncodeFeed>(part, in, composition.movie_timescale, fragment_lost);
      rc = avcodec_parameters_from_context(out->codecpar, &feed->encoder());
      if (rc < 0) throw av_err("cannot create movie", rc);
      out->time_base = feed->encoder().time_base;
      feeds.push_back(std::move(feed));
    }
    feeds.back()->queue().out = out;
    audio_in.push_back(in);
  }
  audio.read_only(audio_in);
  for (unsigned i = 0; i < raw->nb_streams; ++i) raw->streams[i]->id = static_cast<int>(i + 1);

  av::Options options;
  options.set("movie_timescale", std::int64_t{composition.movie_timescale});
  options.set("video_track_timescale", std::int64_t{composition.video.media_timescale});
  options.set("use_stream_ids_as_track_ids", "1");
  rc = avformat_write_header(raw, options.get());
  if (rc < 0) throw av_err("cannot write movie", rc);
  if (video_queue.out->time_base.num != 1 ||
      video_queue.out->time_base.den != composition.video.media_timescale) {
    throw ExportFailure("video time scale not kept");
  }

  av::Packet packet = new_packet();
  SampleTally video_tally(video_in, mp4::lost_fragment(video.movie));
  const auto video_cut_short = [&video_tally] {
    return CallEnded(err("video mux failed", video_tally.shortfall("video")).what());
  };
  bool video_done = false;
  bool audio_done = feeds.empty();
  const auto read_video = [&] {
    while (!video_done && video_queue.packets.empty()) {
      const int r = av_read_frame(video.format.get(), packet.get());
      if (r == AVERROR_EOF) {
        if (!video_tally.complete()) throw video_cut_short();
        video_done = true;
      } else if (r < 0) {
        throw av_err("cannot read video", r);
      } else if (packet->stream_index == video_in->index) {
        if (!video_tally.take(*packet)) throw video_cut_short();
        av::Packet p = copy_of(packet.get());
        p->stream_index = video_queue.out->index;
        p->pos = -1;
        av_packet_rescale_ts(p.get(), video_in->time_base, video_queue.out->time_base);
        video_queue.push(std::move(p));
      }
      av_packet_unref(packet.get());
      watch.poll();
    }
  };
  const auto feed_waiting = [&feeds] {
    for (const auto& f : feeds) {
      if (f->waiting()) return true;
    }
    return false;
  };
  const auto read_audio = [&] {
    while (!audio_done && feed_waiting()) {
      const int r = av_read_frame(audio.format.get(), packet.get());
      if (r == AVERROR_EOF) {
        audio_done = true;
        for (auto& f : feeds) f->end_of_file();
      } else if (r < 0) {
        throw av_err("cannot read audio", r);
      } else {
        for (auto& f : feeds) {
          if (f->in()->index == packet->stream_index) f->take(packet.get());
        }
      }
      av_packet_unref(packet.get());
      watch.poll();
    }
  };

  // Both sources in time order, so that the muxer interleaves without holding much.
  for (;;) {
    read_video();
    read_audio();
    PacketQueue* next = video_queue.packets.empty() ? nullptr : &video_queue;
    for (auto& f : feeds) {
      PacketQueue& q = f->queue();
      if (q.packets.empty()) continue;
      if (next == nullptr || av_compare_ts(q.packets.front()->dts, q.out->time_base,
                                           next->packets.front()->dts, next->out->time_base) < 0) {
        next = &q;
      }
    }
    if (next == nullptr) break;
    av::Packet p = std::move(next->packets.front());
    next->packets.pop_front();
    rc = av_interleaved_write_frame(raw, p.get());
    if (rc < 0) throw av_err("cannot write movie", rc);
    watch.poll();
  }
  rc = av_write_trailer(raw);
  if (rc < 0) throw av_err("cannot write movie", rc);
  avio_flush(file.io());
  if (file.io()->error < 0) throw av_err("cannot write movie", file.io()->error);

  // The edits of the composition, by output track.
  std::map<std::uint32_t, std::vector<mp4::EditEntry>> edits;
  std::vector<mp4::EditEntry>& video_edits = edits[static_cast<std::uint32_t>(video_queue.out->id)];
  for (const EditSegment& s : composition.video.segments) {
    const auto length = static_cast<std::uint64_t>(Rational::of(s.target.duration).ticks(composition.movie_timescale));
    video_edits.push_back({length, s.empty ? -1 : s.source.start.value, 0x10000});
  }
  for (const auto& f : feeds) edits[static_cast<std::uint32_t>(f->queue().out->id)] = f->edits();
  bool h264 = false;
  try {
    mp4::replace_edit_lists(file.fd(), static_cast<std::uint32_t>(composition.movie_timescale), edits);
    const mp4::Movie written = mp4::read_movie(file.fd());
    for (const mp4::Track& t : written.tracks) {
      if (!t.is_video()) continue;
      h264 = t.sample_entry == mp4::fourcc("avc1");
      break;
    }
  } catch (const mp4::FormatError& e) {
    throw ExportFailure(std::string("cannot finish movie: ") + e.what());
  }
  file.close("cannot write movie");
  return h264;
}

}  // namespace

namespace detail {

void attach_audio(const fs::path& audio_source, const fs::path& video_source, const fs::path& output,
                  Time start, Time duration, const std::function<bool()>& cancel, bool exact,
                  std::optional<double> seconds, const ExportWatch& limits) {
  av::quiet_logging();
  struct stat st {};
  if (::lstat(output.c_str(), &st) == 0) throw err(kOutputExists);

  Composition composition;
  {
    const Source video(video_source, "video mux failed");
    const Source audio(audio_source, "audio mux failed");
    composition = compose(video.movie, audio.movie, start, duration, seconds);
  }
  utf8_path(output);

  Watch watch(cancel, limits);
  const std::vector<Preset> presets =
      exact ? std::vector<Preset>{Preset::passthrough}
            : std::vector<Preset>{Preset::passthrough, Preset::highest_quality};
  std::string last_error;
  for (Preset preset : presets) {
    if (watch.cancelled()) throw err("cancelled");
    std::unique_ptr<AvioExclusiveOutput> file;
    bool h264 = false;
    try {
      file = create_output(output);
      watch.begin();
      h264 = export_movie(composition, audio_source, video_source, preset, *file, watch);
    } catch (const CallEnded&) {
      throw;
    } catch (const std::exception& e) {
      last_error = e.what();
      continue;  // the attempt's output goes with `file`
    }
    if (!h264) throw err("audio export changed video codec");
    file->keep();
    return;
  }
  throw err("audio export failed", last_error);
}

}  // namespace detail

void check_audio_copy(const fs::path& audio_source) {
  av::quiet_logging();
  Source audio(audio_source, "audio mux failed");
  for (const mp4::Track& track : audio.movie.tracks) check_audio_extent(track);
  const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, mp4, nullptr, nullptr);
  if (rc < 0 || raw == nullptr) throw av_err("cannot create movie", rc < 0 ? rc : AVERROR(ENOMEM));
  av::OutputFormat muxer(raw);
  bool any = false;
  for (unsigned i = 0; i < audio.format->nb_streams; ++i) {
    const AVStream* in = audio.format->streams[i];
    if (in->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream* out = avformat_new_stream(raw, nullptr);
    if (out == nullptr) throw err("audio export failed", "out of memory");
    rc = avcodec_parameters_copy(out->codecpar, in->codecpar);
    if (rc < 0) throw err("audio export failed", av_err("cannot create movie", rc).what());
    out->codecpar->codec_tag = 0;
    out->time_base = in->time_base;
    any = true;
  }
  if (!any) return;
  // The header goes nowhere: only whether the muxer accepts the tracks as they are matters.
  constexpr int kBufferSize = 4096;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (buffer == nullptr) throw err("audio export failed", "out of memory");
  // A seekable sink that only keeps count of where it is and how long its file would be.
  struct Extent {
    std::int64_t position = 0;
    std::int64_t size = 0;
  } extent;
  AVIOContext* sink = avio_alloc_context(
      buffer, kBufferSize, 1, &extent, nullptr,
      [](void* opaque, std::uint8_t*, int n) {
        auto* e = static_cast<Extent*>(opaque);
        e->position += n;
        e->size = std::max(e->size, e->position);
        return n;
      },
      [](void* opaque, std::int64_t offset, int whence) -> std::int64_t {
        auto* e = static_cast<Extent*>(opaque);
        switch (whence & ~AVSEEK_FORCE) {
          case AVSEEK_SIZE: return e->size;
          case SEEK_SET: e->position = offset; break;
          case SEEK_CUR: e->position += offset; break;
          case SEEK_END: e->position = e->size + offset; break;
          default: return AVERROR(EINVAL);
        }
        return e->position;
      });
  if (sink == nullptr) {
    av_free(buffer);
    throw err("audio export failed", "out of memory");
  }
  raw->pb = sink;
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  rc = avformat_write_header(raw, nullptr);
  raw->pb = nullptr;
  av_freep(&sink->buffer);
  avio_context_free(&sink);
  if (rc < 0) throw err("audio export failed", av_err("cannot write movie", rc).what());
}

void attach_audio(const fs::path& audio_source, const fs::path& video_source, const fs::path& output,
                  Time start, Time duration, std::function<bool()> cancel, bool exact,
                  std::optional<double> seconds) {
  detail::attach_audio(audio_source, video_source, output, start, duration, cancel, exact, seconds,
                       detail::ExportWatch{});
}

void attach_audio(const fs::path& audio_source, const fs::path& video_source, const fs::path& output,
                  Time start, Time duration, std::function<bool()> cancel, bool exact) {
  attach_audio(audio_source, video_source, output, start, duration, std::move(cancel), exact,
               std::nullopt);
}

}  // namespace omb
