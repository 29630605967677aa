// The restore paths of the pipeline: batch restore, independent-frame restore and the noise tile.
// Called on the restoring thread under the session's mutex; only the cancel flag is read across
// threads (acquire loads).
#include "native/torch/pipeline.h"

#include "native/platform/mps.h"
#include "native/torch/ane_gpu.h"
#include "native/torch/frame_prep.h"
#include "native/torch/graph.h"
#include "native/torch/streaming_dit.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace omb::torch_backend {
namespace {

namespace mps = platform::mps;
using Clock = std::chrono::steady_clock;

// The weight budget of every streaming session: a stage may hold half of it.
constexpr std::uint64_t kStreamingWeightBudget = 671088640;  // 640 MiB

double seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e9;
}

// Input indices that pad a group of `count` frames to `n`: mirrored about the last frame without
// repeating it while that suffices, otherwise walked back to frame 1 and then the last repeated.
std::vector<std::int64_t> padding_indices(std::int64_t count, std::int64_t n) {
  // With n = 5, three frames give 0 1 2 1 0 and four give 0 1 2 3 2. Two frames cannot be mirrored
  // far enough and give 0 1 1 1 1.
  std::vector<std::int64_t> indices;
  for (std::int64_t i = 0; i < count; ++i) indices.push_back(i);
  // The strict comparison keeps the mirror from running below index 0: it takes n - count steps
  // down from count - 2, which for 3 of 5 ends exactly at 0.
  if (n - count < count) {
    for (std::int64_t i = count - 2; static_cast<std::int64_t>(indices.size()) < n; --i)
      indices.push_back(i);
  } else {
    for (std::int64_t i = count - 1; i >= 1 && static_cast<std::int64_t>(indices.size()) < n; --i)
      indices.push_back(i);
    while (static_cast<std::int64_t>(indices.size()) < n) indices.push_back(count - 1);
  }
  return indices;
}

}  // namespace

void Pipeline::throw_if_cancelled() const {
  if (cancel_.load(std::memory_order_acquire)) throw std::runtime_error("cancelled");
}

at::Tensor Pipeline::run_stage(const std::string& name, Graph& graph,
                               std::vector<c10::IValue> inputs,
                               std::map<std::string, double>& timings) {
  throw_if_cancelled();
  // GPU work is queued asynchronously. Waiting before the clock starts keeps earlier work out of
  // this stage's time, and waiting again after the forward call makes the stage's own work count.
  mps::synchronize();
  const auto start = Clock::now();
  at::Tensor output = graph.forward(std::move(inputs));
  mps::synchronize();
  // Added rather than assigned, because independent restores run the same stage once per frame.
  timings[name] += seconds_since(start);
  // Reading the verdict back waits for the GPU, so it stays outside the timed span. A bad tensor
  // throws before the observer or the next stage can see it.
  if (!at::isfinite(output).all().item<bool>()) throw std::runtime_error("nonfinite " + name);
  notify(name, output);
  return output;
}

