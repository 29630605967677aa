// Deterministic Braxen checkpoints for tests, benchmarks and demos: a safetensors writer and a
// generator for every checkpoint kind, built as an editable spec (a list of named tensors with a
// dtype, a shape and a fill) that a test may change before writing it.
//
//   auto spec = omb::test::wan_checkpoint(bx::BraxCheckpoint::WanX4);   // reduced Wan, stored names
//   spec.zero("head.head.weight");                                      // edit by stored name
//   omb::test::write_checkpoint(dir / "wan.safetensors", spec);
//   at::Tensor expected = omb::test::stored_tensor(spec, "head.head.weight");
//
// The content is a fast hash of (tensor name, element index): no trained weights, the same bytes on
// every run and machine. Entries may share one data range (`share`), which keeps full-shape files
// small: with WanOptions::full() every step of the model runs at its real size (the file is still
// about 160 MB, most of it the BF16 time projection: meant for benchmarks and demos).
//
// Shapes the model descriptions leave open, chosen here (the model code reads them from the file):
//   Wan:   prompt_embeds [prompt_tokens, text_dim] (WanX2/WanX4; the generic file stores it with a
//          leading batch of 1); the LQ branch is conv1 1x1 (unshuffled channels -> lq_channels),
//          norm1 [lq_channels], conv2 3x3 (lq_channels -> lq_channels), norm2 [lq_channels],
//          out_proj linear lq_channels -> hidden; the unshuffled channels are 3 x 8 x 8 = 192 (x2)
//          or 3 x 16 x 16 = 768 (x4 and generic).
//          ConvRot layers (WanX2/WanX4): weight I8 [N, K], weight_scale F32 [N, 1], bias BF16 [N],
//          comfy_quant U8 (the metadata JSON). Generic file: block projections are INT8 weight-only
//          (weight I8 [N, K], weight_scale F32 [N], bias BF16 [N]); everything else is BF16.
//   Flash: hidden 512, 8 query heads and 2 key/value heads of 64 channels; condition projection
//          1x1 conv 48 -> 512; LR encoder convolutions 3x3 3 -> 64 -> 128 -> 256 then 1x1 256 -> 512;
//          type embeddings [512]; gated FFN of width 2048 (gate_up_proj [4096, 512], down
//          [512, 2048]); spatial_head.0 512 -> 512; residual_projection 512 -> 768. FlashX2/FlashX4
//          store F32; the generic file stores the block projections INT8 weight-only (scale F32 [N],
//          bias F32) and the rest F32. Every linear layer has a bias.
// Functions are thread-compatible (no shared state).
#pragma once

#include "native/braxen/wan/wan_dims.h"
#include "native/braxen/layers/weights.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace omb::test {

// How a tensor's elements are made.
struct Fill {
  enum class Kind { Hash, Constant, Pattern };
  Kind kind = Kind::Hash;
  // Hash: floating values uniform in [-scale, scale); integer values uniform over the type's range
  // clipped to [-scale, scale] when scale >= 1 (I8 defaults to [-127, 127]). Seeded by `seed`.
  double scale = 0.05;
  std::uint64_t seed = 0;
  double value = 0.0;           // Constant
  std::vector<double> pattern;  // Pattern: repeated over the elements in row-major order
  std::string key;              // Hash: the name hashed with the index (the entry's own when empty)

  static Fill hash(double scale, std::uint64_t seed = 0);
  static Fill constant(double value);
  static Fill repeat(std::vector<double> pattern);
};

// One header entry. `dtype` is the safetensors string ("I8", "U8", "I32", "I64", "F16", "BF16",
// "F32", "F64"). With `raw` set the payload is exactly those bytes (shape and dtype are written as
// given, so a test can make them disagree). With `share` naming another entry (one that owns its
// payload), this entry's "data_offsets" point at the start of that entry's payload (which must be
// at least as long); its own fill is then unused.
struct TensorSpec {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  Fill fill;
  std::string raw;
  std::string share;
};

// A TensorSpec in one expression.
TensorSpec tensor_spec(std::string name, std::string dtype, std::vector<std::int64_t> shape,
                       Fill fill = Fill{});

