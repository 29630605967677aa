// Pipeline set-up, mode switches and graph loading.
#include "native/torch/pipeline.h"

#include "native/platform/mps.h"
#include "native/torch/ane_ffn.h"
#include "native/torch/ane_gpu.h"
#include "native/torch/graph.h"
#include "native/torch/package_manifest.h"
#include "native/torch/streaming_dit.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace omb::torch_backend {
namespace fs = std::filesystem;
namespace {

// Sets the MPS allocator's low watermark once per process, keeping a value the host already set.
void set_environment_default() {
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("PYTORCH_MPS_LOW_WATERMARK_RATIO", "0.6", /*overwrite=*/0); });
}

}  // namespace

// Resolving a path to canonical form throws when it does not exist, so a bad directory fails here.
// Empty weights stay empty, which the mode switches test for.
Pipeline::Pipeline(const fs::path& package, const fs::path& weights)
    : package_(fs::canonical(package)), weights_(weights.empty() ? fs::path() : fs::canonical(weights)) {
  std::ifstream in(package_ / "manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(in);

  const ModelGeometry g = session_geometry(manifest);
  output_height_ = g.output_height;
  output_width_ = g.output_width;
  height_ = g.height;
  padded_width_ = g.padded_width;

  // This precedes the first MPS call here because the allocator reads the variable when it
  // initialises.
  set_environment_default();
  if (!platform::mps::is_available()) throw std::runtime_error("MPS unavailable");
}

// Defined here, where the graph and engine classes are complete, as the unique_ptr members need in
// order to delete them.
Pipeline::~Pipeline() = default;

// The hybrid engine needs no test of its own, since enable_ane_gpu sets resident_ along with it.
bool Pipeline::unused() const {
  return !resident_ && loaded_frames_ == 0 && !ane_ && !streaming_;
}

void Pipeline::enable_streaming(bool prefetch) {
  if (!unused() || weights_.empty())
    throw std::runtime_error("streaming requires unused external-weight session");
  streaming_ = true;
  prefetch_ = prefetch;
}

void Pipeline::enable_resident_mps() {
  if (!unused() || weights_.empty())
    throw std::logic_error("Ombrel2 resident MPS requires an unused external-weight session");
  // Validation runs before the flag is set, so a throw leaves the pipeline unused and another mode
  // can still be chosen.
  ane_gpu::validate_graphs(package_, false);
  resident_ = true;
}

void Pipeline::enable_ane_gpu(const fs::path& compiled) {
  if (!unused() || weights_.empty())
    throw std::logic_error("Ombrel2 hybrid requires an unused external-weight session");
  ane_gpu_ = std::make_unique<AneGpu>(package_, compiled);
  resident_ = true;
}

// Unlike the other switches, this one does not need external weights. The probe is later handed to
// the DiT graphs only.
void Pipeline::enable_ane_ffn(const fs::path& model_dir, const fs::path& capture_dir) {
  if (!unused()) throw std::runtime_error("ANE must be enabled once before restoration");
  ane_ = std::make_shared<AneFfn>(model_dir, capture_dir);
}

std::string Pipeline::ane_report() const {
  return ane_ ? ane_->report() : std::string("{\"enabled\":false}");
}

std::unique_ptr<Graph> Pipeline::make_graph(const std::string& file, std::shared_ptr<AneFfn> ane) {
  auto graph = std::make_unique<Graph>(package_ / file, std::move(ane), weights_);
  if (resident_) graph->set_keep_resident(true);
  return graph;
}

void Pipeline::load(int frames) {
  if (frames == loaded_frames_) return;
  // Zeroed before anything is dropped: if making a graph throws, the next call with the same count
  // rebuilds instead of returning early with null graphs.
  loaded_frames_ = 0;
  encode_.reset();
  decode_.reset();
  // The DiT file also depends on the frame count, so the old graph must go; the restore paths make
  // the new one when they first need it.
  dit_.reset();
  platform::mps::synchronize();
  platform::mps::empty_cache();
  const std::string suffix = "-" + std::to_string(frames) + ".pt";
  encode_ = make_graph("encode" + suffix, nullptr);
  decode_ = make_graph("decode" + suffix, nullptr);
  // This file name carries no frame count, so the graph survives a switch between 1 and 5 frames.
  if (!postprocess_) postprocess_ = make_graph("postprocess.pt", nullptr);
  loaded_frames_ = frames;
}

}  // namespace omb::torch_backend