BatchResult Pipeline::restore(at::Tensor frames, std::uint64_t seed, bool postprocess) {
  at::NoGradGuard no_grad;
  if (streaming_ || resident_)
    throw std::runtime_error("this backend requires independent-frame restore");
  if (frames.dim() != 4 || frames.size(1) != 3 || frames.size(0) < 1 || frames.size(0) > 5)
    throw std::invalid_argument("expected 1..5 RGB TCHW frames");
  throw_if_cancelled();
  const std::int64_t count = frames.size(0);
  // Graphs exist for 1 or 5 frames, so groups of two to four are padded up to 5 further down.
  const int n = count == 1 ? 1 : 5;
  const std::int64_t h = frames.size(2);
  const std::int64_t w = frames.size(3);
  // Both sides must be positive before the division by the shorter one, and the 32-bit cap keeps
  // the multiplication by 512 within 64 bits.
  if (h < 1 || w < 1 || h > INT32_MAX || w > INT32_MAX)
    throw std::invalid_argument("empty spatial extent");
  const std::int64_t m = std::min(h, w);
  // Scales the shorter side to 512 with integer division: a 1024 x 1364 input gives 512 x 682. The
  // result must equal the package's output size, so a package whose shorter output side is not 512
  // is refused on this path.
  const std::int64_t crop_height = h * 512 / m;
  const std::int64_t crop_width = w * 512 / m;
  if (crop_height != output_height_ || crop_width != output_width_)
    throw std::invalid_argument(
        "this exported package supports 512x688 padded landscape geometry only");
  if (!at::isfinite(frames).all().item<bool>())
    throw std::invalid_argument("nonfinite RGB input");

  BatchResult result;
  auto& timings = result.timings;
  auto start = Clock::now();
  load(n);
  timings["load"] = seconds_since(start);

  if (count < n) {
    const std::vector<std::int64_t> indices = padding_indices(count, n);
    frames = frames.index_select(
        0, at::tensor(indices, at::TensorOptions().dtype(at::kLong)).to(frames.device()));
  }

  // Declared outside the block because postprocessing needs both after the block has released the
  // other intermediates.
  at::Tensor current;
  at::Tensor reference;
  {
    PreparedRgb prepared =
        prepare_python_rgb(frames, output_height_, output_width_, height_, padded_width_);
    notify("preprocess", prepared.vae);
    notify("reference", prepared.reference);
    reference = prepared.reference;

    at::Tensor latent = run_stage("encode", *encode_, {prepared.vae}, timings);
    // The input handle is dropped before the cache is emptied, since the allocator can only give
    // back memory that no tensor holds.
    prepared.vae = at::Tensor();
    encode_->offload();
    mps::empty_cache();

    at::Generator generator = mps::make_generator(seed);
    at::Tensor noise = at::randn(latent.sizes(), generator, latent.options());
    notify("noise", noise);

    start = Clock::now();
    // Made only after the encoder is offloaded. load clears dit_ whenever the frame count changes,
    // so an existing graph always matches n. The time is added to the load figure already
    // recorded.
    if (!dit_) dit_ = make_graph("dit-" + std::to_string(n) + ".pt", ane_);
    timings["load"] += seconds_since(start);

    at::Tensor restored = run_stage("dit", *dit_, {latent, noise}, timings);
    // Both inputs are finished with once the DiT output exists; releasing them here lets the cache
    // release below reclaim them before decoding.
    latent = at::Tensor();
    noise = at::Tensor();
    dit_->offload();
    mps::synchronize();
    mps::empty_cache();

    at::Tensor decoded = run_stage("decode", *decode_, {restored}, timings);
    restored = at::Tensor();
    decode_->offload();
    mps::empty_cache();

    current = image::crop_for_lab(decoded, static_cast<int>(crop_width),
                                  static_cast<int>(crop_height));
  }
  notify("lab_content", current);
  // The clones give the graph tensors of its own, so an in-place operation inside it cannot alter
  // the originals.
  if (postprocess)
    current = run_stage("postprocess", *postprocess_, {current.clone(), reference.clone()},
                        timings);
  // Passes the caller's frame count, not the padded one: 3 for a group that was padded to 5.
  result.frames = image::final_rgb(current, static_cast<int>(count));
  mps::synchronize();
  return result;
}

BatchResult Pipeline::restore_independent_frames(at::Tensor frames, std::uint64_t seed,
                                                 bool postprocess) {
  // Other sessions leave here without the cancel flag being cleared; only the resident path below
  // resets it.
  if (!resident_) return independent(std::move(frames), seed, postprocess);

  // Resident sessions: graph loading, binding and the hybrid operators on this thread observe the
  // session's cancel flag, and the flag is cleared when the call ends, however it ends.
  // Unwinding closes the hybrid scope first, then clears the flag, then restores the thread's pointer.
  streaming::CancelFlagScope cancel_scope(&cancel_);
  struct ClearCancel {
    std::atomic<bool>& flag;
    ~ClearCancel() { flag.store(false, std::memory_order_release); }
  } clear_cancel{cancel_};
  std::optional<AneGpu::RestoreScope> hybrid_scope;
  if (ane_gpu_) hybrid_scope.emplace(*ane_gpu_, cancel_);
  // A cancel that arrived before the call stops it before any graph is loaded.
  throw_if_cancelled();
  BatchResult result = independent(std::move(frames), seed, postprocess);
  // A cancel that arrives during the last stage discards the finished result and is reported as a
  // cancel.
  throw_if_cancelled();
  return result;
}

