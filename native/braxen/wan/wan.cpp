// The Wan model: construction of the fixed conditioning, the step driver, the patch embedding, the
// low-resolution conditioning branch and the output head. The block is in wan_block.cpp, the
// positions, rotary tables and window in wan_positions.cpp.
#include "native/braxen/wan/wan.h"

#include "native/braxen/layers/layers.h"
#include "native/braxen/wan/wan_block.h"
#include "native/braxen/wan/wan_positions.h"

#include <c10/util/Exception.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace bx {

namespace {

// Added to the mean square before the reciprocal square root, so an all-zero vector normalises to
// zero instead of to infinity times zero.
constexpr double kEps = 1e-6;
// The one timestep the model runs at. Being constant, it lets the constructor compute the time
// embedding once for all keyframes.
constexpr double kTimestep = 1000.0;
// Cosines fill the first half of the sinusoid and sines the second, so there are half as many
// frequencies as values.
constexpr std::int64_t kFrequencies = WanDims::time_sinusoid / 2;
constexpr double kNegLogTheta = -9.210340371976184;  // -ln 10000

std::string block_prefix(int block) { return "blocks." + std::to_string(block); }

// Checks the shapes of every tensor the model reads against the widths in use, from the header alone
// (nothing is materialised, so a streaming store is not touched). Widths the model leaves open (the
// text width, the prompt length, the inner widths of the embedders and the low-resolution branch)
// only have to agree with each other.
class ShapeCheck {
 public:
  ShapeCheck(const Weights& weights) : header_(weights.header) {}

  // at() throws the JSON library's own exception for a name that is absent from the header, before
  // any shape is compared.
  std::vector<std::int64_t> shape(const std::string& name) const {
    return header_.at(name).at("shape").get<std::vector<std::int64_t>>();
  }
  // Rank counts as well as size: {1, d} does not match {d}.
  void expect(const std::string& name, const std::vector<std::int64_t>& expected) const {
    if (shape(name) != expected) fail();
  }
  // A projection `name` from `in` to `out` features.
  void linear(const std::string& name, std::int64_t out, std::int64_t in) const { expect(name + ".weight", {out, in}); }
  // A projection to `out` features; returns its input width.
  std::int64_t linear_to(const std::string& name, std::int64_t out) const {
    const std::vector<std::int64_t> s = shape(name + ".weight");
    if (s.size() != 2 || s[0] != out || s[1] < 1) fail();
    return s[1];
  }
  // A 2-D convolution from `in` channels; returns its output channels.
  std::int64_t conv(const std::string& name, std::int64_t in) const {
    // Weights are laid out {out, in, kernel height, kernel width}. The kernel size is left open;
    // the bias must hold one value per output channel.
    const std::vector<std::int64_t> s = shape(name + ".weight");
    if (s.size() != 4 || s[0] < 1 || s[1] != in) fail();
    expect(name + ".bias", {s[0]});
    return s[0];
  }
  [[noreturn]] static void fail() { throw std::runtime_error("Incompatible Braxen checkpoint / Braxen 权重不兼容"); }

