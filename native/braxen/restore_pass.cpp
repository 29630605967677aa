// The restore pass: checkpoints opened, Wan restoring a keyframe latent at both ends of every group of
// up to 16 frames, Flash decoding each frame of the group between them, frames converted and written
// with their exact source times (or handed to a tile sink), then the audio carried over or the
// temporary movie moved into place. One call owns every object it creates; it runs on the caller's
// thread only.
#include "native/braxen/restore_pass.h"

#include "native/apple/audio_attach.h"
#include "native/apple/video_writer.h"
#include "native/braxen/file_safety.h"
#include "native/braxen/flash/flash.h"
#include "native/braxen/hybrid/hybrid.h"
#include "native/braxen/frame_geometry.h"
#include "native/braxen/spatial.h"
#include "native/braxen/wan/wan.h"
#include "native/braxen/layers/weights.h"
#include "native/platform/mps.h"
#include "native/common/prefetch_denial.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/GradMode.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace bx::detail {
namespace {

namespace fs = std::filesystem;
namespace mps = omb::platform::mps;

// Neighbouring groups share one frame: 40 frames run as 0 to 15, 15 to 30 and 30 to 39, so a later
// full group adds 15 new ones.
constexpr std::size_t kGroupFrames = 16;
// Frames decoded together with the hybrid: one per surface slot of its Flash FFNs.
constexpr std::size_t kHybridGroupFrames = 4;
constexpr std::int64_t kNoiseChannels = 48;
// Every pass restarts its generator from this seed, so a rerun and each tile pass draw the same
// sequence.
constexpr std::uint64_t kNoiseSeed = 42;

struct Checkpoints {
  const char* wan;
  BraxCheckpoint wan_kind;
  const char* flash;
  BraxCheckpoint flash_kind;
};

// With neither flag set the generic pair is used, which runs at scale 4 like x4. With both set x2
// would win here; RestorePass rejects that combination before calling.
Checkpoints checkpoints_for(const BraxOptions& options) {
  if (options.x2) {
    return {"diffusion_models/braxen_x2_lightx2v_int8_convrot.safetensors", BraxCheckpoint::WanX2,
            "vae/braxen_flash_vae_x2_fp32.safetensors", BraxCheckpoint::FlashX2};
  }
  if (options.x4) {
    return {"diffusion_models/braxen_x4_int8_convrot.safetensors", BraxCheckpoint::WanX4,
            "vae/braxen_flash_vae_x4_fp32.safetensors", BraxCheckpoint::FlashX4};
  }
  return {"wan.safetensors", BraxCheckpoint::Generic, "flash.safetensors", BraxCheckpoint::Generic};
}

std::mutex g_dims_mutex;
WanDims g_wan_dims;  // guarded by g_dims_mutex

HybridShapes g_hybrid_rows;  // guarded by g_dims_mutex (its Wan widths unused)

WanDims wan_dims() {
  const std::lock_guard<std::mutex> lock(g_dims_mutex);
  return g_wan_dims;
}

// The hybrid's sets for the pass's Wan widths.
HybridShapes hybrid_shapes() {
  const std::lock_guard<std::mutex> lock(g_dims_mutex);
  HybridShapes shapes = g_hybrid_rows;
  shapes.wan = g_wan_dims;
  return shapes;
}

void check_cancel(const std::function<bool()>& cancel) {
  if (cancel()) throw std::runtime_error("cancelled");
}

// At the end of the pass, normal or not: the device's queued work finishes and the allocator's cache
// is released. Its own failures are swallowed: the pass's outcome stands.
struct CacheCleanup {
  CacheCleanup() = default;
  CacheCleanup(const CacheCleanup&) = delete;
  CacheCleanup& operator=(const CacheCleanup&) = delete;
  ~CacheCleanup() {
    try {
      mps::synchronize();
      mps::empty_cache();
    } catch (...) {
    }
  }
};

}  // namespace

void set_wan_dims_for_testing(const WanDims& dims) {
  const std::lock_guard<std::mutex> lock(g_dims_mutex);
  g_wan_dims = dims;
}

void set_hybrid_rows_for_testing(std::int32_t wan_tokens, std::int32_t flash_tokens) {
  const std::lock_guard<std::mutex> lock(g_dims_mutex);
  g_hybrid_rows.wan_tokens = wan_tokens;
  g_hybrid_rows.flash_tokens = flash_tokens;
}

