// The Core ML stand-in's feed-forward models at their full size, with their weights kept as stored
// (INT8) and converted to float32 one product at a time, into buffers reused across predictions.
//
// Memory: BM_CoreMLOpenFfnSets loads the 30 Wan and 10 Flash FFN models, as a restore pass keeps them
// resident, and reports the growth of the peak resident set over the weight bytes the models hold
// (counter "peak_over_weights"; goal <= 1.3, where float32 copies of the weights would make it 4).
// The sets share one weights blob per kind through hard links, so the files stay small while every
// model still loads its own copy.
//
// Speed: one prediction of a Wan and of a Flash FFN model against the same prediction with the
// weights held as float32 (converted once, ahead of time: what a model holding float32 weights runs),
// both into buffers reused across predictions; goal: ratio >= 1.0.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/platform/coreml.h"
#include "tests/support/coreml_models.h"
#include "tests/support/temp_dir.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace coreml = omb::platform::coreml;

constexpr int kThreads = 4;

struct FfnSet {
  const char* name;
  std::int64_t channels, tokens, intermediate;
  int blocks;
  bool wan;  // gelu FFN (Wan) or gated silu FFN (Flash)
};
constexpr FfnSet kWan{"wan", 3072, 1200, 14336, 30, true};
constexpr FfnSet kFlash{"flash", 512, 4800, 1408, 10, false};

std::vector<std::int8_t> int8_fill(std::int64_t count, std::uint32_t salt) {
  std::vector<std::int8_t> v(static_cast<std::size_t>(count));
  std::uint32_t h = 2166136261u ^ salt;
  for (std::int8_t& x : v) {
    h = h * 1664525u + 1013904223u;
    x = static_cast<std::int8_t>(h >> 24);
  }
  return v;
}