 private:
  const nlohmann::json& header_;
};

// Open widths are read from one tensor and then demanded of its neighbour: the input width of
// linear_2 becomes the output width linear_1 must have, and each convolution's channel count is
// passed on to its norm and to the next layer.
void check_shapes(const Weights& weights, const WanDims& dims) {
  if (dims.heads < 1 || dims.hidden != dims.heads * WanDims::head_dim || dims.ffn < 1)
    throw std::invalid_argument("Wan widths: hidden must be heads x 128 and the feed-forward width positive");
  const ShapeCheck check(weights);
  const std::int64_t d = dims.hidden;

  // Wan checkpoint kinds store the prompt without a batch axis. Prepending 1 here mirrors the
  // unsqueeze(0) in the constructor, so both see [1, tokens, width].
  std::vector<std::int64_t> prompt = check.shape("prompt_embeds");
  if (is_wan_checkpoint(weights.kind)) prompt.insert(prompt.begin(), 1);
  if (prompt.size() != 3 || prompt[0] != 1 || prompt[1] < 1) ShapeCheck::fail();
  const std::int64_t text_inner = check.linear_to("condition_embedder.text_embedder.linear_2", d);
  check.linear("condition_embedder.text_embedder.linear_1", text_inner, prompt[2]);
  const std::int64_t time_inner = check.linear_to("condition_embedder.time_embedder.linear_2", d);
  check.linear("condition_embedder.time_embedder.linear_1", time_inner, WanDims::time_sinusoid);
  check.linear("condition_embedder.time_proj", WanDims::block_modulation_rows * d, d);

  check.expect("patch_embedding.weight", {d, WanDims::latent_channels, 1, WanDims::patch, WanDims::patch});
  check.expect("patch_embedding.bias", {d});
  // Must stay equal to factor / 2 in step, which unshuffles the frame by that amount. A block size
  // of 8 gives conv1 3 * 8 * 8 = 192 input channels, 16 gives 768.
  const std::int64_t unshuffle = weights.kind == BraxCheckpoint::WanX2 ? 8 : 16;
  const std::int64_t lq1 = check.conv("lq_proj.conv1", 3 * unshuffle * unshuffle);
  check.expect("lq_proj.norm1.weight", {lq1});
  const std::int64_t lq2 = check.conv("lq_proj.conv2", lq1);
  check.expect("lq_proj.norm2.weight", {lq2});
  check.linear("lq_proj.out_proj", d, lq2);
  check.expect("scale_shift_table", {1, WanDims::head_modulation_rows, d});
  check.linear("proj_out", WanDims::patch_values, d);

  for (int block = 0; block < WanDims::blocks; ++block) {
    const std::string p = block_prefix(block);
    check.expect(p + ".scale_shift_table", {1, WanDims::block_modulation_rows, d});
    for (const char* name : {".attn1.to_q", ".attn1.to_k", ".attn1.to_v", ".attn1.to_out.0", ".attn2.to_q",
                             ".attn2.to_k", ".attn2.to_v", ".attn2.to_out.0"})
      check.linear(p + name, d, d);
    // The query and key norms are as wide as the whole hidden size, because they are applied
    // before the split into heads.
    for (const char* name : {".attn1.norm_q.weight", ".attn1.norm_k.weight", ".attn2.norm_q.weight",
                             ".attn2.norm_k.weight", ".norm2.weight", ".norm2.bias"})
      check.expect(p + name, {d});
    check.linear(p + ".ffn.net.0.proj", dims.ffn, d);
    check.linear(p + ".ffn.net.2", d, dims.ffn);
  }
}

// Channel RMS norm of [B, C, H, W] in float32, returned in x's dtype.
at::Tensor rms2(const at::Tensor& x, at::Tensor weight) {
  // Squaring in half precision would overflow early: 300 squared is 90000, above the float16
  // maximum of 65504.
  const at::Tensor xf = x.to(at::kFloat);
  // A flat weight is reshaped to broadcast over the channel axis; one that already has four
  // dimensions is used as it is.
  if (weight.dim() == 1) weight = weight.view({1, -1, 1, 1});
  return (xf * at::rsqrt(xf.square().mean(1, true) + kEps) * weight).to(x.scalar_type());
}

at::Tensor conv(const at::Tensor& x, const Weights& weights, const std::string& name, int stride, int padding) {
  return float_conv2d(x, weights.get(name + ".weight"), weights.get(name + ".bias"), stride, padding);
}

}  // namespace