BatchResult Pipeline::independent(at::Tensor frames, std::uint64_t seed, bool postprocess) {
  at::NoGradGuard no_grad;
  if (frames.dim() != 4 || frames.size(1) != 3 || frames.size(0) < 1 || frames.size(0) > 5 ||
      !at::isfinite(frames).all().item<bool>())
    throw std::invalid_argument("expected 1..5 finite independent RGB frames");
  // Streaming branches off only after the shared shape and finiteness checks, which
  // restore_streaming does not repeat.
  if (streaming_) return restore_streaming(std::move(frames), seed, postprocess);

  const std::int64_t count = frames.size(0);
  BatchResult result;
  auto& timings = result.timings;
  auto start = Clock::now();
  load(1);
  timings["load"] = seconds_since(start);

  // Work goes stage by stage: every frame is encoded, then every latent goes through the DiT, then
  // every result is decoded. Each graph is thus offloaded once per call, and results wait in CPU
  // memory between stages so GPU use does not grow with the frame count.
  std::vector<at::Tensor> references;
  std::vector<at::Tensor> latents;
  for (std::int64_t i = 0; i < count; ++i) {
    PreparedRgb prepared = prepare_python_rgb(frames.slice(0, i, i + 1), output_height_,
                                              output_width_, height_, padded_width_);
    references.push_back(prepared.reference.to(at::kCPU));
    latents.push_back(run_stage("encode", *encode_, {prepared.vae}, timings).to(at::kCPU));
  }
  encode_->offload();

  start = Clock::now();
  if (!dit_) dit_ = make_graph("dit-1.pt", ane_);
  timings["load"] += seconds_since(start);

  std::vector<at::Tensor> restored;
  for (const at::Tensor& parked : latents) {
    const at::Tensor latent = mps::upload(parked);
    // Each frame gets the same noise, because the generator is made afresh from the seed on every
    // call, or the same canvas window is cut again.
    const at::Tensor noise = noise_for(latent, seed);
    restored.push_back(run_stage("dit", *dit_, {latent, noise}, timings).to(at::kCPU));
  }
  dit_->offload();
  latents.clear();

  std::vector<at::Tensor> outputs;
  for (std::int64_t i = 0; i < count; ++i) {
    const at::Tensor decoded =
        run_stage("decode", *decode_, {mps::upload(restored[static_cast<std::size_t>(i)])}, timings);
    at::Tensor current = image::crop_for_lab(decoded, output_width_, output_height_);
    if (postprocess)
      current = run_stage("postprocess", *postprocess_,
                          {current.clone(), mps::upload(references[static_cast<std::size_t>(i)])},
                          timings);
    outputs.push_back(image::final_rgb(current, 1));
    // Reported as each frame finishes, in input order, so an observer receives frames before the
    // whole call returns.
    notify("frame", outputs.back());
  }
  decode_->offload();
  result.frames = at::cat(outputs, 0);
  mps::synchronize();
  mps::empty_cache();
  return result;
}

BatchResult Pipeline::restore_streaming(at::Tensor frames, std::uint64_t seed, bool postprocess) {
  // Each side is limited separately, so 1920 x 1920 is accepted and 1921 x 100 is not.
  if (frames.size(3) > 1920 || frames.size(2) > 1920)
    throw std::runtime_error("unsupported streaming source geometry");
  // Handed to the streamed DiT so that it can test for a cancel during its run; the VAE stages use
  // the thread's pointer instead.
  const auto cancelled = [this] { return cancel_.load(std::memory_order_acquire); };
  const auto diagnose = [this](const std::string& line) {
    if (diagnostics_) diagnostics_(line);
  };

  BatchResult result;
  auto& timings = result.timings;
  // One stage: cancel test, begin line, the work timed up to the synchronised cache release
  // (encode and decode with the thread's cancel pointer on the session's flag), non-finite check,
  // event, complete line.
  const auto stage = [&](const std::string& name, bool vae, const auto& work) {
    throw_if_cancelled();
    diagnose(name + "_begin");
    const auto start = Clock::now();
    // Declared outside the inner block so that the cancel scope ends before the synchronise and
    // the checks that follow.
    at::Tensor output;
    {
      std::optional<streaming::CancelFlagScope> scope;
      if (vae) scope.emplace(&cancel_);
      output = work();
    }
    mps::synchronize();
    mps::empty_cache();
    timings[name] += seconds_since(start);
    if (!at::isfinite(output).all().item<bool>()) throw std::runtime_error("nonfinite " + name);
    notify(name, output);
    diagnose(name + "_complete");
    return output;
  };
  // A fresh barrier-instrumented VAE graph, run once and dropped.
  const auto vae_stage = [&](const std::string& name, const std::string& file, at::Tensor input) {
    // The graph is local to this lambda, so it is destroyed before the stage empties the cache,
    // which can then release the graph's memory too.
    return stage(name, true, [&] {
      Graph graph(package_ / file, nullptr, weights_);
      graph.add_vae_barriers();
      return graph.forward({std::move(input)});
    });
  };

  std::vector<at::Tensor> outputs;
  // Unlike the stage-by-stage path, each frame passes through every stage before the next one
  // starts, so little more than the finished outputs is carried between frames.
  for (std::int64_t i = 0; i < frames.size(0); ++i) {
    throw_if_cancelled();
    at::Tensor current;
    {
      PreparedRgb prepared = prepare_python_rgb(frames.slice(0, i, i + 1), output_height_,
                                                output_width_, height_, padded_width_);
      at::Tensor reference = std::move(prepared.reference);
      at::Tensor latent = vae_stage("encode", "encode-1.pt", std::move(prepared.vae));
      const at::Tensor noise = noise_for(latent, seed);
      at::Tensor restored = stage("dit", false, [&] {
        // Built on the first DiT stage and kept for later frames and calls. Its construction
        // counts as DiT time, since this path records no separate load time.
        if (!streaming_dit_)
          streaming_dit_ = std::make_unique<StreamingDiT>(package_ / "dit-1.pt", weights_,
                                                          kStreamingWeightBudget, prefetch_);
        return streaming_dit_->run(latent, noise, cancelled, diagnostics_);
      });
      latent = at::Tensor();
      const at::Tensor decoded = vae_stage("decode", "decode-1.pt", std::move(restored));
      current = image::crop_for_lab(decoded, output_width_, output_height_);
      if (postprocess) {
        current = stage("postprocess", false, [&] {
          // This path does not call load, so the graph is made here on first use and then kept.
          if (!postprocess_) postprocess_ = make_graph("postprocess.pt", nullptr);
          return postprocess_->forward({current.clone(), reference.clone()});
        });
      }
    }
    // The last test before the frame is published, so a cancel seen here means no frame event for
    // it.
    throw_if_cancelled();
    outputs.push_back(image::final_rgb(current, 1));
    notify("frame", outputs.back());
    mps::synchronize();
    mps::empty_cache();
  }
  result.frames = at::cat(outputs, 0);
  return result;
}