std::vector<float> scale_fill(std::int64_t count, std::int64_t k) {
  std::vector<float> v(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = (1.0f + 0.25f * static_cast<float>(i % 3)) / (127.0f * std::sqrt(float(k)));
  return v;
}

std::vector<float> bias_fill(std::int64_t count) {
  std::vector<float> v(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.01f * static_cast<float>(static_cast<int>(i % 7) - 3);
  return v;
}

// The float32 form of one model's weights, for the baseline.
struct Layer {
  at::Tensor weight, scale, bias;  // float32 [n, k], [n, 1], [n, 1]
};

// Writes block 0 of a set with its weights and links the other blocks' blobs to it. The two
// layers of a block have the same element count and share one INT8 region.
std::vector<Layer> write_set(const fs::path& dir, const FfnSet& set, std::size_t* weight_bytes) {
  const std::vector<std::int64_t> shape{1, set.channels, 1, set.tokens};
  omb::test::CompiledModelWriter writer;
  writer.input("x", shape).output("y", shape);
  const std::int64_t first_n = set.wan ? set.intermediate : 2 * set.intermediate;
  std::vector<Layer> layers;
  const auto add = [&](const std::string& in, const std::string& out, std::int64_t n, std::int64_t k,
                       std::uint64_t weight_at, const std::vector<std::int8_t>& w) {
    const std::vector<float> s = scale_fill(n, k), b = bias_fill(n);
    const std::uint64_t s_at = writer.add_float16(s), b_at = writer.add_float16(b);
    writer.linear(in, out, n, weight_at, &s_at, &b_at);
    Layer l;
    l.weight = at::from_blob(const_cast<std::int8_t*>(w.data()), {n, k}, at::kChar).to(at::kFloat);
    l.scale = at::tensor(s).to(at::kHalf).to(at::kFloat).view({n, 1});
    l.bias = at::tensor(b).to(at::kHalf).to(at::kFloat).view({n, 1});
    layers.push_back(l);
    *weight_bytes += static_cast<std::size_t>(n * k) + 2 * sizeof(float) * static_cast<std::size_t>(n);
  };
  *weight_bytes = 0;
  if (set.wan) {
    const std::vector<std::int8_t> w = int8_fill(set.intermediate * set.channels, 1);
    const std::uint64_t w_at = writer.add_int8(w);
    add("x", "h", set.intermediate, set.channels, w_at, w);
    writer.operation({{"op", "gelu"}, {"inputs", {"h"}}, {"outputs", {"g"}}});
    add("g", "y", set.channels, set.intermediate, w_at, w);
  } else {
    const std::vector<std::int8_t> up = int8_fill(first_n * set.channels, 2);
    const std::vector<std::int8_t> down = int8_fill(set.channels * set.intermediate, 3);
    const std::uint64_t up_at = writer.add_int8(up), down_at = writer.add_int8(down);
    add("x", "gu", first_n, set.channels, up_at, up);
    writer.operation({{"op", "split"}, {"inputs", {"gu"}}, {"outputs", {"g", "u"}}});
    writer.operation({{"op", "silu"}, {"inputs", {"g"}}, {"outputs", {"s"}}});
    writer.operation({{"op", "mul"}, {"inputs", {"s", "u"}}, {"outputs", {"m"}}});
    add("m", "y", set.channels, set.intermediate, down_at, down);
  }
  const fs::path first = dir / "block-0.mlmodelc";
  writer.write(first);
  for (int b = 1; b < set.blocks; ++b) {
    const fs::path model = dir / ("block-" + std::to_string(b) + ".mlmodelc");
    fs::create_directories(model / "weights");
    fs::copy_file(first / "model.json", model / "model.json");
    fs::create_hard_link(first / "weights" / "weight.bin", model / "weights" / "weight.bin");
  }
  *weight_bytes *= static_cast<std::size_t>(set.blocks);
  return layers;
}

struct Sets {
  omb::test::TempDir dir;
  std::size_t wan_bytes = 0, flash_bytes = 0;
  std::vector<Layer> wan, flash;
  Sets() {
    wan = write_set(dir / "wan", kWan, &wan_bytes);
    flash = write_set(dir / "flash", kFlash, &flash_bytes);
  }
  static Sets& get() {
    static Sets sets;
    return sets;
  }
};

coreml::ModelRef load(const fs::path& path) {
  coreml::Error error;
  coreml::ModelRef model = coreml::Model::load(path, {coreml::ComputeUnits::CPUAndNeuralEngine}, &error);
  if (!model) throw std::runtime_error(error.localized_description);
  return model;
}

// A field of /proc/self/status in bytes.
std::size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

void BM_CoreMLOpenFfnSets(benchmark::State& state) {
  const omb::bench::ThreadScope threads(kThreads);
  Sets& sets = Sets::get();
  double ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Start the peak over from the present resident set.
    const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    const std::size_t before = status_bytes("VmRSS");
    state.ResumeTiming();
    std::vector<coreml::ModelRef> models;
    for (const auto& [set, folder] : {std::pair{kWan, "wan"}, std::pair{kFlash, "flash"}}) {
      for (int b = 0; b < set.blocks; ++b) {
        models.push_back(load(sets.dir / folder / ("block-" + std::to_string(b) + ".mlmodelc")));
      }
    }
    state.PauseTiming();
    const std::size_t peak = status_bytes("VmHWM");
    if (!reset) state.SkipWithError("cannot reset the peak resident set");
    ratio = static_cast<double>(peak - before) / static_cast<double>(sets.wan_bytes + sets.flash_bytes);
    state.counters["weight_bytes"] = static_cast<double>(sets.wan_bytes + sets.flash_bytes);
    state.counters["peak_growth_bytes"] = static_cast<double>(peak - before);
    models.clear();
    state.ResumeTiming();
  }
  state.counters["peak_over_weights"] = ratio;
}
BENCHMARK(BM_CoreMLOpenFfnSets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
OMB_BENCH_FIGURE(BM_CoreMLOpenFfnSets, "seconds to open the FFN sets; peak_over_weights above: goal <= 1.3");

at::Tensor activation(const FfnSet& set) {
  return at::linspace(-2, 2, set.channels * set.tokens).view({1, set.channels, 1, set.tokens});
}

// One prediction of the stand-in's model over its stored INT8 weights, into an output array reused
// across predictions (as the hybrid's surfaces are). A prediction that fails stops the benchmark.
void predict_stand_in(benchmark::State& state, const FfnSet& set) {
  const omb::bench::ThreadScope threads(kThreads);
  Sets& sets = Sets::get();
  const coreml::ModelRef model = load(sets.dir / set.name / "block-0.mlmodelc");
  const std::vector<std::int64_t> shape{1, set.channels, 1, set.tokens};
  const coreml::MultiArrayRef x = coreml::MultiArray::allocate(shape, coreml::DataType::Float16, nullptr);
  const coreml::MultiArrayRef y = coreml::MultiArray::allocate(shape, coreml::DataType::Float16, nullptr);
  x->assign(activation(set));
  coreml::PredictionOptions options;
  options.output_backings["y"] = y;
  const auto predicted = [&] {
    coreml::Error error;
    const std::optional<coreml::FeatureProvider> out = model->predict({{"x", x}}, options, &error);
    const coreml::MultiArray* result = nullptr;
    if (out && out->count("y") != 0) result = out->at("y").get();
    if (result == nullptr || result->shape() != shape) {
      state.SkipWithError(("the FFN prediction failed: " + error.localized_description).c_str());
      return false;
    }
    benchmark::DoNotOptimize(result->data_pointer());
    return true;
  };
  if (!predicted()) return;  // warm-up
  for (auto _ : state) {
    if (!predicted()) break;
  }
  state.SetItemsProcessed(state.iterations() * set.tokens);
}

// The same prediction with the weights held as float32: the stand-in's operations in its order and
// with its float16 roundings, but no INT8 to float32 conversion of the weights. Every buffer (the
// layers' products, the roundings' float16 copy, the output array) is made once and reused across
// predictions, as the stand-in reuses its scratch buffers, so that the two sides differ in the weights'
// storage only.
class FloatPrediction {
 public:
  FloatPrediction(const FfnSet& set, const std::vector<Layer>& layers) : set_(set), layers_(layers) {
    const std::int64_t first = layers.at(0).weight.size(0);
    const std::vector<std::int64_t> shape{1, set.channels, 1, set.tokens};
    x = coreml::MultiArray::allocate(shape, coreml::DataType::Float16, nullptr);
    y_ = coreml::MultiArray::allocate(shape, coreml::DataType::Float16, nullptr);
    x->assign(activation(set));
    in_ = at::empty({set.channels, set.tokens}, at::kFloat);
    hidden_ = at::empty({first, set.tokens}, at::kFloat);
    activated_ = at::empty({set.wan ? first : set.intermediate, set.tokens}, at::kFloat);
    if (!set.wan) {
      gate_ = at::empty({set.intermediate, set.tokens}, at::kFloat);
      up_ = at::empty({set.intermediate, set.tokens}, at::kFloat);
    }
    out_ = at::empty({set.channels, set.tokens}, at::kFloat);
    product_ = at::empty({set.tokens * std::max(first, set.channels)}, at::kFloat);
    half_ = at::empty({set.tokens * first}, at::kHalf);
  }

  const coreml::MultiArrayRef& run() {
    at::NoGradGuard no_grad;
    in_.copy_(at::from_blob(x->data_pointer(), {set_.channels, set_.tokens}, at::kHalf));
    linear(layers_[0], in_, hidden_);
    if (set_.wan) {
      at::gelu_out(activated_, hidden_, "tanh");
    } else {
      // The split's halves are values of their own, rounded as they are copied.
      const std::vector<at::Tensor> gu = at::chunk(hidden_, 2, 0);
      rounded_copy(gu[0], gate_);
      rounded_copy(gu[1], up_);
      at::silu_out(activated_, gate_);
      round(activated_);
      activated_.mul_(up_);
    }
    round(activated_);
    linear(layers_[1], activated_, out_);
    y_->assign(out_.view({1, set_.channels, 1, set_.tokens}));
    return y_;
  }

  coreml::MultiArrayRef x;

 private:
  // y = weight x * scale + bias, rounded to float16, with x [k, tokens] and y [n, tokens].
  void linear(const Layer& l, const at::Tensor& in, at::Tensor& y) {
    const std::int64_t n = l.weight.size(0);
    at::Tensor product = product_.narrow(0, 0, set_.tokens * n).view({set_.tokens, n});
    at::mm_out(product, in.t(), l.weight.t());
    y.copy_(product.t());
    y.mul_(l.scale).add_(l.bias);
    round(y);
  }
  void rounded_copy(const at::Tensor& source, at::Tensor& target) {
    at::Tensor h = half_.narrow(0, 0, source.numel()).view(source.sizes());
    h.copy_(source);
    target.copy_(h);
  }
  void round(at::Tensor& v) { rounded_copy(v, v); }

  const FfnSet& set_;
  const std::vector<Layer>& layers_;
  coreml::MultiArrayRef y_;
  at::Tensor in_, hidden_, gate_, up_, activated_, out_, product_, half_;
};

// The baseline's warm-up must give the stand-in's prediction bit for bit, or the two sides would not
// compute the same thing.
void predict_float_weights(benchmark::State& state, const FfnSet& set) {
  const omb::bench::ThreadScope threads(kThreads);
  Sets& sets = Sets::get();
  FloatPrediction prediction(set, set.wan ? sets.wan : sets.flash);
  const at::Tensor got = prediction.run()->to_float();
  coreml::Error error;
  const std::optional<coreml::FeatureProvider> want =
      load(sets.dir / set.name / "block-0.mlmodelc")->predict({{"x", prediction.x}}, {}, &error);
  if (!want || want->count("y") == 0) {
    state.SkipWithError(("the FFN prediction failed: " + error.localized_description).c_str());
    return;
  }
  if (!at::equal(got, want->at("y")->to_float())) {
    state.SkipWithError("the float32 weights do not give the prediction's result");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(prediction.run()->data_pointer());
  state.SetItemsProcessed(state.iterations() * set.tokens);
}

void BM_CoreMLWanFfnPrediction(benchmark::State& state) { predict_stand_in(state, kWan); }
BENCHMARK(BM_CoreMLWanFfnPrediction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CoreMLWanFfnPrediction_Baseline(benchmark::State& state) { predict_float_weights(state, kWan); }
OMB_BENCH_GOAL(BM_CoreMLWanFfnPrediction, 1.0, "Wan FFN prediction, stored INT8 vs float32 weights");
BENCHMARK(BM_CoreMLWanFfnPrediction_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CoreMLFlashFfnPrediction(benchmark::State& state) { predict_stand_in(state, kFlash); }
BENCHMARK(BM_CoreMLFlashFfnPrediction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_CoreMLFlashFfnPrediction_Baseline(benchmark::State& state) { predict_float_weights(state, kFlash); }
OMB_BENCH_GOAL(BM_CoreMLFlashFfnPrediction, 1.0, "Flash FFN prediction, stored INT8 vs float32 weights");
BENCHMARK(BM_CoreMLFlashFfnPrediction_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