Wan::Wan(Weights& weights, Hybrid* hybrid, const WanDims& dims) : hybrid_(hybrid), weights_(&weights) {
  at::NoGradGuard no_grad;
  check_shapes(weights, dims);

  at::Tensor prompt = weights.get("prompt_embeds");
  if (is_wan_checkpoint(weights.kind)) prompt = prompt.unsqueeze(0);

  const at::Tensor i = at::arange(kFrequencies, at::TensorOptions().dtype(at::kFloat).device(prompt.device()));
  // Geometric frequencies times the timestep: index 0 gives 1000, and index kFrequencies / 2 gives
  // 1000 * exp(-4.605) = 10. Computed in float32 and cast to the prompt's dtype only after the
  // cosine and sine.
  const at::Tensor a = at::exp(i * kNegLogTheta / static_cast<double>(kFrequencies)) * kTimestep;
  const at::Tensor sinusoid = at::cat({at::cos(a), at::sin(a)}, 0)
                                  .reshape({1, 1, WanDims::time_sinusoid})
                                  .to(prompt.device(), prompt.scalar_type());
  time_embedding_ = linear(at::silu(linear(sinusoid, weights, "condition_embedder.time_embedder.linear_1")), weights,
                           "condition_embedder.time_embedder.linear_2");
  // One modulation shared by all blocks, which step hands to each run_block. The unprojected
  // time_embedding_ is kept too, because the output head adds it to its own table.
  time_modulation_ = linear(at::silu(time_embedding_), weights, "condition_embedder.time_proj")
                         .reshape({1, 1, WanDims::block_modulation_rows, dims.hidden});

  const at::Tensor context =
      linear(at::gelu(linear(prompt, weights, "condition_embedder.text_embedder.linear_1"), "tanh"), weights,
             "condition_embedder.text_embedder.linear_2");
  for (int block = 0; block < WanDims::blocks; ++block) {
    weights.with_wan_block(block, WanBlockUse::Conditioner, [&] {
      const std::string p = block_prefix(block) + ".attn2";
      const std::vector<at::Tensor> kv = linear_shared(context, weights, {p + ".to_k", p + ".to_v"});
      // Only the keys are normalised, and before the head split; the values go in as projected.
      cross_keys_[block] = detail::heads(rms(kv[0], weights.get(p + ".norm_k.weight"), kEps));
      cross_values_[block] = detail::heads(kv[1]);
    });
  }
  // Has to come last: the embedders and every block's cross-attention key and value projections
  // have been read by now, and step uses only the cached results.
  weights.release_wan_conditioner();
}

Wan::~Wan() = default;

