// Flattening and cutting of the streamed DiT graph. All graph work happens once per session.
#include "native/torch/dit_segments.h"

#include <torch/csrc/jit/ir/ir_views.h>
#include <torch/csrc/jit/passes/inliner.h>

#include <stdexcept>
#include <unordered_map>

namespace omb::streaming {
namespace {

namespace jit = torch::jit;

// The trailing dot belongs to the match: once the prefix is found, the whole receiver path must
// equal this text plus the block number, such as "model.dit_model.blocks.7". A call on something
// deeper inside a block therefore fails instead of passing for a block call.
const std::string kBlockPrefix = "model.dit_model.blocks.";

// The graph of `module`'s method `name`, copied.
std::shared_ptr<jit::Graph> method_graph_copy(const jit::Module& module, const std::string& name) {
  // Substitution edits a graph in place, so it works on a copy and the module's own method keeps
  // its wrapper call.
  return module.get_method(name).graph()->copy();
}

// The receiver of the wrapper calls must be the submodule the graph is inlined from: `model` read
// from self in the top graph, `dit_model` read from self in the model's graph.
void check_wrapper_receiver(jit::Node* call, const std::string& expected) {
  jit::Value* self = call->owningGraph()->inputs().at(0);
  if (attr_path(call->inputs().at(0), self) != expected)
    throw std::runtime_error("unexpected DiT wrapper topology");
}

}  // namespace

jit::Node* sole_method_call(const std::shared_ptr<jit::Graph>& graph) {
  jit::Node* found = nullptr;
  // Only the top block is walked. A call nested in control flow is not found here, but the
  // constructor later refuses any node that has blocks.
  for (jit::Node* node : graph->block()->nodes()) {
    if (node->kind() != c10::prim::CallMethod) continue;
    if (found != nullptr || node->s(c10::attr::name) != "forward")
      throw std::runtime_error("unexpected DiT wrapper topology");
    found = node;
  }
  if (found == nullptr) throw std::runtime_error("missing DiT wrapper call");
  return found;
}

void substitute(jit::Node* call, const std::shared_ptr<jit::Graph>& callee) {
  jit::Graph& graph = *call->owningGraph();
  // New nodes go directly before the call, so they follow the values they read and precede the
  // readers of the call's result.
  jit::WithInsertPoint guard(call);
  const std::vector<jit::Value*> produced =
      jit::insertGraph(graph, *callee, call->inputs());
  if (produced.size() != 1 || call->outputs().size() != 1)
    throw std::runtime_error("unexpected DiT wrapper return");
  // Readers must be moved to the inlined result first, because a node may only be destroyed once
  // nothing uses its outputs.
  call->output()->replaceAllUsesWith(produced[0]);
  call->destroy();
}

// Recurses from the last attribute read back to self and joins the names on the way out: reading
// "model", then "dit_model", gives "model.dit_model". Any producer other than an attribute read is
// an error, so a path is never partial.
std::string attr_path(jit::Value* receiver, jit::Value* self) {
  if (receiver == self) return "";
  jit::Node* node = receiver->node();
  if (node->kind() != c10::prim::GetAttr) throw std::runtime_error("unexpected DiT receiver");
  const std::string prefix = attr_path(node->input(0), self);
  return prefix.empty() ? node->s(c10::attr::name) : prefix + "." + node->s(c10::attr::name);
}

Segments::Segments(const jit::Module& module) {
  const jit::Module model = module.attr("model").toModule();
  const jit::Module dit_model = model.attr("dit_model").toModule();

  // The inner wrapper is flattened first, while its forward still holds a single call; afterwards
  // it contains the block calls and the sole-call check would fail. Inlining the result into the
  // top graph makes every block path start at the top module's self.
  std::shared_ptr<jit::Graph> inner = method_graph_copy(model, "forward");
  jit::Node* inner_call = sole_method_call(inner);
  check_wrapper_receiver(inner_call, "dit_model");
  substitute(inner_call, dit_model.get_method("forward").graph());

  graph = method_graph_copy(module, "forward");
  jit::Node* outer_call = sole_method_call(graph);
  check_wrapper_receiver(outer_call, "model");
  substitute(outer_call, inner);

  // Grouping: the nodes before block 0, each block call alone, the nodes between block calls
  // followed by the next call, and the head after block 31.
  jit::Value* self = graph->inputs().at(0);
  // Group 0 is open from the start, block 0 opens group 1, and each block call closes its group by
  // opening another. 32 calls thus give 1 + 1 + 32 = 34 groups, with block i in group i + 1 and
  // the head in group 33.
  std::vector<std::vector<jit::Node*>> groups(1);
  int counter = 0;
  for (jit::Node* node : graph->block()->nodes()) {
    if (!node->blocks().empty()) throw std::runtime_error("unsupported DiT stage control flow");
    if (node->kind() != c10::prim::CallMethod) {
      groups.back().push_back(node);
      continue;
    }
    const std::string path = attr_path(node->input(0), self);
    if (path.size() < kBlockPrefix.size() || path.compare(0, kBlockPrefix.size(), kBlockPrefix) != 0) {
      groups.back().push_back(node);
      continue;
    }
    // Comparing with the running counter rejects skipped, repeated and swapped blocks as well as a
    // 33rd one.
    if (counter > kBlocks - 1 || path != kBlockPrefix + std::to_string(counter) ||
        node->s(c10::attr::name) != "forward")
      throw std::runtime_error("unexpected DiT block order");
    if (counter == 0) groups.emplace_back();
    groups.back().push_back(node);
    groups.emplace_back();
    ++counter;
  }
  if (groups.size() != static_cast<std::size_t>(kStages))
    throw std::runtime_error("expected 32 DiT blocks");

  std::unordered_map<const jit::Node*, int> group_of;
  for (int i = 0; i < kStages; ++i) {
    for (jit::Node* node : groups[static_cast<std::size_t>(i)]) group_of[node] = i;
  }
  const auto reader_stage = [&](const jit::Use& use) -> int {
    // The return counts as stage 34, after every real stage, so a returned value is exported by
    // its producer and never listed as released.
    if (use.user == graph->return_node()) return kStages;
    const auto it = group_of.find(use.user);
    if (it == group_of.end()) throw std::out_of_range("unordered_map::at: key not found");
    return it->second;
  };

  segments.reserve(kStages);
  for (int i = 0; i < kStages; ++i) {
    auto stage = std::make_shared<jit::Graph>();
    std::unordered_map<jit::Value*, jit::Value*> mapped;
    std::vector<jit::Value*> inputs, outputs, released;
    // Called for each operand of a cloned node. A value not yet known in this stage becomes a
    // stage input, and remembering it makes later reads share that input. `inputs` grows in step
    // with the stage graph's own inputs, so positions match.
    const auto value_rule = [&](jit::Value* v) -> jit::Value* {
      const auto it = mapped.find(v);
      if (it != mapped.end()) return it->second;
      jit::Value* input = stage->addInput();
      input->setType(v->type());
      mapped.emplace(v, input);
      inputs.push_back(v);
      // A value read by stages 3 and 7 gets last = 7 in both: stage 3 keeps it and stage 7
      // releases it.
      int last = i;
      for (const jit::Use& use : v->uses()) last = std::max(last, reader_stage(use));
      if (last == i) released.push_back(v);
      return input;
    };
    for (jit::Node* node : groups[static_cast<std::size_t>(i)]) {
      jit::Node* clone = stage->createClone(node, value_rule, /*copy_blocks=*/true);
      stage->appendNode(clone);
      for (std::size_t k = 0; k < node->outputs().size(); ++k) {
        jit::Value* produced = node->outputs()[k];
        // Must be recorded before the next node is cloned, or a value made in this stage would be
        // taken for an input.
        mapped[produced] = clone->outputs()[k];
        // The flag registers an output once, however many later stages read it.
        bool escapes = false;
        for (const jit::Use& use : produced->uses()) {
          if (reader_stage(use) != i) escapes = true;
        }
        if (escapes) {
          stage->registerOutput(clone->outputs()[k]);
          outputs.push_back(produced);
        }
      }
    }
    stage->lint();
    // The lists hold raw pointers into the flat graph, which the `graph` member keeps alive.
    segments.push_back(Segment{jit::Code(stage, "dit_stage_" + std::to_string(i), 0),
                               std::move(inputs), std::move(outputs), std::move(released)});
  }
}

}  // namespace omb::streaming
