// omb::torch_backend::Pipeline: the restoration engine of one session, bound to one graph package and
// optionally one external weights directory. It owns the graphs it has loaded, the session's cancel
// flag, the observer and diagnostics sinks, the session's mode and its noise tile.
//
// A pipeline is used by one thread at a time (the session interface calls it under the session's
// mutex); only the cancel flag may be set from any thread.
#pragma once

#include "native/common/export.h"

#include <ATen/ATen.h>
#include <ATen/core/ivalue.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace omb::torch_backend {

class AneFfn;
class AneGpu;
class Graph;
class StreamingDiT;

// The result of every restore path.
struct OMB_EXPORT BatchResult {
  at::Tensor frames;                      // float32 CPU [T, 3, output height, output width], 0..1
  std::map<std::string, double> timings;  // seconds by stage: load, encode, dit, decode, postprocess
};

class OMB_EXPORT Pipeline {
 public:
  using Observer = std::function<void(const std::string& event, const at::Tensor& tensor)>;
  using Diagnostics = std::function<void(const std::string& line)>;

  // Reads and checks the package's manifest; loads no graph. `weights` may be empty.
  Pipeline(const std::filesystem::path& package, const std::filesystem::path& weights);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Mode switches, accepted only on an unused pipeline.
  void enable_streaming(bool prefetch);
  void enable_resident_mps();
  void enable_ane_gpu(const std::filesystem::path& compiled);
  void enable_ane_ffn(const std::filesystem::path& model_dir,
                      const std::filesystem::path& capture_dir);
  std::string ane_report() const;

  std::unique_ptr<Graph> make_graph(const std::string& file, std::shared_ptr<AneFfn> ane);
  // Makes the encode, decode and postprocess graphs for 1 or 5 frames available.
  void load(int frames);

  // Restores one to five frames as one batch (plain sessions only).
  BatchResult restore(at::Tensor frames, std::uint64_t seed, bool postprocess);
  // Restores each frame on its own through the single-frame graphs, in any mode; resident sessions
  // clear the cancel flag when it returns.
  BatchResult restore_independent_frames(at::Tensor frames, std::uint64_t seed, bool postprocess);
  // The stage-major work of restore_independent_frames.
  BatchResult independent(at::Tensor frames, std::uint64_t seed, bool postprocess);
  // The streamed-weights restore of streaming sessions.
  BatchResult restore_streaming(at::Tensor frames, std::uint64_t seed, bool postprocess);

  // Places this session's latent window (padded model size) at (x, y) of a shared noise canvas.
  void set_noise_tile(int x, int y, int canvas_width, int canvas_height);
  // The DiT noise for `latent`: fresh from `seed`, or this session's window of the seeded canvas.
  at::Tensor noise_for(const at::Tensor& latent, std::uint64_t seed);

  // Session plumbing.
  std::atomic<bool>& cancel_flag() { return cancel_; }
  void set_observer(Observer observer) { observer_ = std::move(observer); }
  void set_diagnostics(Diagnostics diagnostics) { diagnostics_ = std::move(diagnostics); }
  bool has_observer() const { return static_cast<bool>(observer_); }
  // Reports an event to the observer, when one is installed.
  void notify(const std::string& event, const at::Tensor& tensor) const {
    if (observer_) observer_(event, tensor);
  }
  bool has_diagnostics() const { return static_cast<bool>(diagnostics_); }

  // State, read by the session interface and tests.
  const std::filesystem::path& package() const { return package_; }
  const std::filesystem::path& weights() const { return weights_; }
  int loaded_frames() const { return loaded_frames_; }
  int output_height() const { return output_height_; }
  int output_width() const { return output_width_; }
  int height() const { return height_; }
  int padded_width() const { return padded_width_; }
  bool resident() const { return resident_; }
  bool streaming() const { return streaming_; }
  bool prefetch() const { return prefetch_; }
  const Graph* encode_graph() const { return encode_.get(); }
  const Graph* dit_graph() const { return dit_.get(); }
  const Graph* decode_graph() const { return decode_.get(); }
  const Graph* postprocess_graph() const { return postprocess_.get(); }

 private:
  // No mode chosen, no graphs loaded and no probe attached yet.
  bool unused() const;
  // Runs one graph stage: cancel test, synchronised timing (added to timings[name]), non-finite
  // check, observer report.
  at::Tensor run_stage(const std::string& name, Graph& graph, std::vector<c10::IValue> inputs,
                       std::map<std::string, double>& timings);
  void throw_if_cancelled() const;

  std::filesystem::path package_;
  std::filesystem::path weights_;
  int loaded_frames_ = 0;
  int output_height_ = 512;
  int output_width_ = 682;
  int height_ = 512;
  int padded_width_ = 688;
  std::unique_ptr<Graph> encode_;
  std::unique_ptr<Graph> dit_;
  std::unique_ptr<Graph> decode_;
  std::unique_ptr<Graph> postprocess_;
  std::atomic<bool> cancel_{false};
  std::shared_ptr<AneFfn> ane_;
  Observer observer_;
  Diagnostics diagnostics_;
  std::unique_ptr<StreamingDiT> streaming_dit_;
  std::unique_ptr<AneGpu> ane_gpu_;
  bool resident_ = false;
  bool streaming_ = false;
  bool prefetch_ = false;
  int tile_x_ = 0;
  int tile_y_ = 0;
  int canvas_width_ = 0;
  int canvas_height_ = 0;
  at::Tensor noise_canvas_;
  std::uint64_t canvas_seed_ = 0;
};

}  // namespace omb::torch_backend