at::Tensor Wan::step(const at::Tensor& cond, const at::Tensor& noise) {
  at::NoGradGuard no_grad;
  const Weights& weights = *weights_;

  TORCH_CHECK(cond.dim() == 4 && noise.dim() == 5 && noise.size(2) == 1,
              "Wan 条件帧须为 BCHW，噪声须为 BC1HW / Wan expects BCHW conditioning and BC1HW noise");
  // Frame pixels per token side. With 32, a 704 x 1280 frame gives a 22 x 40 token grid and needs
  // a 44 x 80 latent.
  const std::int64_t factor = weights.kind == BraxCheckpoint::WanX2 ? 16 : 32;
  // An empty frame would give an empty token grid.
  TORCH_CHECK(cond.size(2) > 0 && cond.size(3) > 0 && cond.size(2) % factor == 0 && cond.size(3) % factor == 0,
              "Invalid Wan conditioning dimensions / Wan 条件帧尺寸无效");
  const std::int64_t h = noise.size(3) / 2;
  const std::int64_t w = noise.size(4) / 2;
  // An odd latent size would otherwise pass and fail only at the final subtraction, after every block.
  TORCH_CHECK(cond.size(2) / factor == h && cond.size(3) / factor == w && noise.size(3) == 2 * h &&
                  noise.size(4) == 2 * w,
              "Wan 潜变量与条件帧网格不匹配 / Wan latent/conditioning grid mismatch");
  // The grid is fixed by the first keyframe that completes. If that step throws, frames_ is still
  // 0 and the next call may bring another grid.
  if (frames_ == 0) {
    grid_h_ = h;
    grid_w_ = w;
  } else {
    TORCH_CHECK(h == grid_h_ && w == grid_w_,
                "Wan 流式网格已改变，请创建新的状态 / Wan streaming grid changed; create a fresh Wan state");
  }
  const at::ScalarType dtype = cond.scalar_type();

  // Patch embedding: 2 x 2 latent patches to tokens, row-major over the h x w grid.
  at::Tensor x = noise.squeeze(2).to(dtype);
  // The stored kernel has a depth axis of size 1. Dropping it, as was done for the noise, turns
  // the 3-D convolution into a 2-D one.
  x = float_conv2d(x, weights.get("patch_embedding.weight").squeeze(2), weights.get("patch_embedding.bias"),
                   WanDims::patch, 0);
  x = x.flatten(2, -1).transpose(1, 2);

  // Low-resolution conditioning branch.
  at::Tensor c = at::pixel_unshuffle(cond, factor / 2);
  c = at::silu(rms2(conv(c, weights, "lq_proj.conv1", 1, 0), weights.get("lq_proj.norm1.weight")));
  // The stride of 2 brings the unshuffled grid down to h x w, so these tokens line up one for one
  // with the latent tokens they are added to. For 704 rows and factor 32: 704 / 16 = 44, then 22.
  c = at::silu(rms2(conv(c, weights, "lq_proj.conv2", 2, 1), weights.get("lq_proj.norm2.weight")));
  x = x + linear(c.flatten(2, -1).transpose(1, 2), weights, "lq_proj.out_proj");
  // Drops the branch's last feature map so its memory is not held while the blocks run.
  c = at::Tensor();
  if (tap) tap("wan.pre", x);

  const detail::WanPositions positions = detail::wan_positions(frames_);
  // Queries cover the current keyframe only, while keys cover every keyframe position in the
  // window, hence two tables.
  const detail::RotaryTable rope_q = detail::rope(h, w, positions.query, x);
  const detail::RotaryTable rope_k = detail::rope(h, w, positions.keys, x);
  detail::WanWindow window(h, w, static_cast<std::int64_t>(positions.keys.size()), x.device(), hybrid_ != nullptr);
  // Captures window by reference, so the mask must not be used after this step returns.
  const detail::WanMask mask = [&window](std::int64_t start, std::int64_t end) { return window.mask(start, end); };

  const WanBlockUse use = hybrid_ ? WanBlockUse::HybridBlock : WanBlockUse::Block;
  for (int block = 0; block < WanDims::blocks; ++block) {
    weights.with_wan_block(block, use, [&] {
      // The self-attention caches are members, so what a block leaves in them is there for the
      // next keyframe. x is moved in so that step keeps no second reference to the block's input.
      x = detail::run_block(weights, block, std::move(x), time_modulation_, cross_keys_[block], cross_values_[block],
                            self_keys_[block], self_values_[block], frames_, h, w, rope_q, rope_k, mask, hybrid_);
    });
    if (tap) tap("wan.block", x);
  }

  // Output head.
  const at::Tensor m = weights.get("scale_shift_table").unsqueeze(0) + time_embedding_.unsqueeze(2);
  // The table plus the embedding has shape [1, 1, rows, hidden]; selecting a row leaves [1, 1,
  // hidden], which broadcasts over batch and tokens.
  x = detail::modulate(x, m.select(2, 0), m.select(2, 1));
  x = linear(x, weights, "proj_out");

  // Unpatchify to [B, 48, 1, 2h, 2w].
  const std::int64_t batch = x.size(0);
  // The permutation puts each patch axis right behind its grid axis, so the last reshape
  // interleaves them. Token (1, 2) with patch offset (0, 1) lands at latent row 2 * 1 + 0 = 2,
  // column 2 * 2 + 1 = 5.
  const at::Tensor prediction =
      x.reshape({batch, 1, h, w, 1, WanDims::patch, WanDims::patch, WanDims::latent_channels})
          .permute({0, 7, 1, 4, 2, 5, 3, 6})
          .reshape({batch, WanDims::latent_channels, 1, WanDims::patch * h, WanDims::patch * w});
  if (tap) tap("wan.model_pred", prediction);
  // The whole denoising is this single subtraction, done with the prediction raised to float32 and
  // cast to the frame's dtype only afterwards.
  at::Tensor restored = (noise - prediction.to(at::kFloat)).squeeze(2).to(dtype);
  // Advanced last because frames_ selects the positions and the cache slot: a step that threw
  // earlier is repeated at the same position.
  ++frames_;
  return restored;
}

}  // namespace bx