void stop_at_clip_end(omb::VideoReader& reader, const omb::exact_time::Clock& clock, double duration_s) {
  if (const std::optional<omb::Time> end = clock.end_of(duration_s)) reader.stop_before(*end);
}

void RestorePass(const fs::path& input, const fs::path& output, const fs::path& model_dir,
                 double duration_s, double expected_s, const std::function<bool()>& cancel,
                 const std::function<void(double)>& progress, BraxOptions options,
                 const omb::exact_time::Clock& clock, const spatial::Plan* plan, const spatial::Tile* tile,
                 const std::function<void(const omb::MediaFrame&)>& sink,
                 std::unique_ptr<omb::VideoReader> reader, std::optional<omb::MediaFrame> first) {
  const bool tiled = plan != nullptr && tile != nullptr;
  const fs::path temporary = temporary_movie_path(output);
  if (exists_no_follow(output) || exists_no_follow(temporary)) {
    throw std::runtime_error("输出或临时文件已经存在");
  }
  // What this pass creates, and only that, goes again when it fails.
  CreatedFiles created;
  std::optional<FileIdentity> temporary_identity;
  try {
    check_cancel(cancel);
    if (!mps::is_available()) throw std::runtime_error("Braxen 需要 MPS GPU。");
    // Declared ahead of the weights, models and writer, so it is destroyed after them and the
    // cache it empties includes the memory they gave back.
    const CacheCleanup cache_cleanup;
    const c10::AutoGradMode no_grad(false);

    const int scale = options.x2 ? 2 : 4;
    // One noise cell covers 16 output pixels a side, which is 8 input pixels at scale 2 and 4 at
    // scale 4.
    const int noise_factor = 16 / scale;

    if (!reader) {
      reader = std::make_unique<omb::VideoReader>(input);
      stop_at_clip_end(*reader, clock, duration_s);
    }
    const omb::VideoInfo info = reader->info();

    // FillGroup.
    std::vector<omb::MediaFrame> group;
    group.reserve(kGroupFrames);
    bool done = false;
    // Tops the group up to 16 frames, from empty at the start or from the carried last frame later
    // on. Ending with fewer than 16 is how the main loop learns that the clip is over.
    const auto fill_group = [&](std::vector<omb::MediaFrame>& frames) {
      if (done) return;
      while (frames.size() < kGroupFrames) {
        omb::MediaFrame frame;
        // The caller has already read this frame, so it must come before the reader's next one.
        if (first) {
          frame = std::move(*first);
          first.reset();
        } else if (!reader->next(frame)) {
          return;
        }
        check_cancel(cancel);
        const omb::Time r = clock.relative(frame.pts);
        if (r.value < 0) continue;
        // The clip is half open: at 2 seconds and timescale 600, a frame at 1199 is kept and one
        // at 1200 ends the clip. A duration of zero or less sets no limit.
        if (duration_s > 0 &&
            static_cast<double>(r.value) / static_cast<double>(r.timescale) >= duration_s) {
          done = true;
          return;
        }
        if (tiled) frame = spatial::TileInput(frame, *plan, *tile);
        // Geometry is computed once from the first frame, so a size change can't be followed. The
        // carried frame at the front of a later group extends the comparison across groups.
        if (!frames.empty() &&
            (frame.width != frames.front().width || frame.height != frames.front().height)) {
          throw std::runtime_error("视频画面尺寸在修复期间发生变化。");
        }
        frames.push_back(std::move(frame));
      }
    };

    // Filling the first group before opening the checkpoints lets an empty clip fail early, and
    // its first frame supplies the size for the geometry.
    fill_group(group);
    if (group.empty()) throw std::runtime_error("视频片段中没有可修复的画面。");
    const Geometry geometry =
        tiled ? spatial::TileGeometry(*tile, scale)
              : WholeFrameGeometry(group.front().width, group.front().height, reader->presentation(), scale);
    if (options.x2 && options.x4) throw std::invalid_argument("Choose one Braxen scale");

    const Checkpoints files = checkpoints_for(options);
    const c10::Device device = mps::device();
    Weights wan_weights((model_dir / files.wan).string(), device, at::kBFloat16, false, files.wan_kind,
                        options.wan_tensorops);
    Weights flash_weights((model_dir / files.flash).string(), device, at::kBFloat16, false,
                          files.flash_kind, true);
    std::fprintf(stderr, "Braxen Wan SSD streaming enabled=%d\n", options.wan_streaming ? 1 : 0);
    if (options.wan_streaming) {
      wan_weights.enable_wan_streaming(cancel, [](std::uint64_t bytes) {
        return omb::streaming::prefetch_denial(bytes) == nullptr;
      });
    }
    // The Core ML hybrid serves only the generic checkpoints; it may decline the pass (null).
    std::unique_ptr<Hybrid> hybrid;
    if (!is_wan_checkpoint(files.wan_kind)) {
      hybrid = Hybrid::open(model_dir, wan_weights, flash_weights, geometry.pad_h, geometry.pad_w, hybrid_shapes(),
                            cancel);
    }

    check_cancel(cancel);
    // Both models get a plain pointer to the hybrid, null when there is none; it is declared
    // before them and so outlives them.
    Wan wan(wan_weights, hybrid.get(), wan_dims());
    Flash flash(flash_weights, hybrid.get(), scale, options.flash_tensorops);
    // One CPU generator serves all keyframes in order, so an extra or skipped prepare_keyframe
    // call would change the noise of every later keyframe.
    at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(kNoiseSeed);
    wan.tap = [&cancel](const std::string&, const at::Tensor&) { check_cancel(cancel); };
    // A Flash frame or keyframe condition of a large tile takes seconds: cancellation is checked
    // between its blocks too.
    flash.between_blocks = [&cancel] { check_cancel(cancel); };

    std::unique_ptr<omb::VideoWriter> writer;
    if (!tiled) {
      writer = std::make_unique<omb::VideoWriter>(temporary, geometry.out_w, geometry.out_h,
                                                  info.frame_rate, clock.timescale,
                                                  geometry.pixel_aspect);
      // The writer created the movie exclusively: whatever is there now is this pass's.
      temporary_identity = identity_of(temporary);
      if (temporary_identity) created.adopt(temporary, *temporary_identity);
    }

    // End of the latest emitted frame on the clip's clock; attach_audio receives it after the last
    // one.
    omb::Time end{0, clock.timescale};

    const auto prepare_keyframe = [&](const omb::MediaFrame& frame) {
      check_cancel(cancel);
      wan_weights.verify_wan_source();
      const at::Tensor x = Prepare(frame, geometry);
      // x2 conditions Wan at the padded input size; otherwise the input is first enlarged four
      // times, so 544 by 960 becomes 2176 by 3840.
      const at::Tensor condition =
          options.x2 ? x
                     : at::upsample_bilinear2d(x, {scale * geometry.pad_h, scale * geometry.pad_w},
                                               /*align_corners=*/false);
      at::Tensor noise;
      if (tiled) {
        // The noise is drawn for the whole plane and then cut to the tile. Each tile pass starts
        // from the same seed, so tiles that overlap get equal noise at equal positions; drawing
        // only the tile's size would break that. At scale 4, a tile spanning 256 to 768 takes
        // noise cells from 64 up to, but not including, 192.
        const std::int64_t hn = tile->y.extent / noise_factor;
        const std::int64_t wn = tile->x.extent / noise_factor;
        noise = at::randn({1, kNoiseChannels, 1, hn, wn}, generator, at::kFloat)
                    .slice(3, tile->y.start / noise_factor, tile->y.end / noise_factor)
                    .slice(4, tile->x.start / noise_factor, tile->x.end / noise_factor)
                    .contiguous();
      } else {
        noise = at::randn({1, kNoiseChannels, 1, geometry.pad_h / noise_factor,
                           geometry.pad_w / noise_factor},
                          generator, at::kFloat);
      }
      const at::Tensor latent = wan.step(condition, mps::upload(noise));
      return flash.prepare(latent);
    };

    const auto emit_frame = [&](const at::Tensor& y, const omb::MediaFrame& source) {
      omb::MediaFrame frame;
      frame.rgb = OutputPixels(y, geometry, scale);
      const omb::Time rel = clock.relative(source.pts);
      const omb::Time dur = clock.duration(source.duration);
      std::int64_t end_value = 0;
      // A sum past 64 bits goes to unsupported() instead of wrapping into a wrong end time.
      if (__builtin_add_overflow(rel.value, dur.value, &end_value)) omb::exact_time::unsupported();
      end = {end_value, clock.timescale};
      frame.width = geometry.out_w;
      frame.height = geometry.out_h;
      frame.index = source.index;
      frame.pts = rel;
      frame.duration = dur;
      if (tiled) {
        sink(frame);
      } else {
        writer->write(frame);
      }
      // Frames fill the range up to 0.95, leaving the rest for finishing; 5 of 10 expected seconds
      // reports 0.475. An expected length that is not positive or not finite reports nothing per
      // frame.
      if (expected_s > 0 && std::isfinite(expected_s)) {
        const double e = static_cast<double>(end.value) / static_cast<double>(end.timescale);
        progress(std::min(std::max(e * 0.95 / expected_s, 0.0), 0.95));
      }
      // Waiting for the queued work first lets the buffers it was using be released with the cache
      // after each frame.
      mps::synchronize();
      mps::empty_cache();
    };

    std::shared_ptr<FlashCondition> start = prepare_keyframe(group.front());
    bool later = false;
    for (;;) {
      if (group.empty()) break;
      check_cancel(cancel);
      const std::size_t n = group.size();
      // Only the carried frame is left, and the previous group emitted it. This happens with 31
      // frames, after groups 0 to 15 and 15 to 30.
      if (later && n == 1) break;
      // A single frame can reach this only in the first group; its condition then serves as both
      // ends, and begin() is told the group is two frames long.
      std::shared_ptr<FlashCondition> end_condition = n == 1 ? start : prepare_keyframe(group[n - 1]);
      FlashState state = flash.begin(start, end_condition, static_cast<int>(std::max<std::size_t>(n, 2)),
                                     geometry.pad_h, geometry.pad_w);
      if (!hybrid) {
        for (std::size_t k = 0; k < n; ++k) {
          check_cancel(cancel);
          const at::Tensor y = flash.decode(Prepare(group[k], geometry), state);
          // The shared frame is decoded again so that the group's decodes run from its first
          // frame, but the previous group has already emitted it.
          if (k == 0 && later) continue;
          emit_frame(y, group[k]);
        }
      } else {
        // Four frames at a time, so that each frame's FFN on the Neural Engine overlaps the next
        // frames' attention.
        for (std::size_t k = 0; k < n;) {
          check_cancel(cancel);
          const std::size_t m = std::min<std::size_t>(n - k, kHybridGroupFrames);
          std::vector<at::Tensor> lr;
          for (std::size_t j = 0; j < m; ++j) lr.push_back(Prepare(group[k + j], geometry));
          const std::vector<at::Tensor> ys = flash.decode_group(lr, state);
          for (std::size_t j = 0; j < m; ++j) {
            check_cancel(cancel);
            if (k + j == 0 && later) continue;
            emit_frame(ys[j], group[k + j]);
          }
          k += m;
        }
      }
      if (n < kGroupFrames) break;
      // The end condition becomes the next start, so each shared keyframe goes through Wan once
      // and draws noise once.
      start = std::move(end_condition);
      omb::MediaFrame last = std::move(group.back());
      group.clear();
      group.push_back(std::move(last));
      later = true;
      fill_group(group);
    }

    check_cancel(cancel);
    if (writer) {
      // The movie is finished and the writer gone before the file is used for the audio attachment
      // or renamed.
      writer->finish();
      writer.reset();
    }
    check_cancel(cancel);
    wan_weights.verify_wan_source();

    if (tiled) {
      progress(1.0);
      return;
    }
    progress(0.97);
    if (info.has_audio) {
      omb::attach_audio(input, temporary, output, omb::Time{clock.start, clock.timescale}, end, cancel,
                        /*exact=*/true, duration_s);
      created.adopt(output);  // created exclusively by the attachment
      created.remove_own(temporary);
    } else {
      // The renamed file keeps its identity, so the one recorded for the temporary movie now
      // identifies the output; the old path is forgotten since nothing of this pass is left there.
      rename_no_replace(temporary, output);
      created.forget(temporary);
      if (temporary_identity) created.adopt(output, *temporary_identity);
    }
    // Cancelling here still throws, and the adopted output is removed with the rest.
    check_cancel(cancel);
    progress(1.0);
  } catch (...) {
    // The try block's objects, the writer among them, are already destroyed when this runs.
    created.remove_all();
    throw;
  }
}

}  // namespace bx::detail
