// omb::streaming::Segments: the streamed DiT graph cut into its 34 stage programs. The wrapper module
// and its dit_model submodule are inlined into one flat forward graph, which must be a straight line
// of nodes holding the 32 block calls in order; it is cut at the block calls and each piece is
// compiled into its own interpreter program. Built once per streaming session on the restoring
// thread and never changed afterwards; run (staged_dit.cpp) on the restoring thread only.
#pragma once

#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/runtime/interpreter.h>
#include <torch/script.h>

#include <memory>
#include <string>
#include <vector>

namespace omb::streaming {

struct StageContext;

// One stage of the flattened graph.
struct Segment {
  torch::jit::Code code;                    // "dit_stage_<i>", bailout depth 0
  std::vector<torch::jit::Value*> inputs;   // values of the flat graph the stage reads, in input order
  std::vector<torch::jit::Value*> outputs;  // values it produces that a later stage or the return reads
  std::vector<torch::jit::Value*> released;  // inputs whose last reader is this stage
};

class Segments {
 public:
  static constexpr int kStages = 34;
  static constexpr int kBlocks = 32;

  // Builds the flat graph and the stages from the loaded module; the module is not changed.
  explicit Segments(const torch::jit::Module& module);

  // Runs the 34 stages in order on the module, the latent and the noise, installing each stage's
  // weights around it (staged_dit.cpp). Returns the graph's result.
  at::Tensor run(const torch::jit::Module& module, const at::Tensor& latent, const at::Tensor& noise,
                 StageContext& context) const;

  std::shared_ptr<torch::jit::Graph> graph;  // the flattened forward graph; never run itself
  std::vector<Segment> segments;             // exactly 34 after construction; index = stage
};

// The single method call of the graph's top block ("missing DiT wrapper call" without one,
// "unexpected DiT wrapper topology" for a second call or one that is not "forward").
torch::jit::Node* sole_method_call(const std::shared_ptr<torch::jit::Graph>& graph);

// Inlines `callee` in place of `call` (receiver first, then the arguments).
void substitute(torch::jit::Node* call, const std::shared_ptr<torch::jit::Graph>& callee);

// The dotted attribute path by which `receiver` is read from `self` ("" for self itself).
std::string attr_path(torch::jit::Value* receiver, torch::jit::Value* self);

}  // namespace omb::streaming