void Pipeline::set_noise_tile(int x, int y, int canvas_width, int canvas_height) {
  // The window must lie wholly inside the canvas: with a padded width of 688 and a canvas of 1376,
  // x may run from 0 to 688 in steps of 16. Comparing x with the difference avoids the overflow
  // that x + width could cause. A refused call changes nothing.
  const bool valid = x >= 0 && y >= 0 && padded_width_ <= canvas_width && canvas_width <= 4112 &&
                     height_ <= canvas_height && canvas_height <= 4112 &&
                     x <= canvas_width - padded_width_ && y <= canvas_height - height_ &&
                     x % 16 == 0 && y % 16 == 0 && canvas_width % 16 == 0 &&
                     canvas_height % 16 == 0;
  if (!valid) throw std::invalid_argument("invalid spatial noise coordinates");
  // Only a new canvas size drops the cached noise. Moving the window keeps it, so tiles with the
  // same seed are cut from the same canvas.
  if (canvas_width != canvas_width_ || canvas_height != canvas_height_) noise_canvas_ = at::Tensor();
  tile_x_ = x;
  tile_y_ = y;
  canvas_width_ = canvas_width;
  canvas_height_ = canvas_height;
}

at::Tensor Pipeline::noise_for(const at::Tensor& latent, std::uint64_t seed) {
  at::Generator generator = mps::make_generator(seed);
  // A zero width means no tile was ever set; set_noise_tile cannot store zero, since the canvas
  // must be at least as wide as the model.
  if (canvas_width_ == 0) return at::randn(latent.sizes(), generator, latent.options());

  const std::int64_t gw = latent.dim() >= 2 ? latent.size(-1) : 0;
  const std::int64_t gh = latent.dim() >= 2 ? latent.size(-2) : 0;
  if (gw < 1 || gh < 1 || padded_width_ % gw != 0 || height_ % gh != 0)
    throw std::runtime_error("unsupported latent tile grid");
  // Pixels per latent cell: a padded width of 688 with 86 latent columns gives 8. Tile positions
  // and canvas sizes must divide evenly by this, or the window would begin partway through a cell.
  const std::int64_t fx = padded_width_ / gw;
  const std::int64_t fy = height_ / gh;
  if (tile_x_ % fx != 0 || canvas_width_ % fx != 0 || tile_y_ % fy != 0 || canvas_height_ % fy != 0)
    throw std::runtime_error("unaligned latent tile");
  if (!noise_canvas_.defined() || canvas_seed_ != seed) {
    // Batch and channel sizes come from the latent and only the last two are replaced: a 1376
    // pixel wide canvas at 8 pixels per cell has 172 columns.
    std::vector<std::int64_t> shape(latent.sizes().begin(), latent.sizes().end());
    shape[shape.size() - 2] = canvas_height_ / fy;
    shape[shape.size() - 1] = canvas_width_ / fx;
    noise_canvas_ = at::randn(shape, generator, latent.options());
    canvas_seed_ = seed;
  }
  // Positions are turned into cells, so x = 688 starts at column 86. Tiles that overlap on the
  // canvas receive identical noise where they overlap. narrow only makes a view; contiguous packs
  // a partial window into memory of its own.
  return noise_canvas_.narrow(-2, tile_y_ / fy, gh).narrow(-1, tile_x_ / fx, gw).contiguous();
}

}  // namespace omb::torch_backend