struct CheckpointSpec {
  // The "__metadata__" entry (an object of strings), or null for none.
  nlohmann::json metadata;
  std::vector<TensorSpec> tensors;

  bool has(const std::string& name) const;
  TensorSpec& at(const std::string& name);  // std::out_of_range when missing
  const TensorSpec& at(const std::string& name) const;
  void add(TensorSpec tensor);               // appended (replaces an entry of the same name)
  void remove(const std::string& name);      // entries sharing its payload get their own
  void rename(const std::string& from, const std::string& to);
  void zero(const std::string& name);        // every element 0, in a payload of its own
  void constant(const std::string& name, double value);
  void pattern(const std::string& name, std::vector<double> values);
  void refill(const std::string& name, Fill fill);  // a payload of its own made by `fill`
};

// The bytes of a safetensors file for `spec`: header length, header JSON, data block. Entries keep
// their order in the data block; `share` entries take no space.
std::string safetensors_bytes(const CheckpointSpec& spec);
void write_checkpoint(const std::filesystem::path& path, const CheckpointSpec& spec);

// What the file holds for the named entry, as a CPU tensor of its stored dtype and shape (for shared
// entries: the leading bytes of the payload it shares).
at::Tensor stored_tensor(const CheckpointSpec& spec, const std::string& name);

// The "__metadata__" of a Braxen checkpoint: {"config": "<JSON text>"} with the given format and,
// when `upscale_factor` is not negative, "upscale_factor".
nlohmann::json braxen_metadata(const std::string& format, int upscale_factor);

// How a generated checkpoint saves space by pointing entries at one payload.
enum class Sharing {
  None,    // every entry has its own payload
  Blocks,  // large payloads (64 KiB and more) of blocks after the first point at block 0's
  ByDtype, // every large payload points at the largest payload of its dtype
};

struct WanOptions {
  bx::WanDims dims{512, 4, 1024};
  std::int64_t text_dim = 256;
  std::int64_t prompt_tokens = 16;
  std::int64_t lq_channels = 128;
  // Small tensors (tables, norms, biases, scales) always keep payloads of their own, so blocks
  // still differ when their projection weights are shared.
  Sharing sharing = Sharing::Blocks;

  static WanOptions reduced();  // hidden 512 in 4 heads, FFN 1024: a few MB
  static WanOptions full();     // the model's widths, Sharing::ByDtype
};

// A Wan checkpoint of `kind` (WanX2, WanX4 or Generic) with every tensor the Wan model reads. WanX2
// and WanX4 use the stored names (translated by bx::Weights) and carry their identity metadata and
// the 300 ConvRot layers; Generic uses the runtime names and has no metadata.
CheckpointSpec wan_checkpoint(bx::BraxCheckpoint kind, const WanOptions& options = WanOptions::reduced());

// Gives block `to` of a Wan or Flash spec (entries under "<root><to>.", root "blocks." or
// "backbone.blocks.") the content of block `from`: the file then holds block `from` twice and keeps
// its size, the copied payloads sharing what the originals share.
void copy_block(CheckpointSpec& spec, const std::string& root, int from, int to);

// The stored name of a Wan runtime name (the inverse of the checkpoint key translation), for
// editing WanX2/WanX4 specs by the names the model uses.
std::string wan_stored_name(const std::string& runtime_name);

struct FlashOptions {
  Sharing sharing = Sharing::ByDtype;  // about 9 MB; Sharing::Blocks about 15 MB
};

// A full-size Flash checkpoint of `kind` (FlashX2, FlashX4 or Generic) with every tensor the Flash
// decoder reads.
CheckpointSpec flash_checkpoint(bx::BraxCheckpoint kind, const FlashOptions& options = FlashOptions{});

// Writes the two checkpoints of a scale into `model_dir` under the names the restore pass opens:
// scale 2 -> diffusion_models/braxen_x2_lightx2v_int8_convrot.safetensors and
// vae/braxen_flash_vae_x2_fp32.safetensors; scale 4 -> the x4 pair; scale 0 -> the generic
// wan.safetensors and flash.safetensors.
void write_model_directory(const std::filesystem::path& model_dir, int scale,
                           const WanOptions& wan = WanOptions::reduced(),
                           const FlashOptions& flash = FlashOptions{});

}  // namespace omb::test
