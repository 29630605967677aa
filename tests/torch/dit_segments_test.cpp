// The stage cut of the streamed DiT: the 34 stages of the fixture, the values they pass on and
// release, and every refused graph shape.
#include "native/torch/dit_segments.h"

#include "tests/support/dit_fixture.h"
#include "tests/support/failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace omb::streaming {
namespace {

using omb::test::DitFixtureOptions;
using omb::test::failure_of;
using omb::test::make_dit_module;

bool contains(const std::vector<torch::jit::Value*>& values, const torch::jit::Value* v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

TEST(DitSegmentsTest, CutsTheFixtureIntoStages) {
  const torch::jit::Module module = make_dit_module({}, /*placeholders=*/true);
  const Segments segments(module);
  ASSERT_EQ(segments.segments.size(), 34u);
  for (const Segment& s : segments.segments) {
    EXPECT_EQ(s.code.num_inputs(), s.inputs.size());
    EXPECT_EQ(s.code.num_outputs(), s.outputs.size());
  }

  // The latent is read by the embeddings and by the head (its dtype): an input of both, released
  // before the head only. self enters every stage that reads attributes of it.
  torch::jit::Value* latent = segments.graph->inputs().at(1);
  for (int i = 0; i < 34; ++i) {
    const Segment& s = segments.segments[i];
    EXPECT_EQ(contains(s.inputs, latent), i == 0 || i == 33) << i;
    EXPECT_EQ(contains(s.released, latent), i == 33) << i;
    for (torch::jit::Value* v : s.released) EXPECT_TRUE(contains(s.inputs, v));
  }
  // Each block stage passes on exactly the running activation; the head's result goes to the
  // return node and is never released.
  torch::jit::Value* result = segments.graph->return_node()->inputs().at(0);
  EXPECT_TRUE(contains(segments.segments[33].outputs, result));
  for (const Segment& s : segments.segments) EXPECT_FALSE(contains(s.released, result));
  // Stage 1 is the call of block 0 alone: the block's module and the activation in, one value out.
  EXPECT_EQ(segments.segments[1].outputs.size(), 1u);
  EXPECT_TRUE(contains(segments.segments[2].inputs, segments.segments[1].outputs[0]));
  EXPECT_TRUE(contains(segments.segments[2].released, segments.segments[1].outputs[0]));
}

TEST(DitSegmentsTest, RefusedShapes) {
  std::vector<int> thirty_one, thirty_three, swapped;
  for (int b = 0; b < 31; ++b) thirty_one.push_back(b);
  for (int b = 0; b < 33; ++b) thirty_three.push_back(b);
  for (int b = 0; b < 32; ++b) swapped.push_back(b);
  std::swap(swapped[2], swapped[3]);
  const std::string two_calls =
      "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n"
      "  return self.model.forward(latent, noise) + self.model.forward(latent, noise)\n";
  struct Case {
    const char* name;
    DitFixtureOptions options;
    const char* expected;
  };
  std::vector<Case> cases;
  const auto add = [&cases](const char* name, const std::function<void(DitFixtureOptions&)>& edit,
                            const char* expected) {
    DitFixtureOptions o;
    edit(o);
    cases.push_back({name, o, expected});
  };
  add("31 blocks", [&](DitFixtureOptions& o) { o.calls = thirty_one; }, "expected 32 DiT blocks");
  add("33 blocks", [&](DitFixtureOptions& o) { o.block_modules = 33; o.calls = thirty_three; },
      "unexpected DiT block order");
  add("out of order", [&](DitFixtureOptions& o) { o.calls = swapped; }, "unexpected DiT block order");
  add("block method not forward",
      [](DitFixtureOptions& o) { o.block_call_override = "  x = getattr(self.blocks, \"2\").other(x)\n"; },
      "unexpected DiT block order");
  add("two wrapper calls", [&](DitFixtureOptions& o) { o.top_forward = two_calls; },
      "unexpected DiT wrapper topology");
  add("wrapper call not forward",
      [](DitFixtureOptions& o) {
        o.model_forward =
            "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n"
            "  return getattr(self.dit_model.blocks, \"0\").other(latent)\n";
      },
      "unexpected DiT wrapper topology");
  add("wrapper receiver skips model",
      [](DitFixtureOptions& o) {
        o.top_forward = "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n"
                        "  return self.model.dit_model.forward(latent, noise)\n";
      },
      "unexpected DiT wrapper topology");
  add("no wrapper call",
      [](DitFixtureOptions& o) {
        o.top_forward = "def forward(self, latent: Tensor, noise: Tensor) -> Tensor:\n"
                        "  return latent\n";
      },
      "missing DiT wrapper call");
  add("control flow at top level",
      [](DitFixtureOptions& o) {
        o.extra_dit_lines = "  if bool(latent.sum() > 0.0):\n    latent = latent * 2.0\n";
      },
      "unsupported DiT stage control flow");
  for (const Case& c : cases) {
    const torch::jit::Module module = make_dit_module(c.options, /*placeholders=*/true);
    EXPECT_EQ(failure_of([&] { Segments segments(module); }), c.expected) << c.name;
  }
}

TEST(DitSegmentsTest, ReceiverPaths) {
  const torch::jit::Module module = make_dit_module({}, true);
  const Segments segments(module);
  torch::jit::Value* self = segments.graph->inputs().at(0);
  EXPECT_EQ(attr_path(self, self), "");
  std::vector<std::string> block_paths;
  for (torch::jit::Node* node : segments.graph->nodes()) {
    if (node->kind() == c10::prim::CallMethod) block_paths.push_back(attr_path(node->input(0), self));
  }
  ASSERT_EQ(block_paths.size(), 32u);
  EXPECT_EQ(block_paths[7], "model.dit_model.blocks.7");
  // A receiver that is no attribute read of self.
  torch::jit::Value* latent = segments.graph->inputs().at(1);
  EXPECT_EQ(failure_of([&] { attr_path(latent, self); }), "unexpected DiT receiver");
}

}  // namespace
}  // namespace omb::streaming
