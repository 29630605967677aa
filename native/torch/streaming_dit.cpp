// The streamed DiT: verified streaming load, stage cut, weights index, and the per-call run.
#include "native/torch/streaming_dit.h"

#include "native/platform/mps.h"
#include "native/torch/dit_segments.h"
#include "native/torch/dit_weights.h"
#include "native/torch/graph.h"
#include "native/torch/staged_dit.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace omb::torch_backend {

StreamingDiT::StreamingDiT(const std::filesystem::path& graph, const std::filesystem::path& weights,
                           std::uint64_t budget, bool prefetch) {
  nlohmann::json record;
  bool offloadable = false;
  torch::jit::Module module = load_verified(graph, offloadable, weights, /*streaming=*/true, &record);
  module.eval();
  module.to(platform::mps::device(), /*non_blocking=*/false);
  auto segments = std::make_shared<const streaming::Segments>(module);
  auto index = std::make_shared<const streaming::Weights>(module, record, weights, budget);

  // One read-ahead thread for every call of this DiT.
  auto read_ahead = std::make_shared<streaming::ReadAheadThread>();
  run = [module = std::move(module), segments = std::move(segments), index = std::move(index),
         read_ahead = std::move(read_ahead), prefetch](const at::Tensor& latent, const at::Tensor& noise,
                                                      const Cancel& cancel,
                                                      const Diagnostics& diagnostics) -> at::Tensor {
    c10::AutoGradMode no_grad(false);
    streaming::Prefetch state;
    state.enabled = prefetch;
    // However the call ends, a read-ahead still in flight finishes first; its result or error is
    // dropped.
    struct AwaitPending {
      streaming::Prefetch& state;
      ~AwaitPending() {
        if (state.pending.valid()) state.pending.wait();
        state.pending = {};
      }
    } await_pending{state};
    streaming::StageContext context{diagnostics, index, state, cancel, read_ahead.get()};
    return segments->run(module, latent, noise, context);
  };
}

}  // namespace omb::torch_backend
