// A streamed-DiT fixture: a wrapper module whose `model.dit_model` embeds the latent and noise, runs
// 32 blocks (`blocks.0` ... `blocks.31`, each called through the test-only pause operator) and an
// output head, with small widths so that building and running it takes well under a second; its
// broken variants for the stage cut; and streaming packages that carry it with its stage manifest.
// Deterministic; thread-compatible, apart from the pause hook (set it while no graph runs).
#pragma once

#include "tests/support/graph_package.h"
#include "tests/support/restore_package.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace omb::test {

// omb_test::pause(Tensor x, int stage) -> Tensor calls this hook (when set) with its stage number
// (0 in the embeddings, b + 1 in block b, 33 in the head, 100 in the streaming package's decoder)
// and x, which the hook may replace; it then returns x. The hook may sleep, throw or set flags, so that timings and failures are deterministic.
using PauseHook = std::function<void(int stage, at::Tensor& x)>;
void set_pause_hook(PauseHook hook);

struct DitFixtureOptions {
  int channels = 4;                 // latent channels each parameter broadcasts over
  int block_modules = 32;           // blocks registered under model.dit_model.blocks
  std::vector<int> calls;           // blocks called in order; empty: 0 .. 31
  int block_elements = 4;           // elements of each block's "weight" (a multiple of channels)
  int large_block = -1;             // this block's "weight" has large_block_elements elements instead
  std::int64_t large_block_elements = 0;
  std::string top_forward;          // replaces the wrapper's forward source when not empty
  std::string model_forward;        // replaces model's forward source when not empty
  std::string extra_dit_lines;      // inserted at the start of dit_model's forward body
  std::string block_call_override;  // replaces the text of the call of the block with index 2
  bool rotary = false;              // dit_model.emb_in also holds a "freqs" tensor...
  int rotary_elements = 4;          // ...of this many F32 elements (a multiple of channels)
};

// The fixture's parameters with their values, in file order: dit_model.vid_in.weight,
// dit_model.emb_in.weight (and .freqs), per block .weight (F32) and .bias (BF16), vid_out.weight.
std::vector<NamedTensor> dit_parameters(const DitFixtureOptions& options = {});

// The fixture module, with its values or with zero-element placeholders.
torch::jit::Module make_dit_module(const DitFixtureOptions& options = {}, bool placeholders = false);

// The `streaming` section for a weights file laid out by make_safetensors(tensors).
nlohmann::json stage_manifest(const std::vector<NamedTensor>& tensors);

struct StreamingPackageOptions {
  RestorePackageOptions restore;  // geometry and cell of the VAE graphs (frames are always {1})
  DitFixtureOptions dit;
};

// Writes a restoring package with external weights into `dir` (weights into `weights_dir`): VAE
// graphs with top-level convolutions (so barriers can be added), and the fixture as dit-1.pt with
// its weights file "dit-1.safetensors" and stage manifest. Returns the manifest.
nlohmann::json write_streaming_package(const std::filesystem::path& dir,
                                       const std::filesystem::path& weights_dir,
                                       const StreamingPackageOptions& options = {});

}  // namespace omb::test
