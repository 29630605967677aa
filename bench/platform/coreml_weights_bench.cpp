// The Core ML stand-in's feed-forward models at their full size, with their weights kept as stored
// (INT8) and converted to float32 one product at a time, into buffers reused across predictions.
//
// Memory: BM_CoreMLOpenFfnSets loads the 30 Wan and 10 Flash FFN models, as a restore pass keeps them
// resident, and reports the growth of the peak resident set over the weight bytes the models hold
// (counter "peak_over_weights"; goal <= 1.3, where float32 copies of the weights would make it 4).
// The sets share one weights blob per kind through hard links, so the files stay small while every
// model still loads its own copy.
//
// Speed: one prediction of a Wan and of a Flash FFN model against the same operations computed with
// the weights converted to float32 once, ahead of time (what a model holding float32 weights runs);
// goal: ratio >= 1.0.
#include "bench/ratio.h"
#include "bench/threads.h"
#include "native/platform/coreml.h"
#include "tests/support/coreml_models.h"
#include "tests/support/temp_dir.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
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

void predict_stand_in(benchmark::State& state, const FfnSet& set) {
  const omb::bench::ThreadScope threads(kThreads);
  Sets& sets = Sets::get();
  const coreml::ModelRef model = load(sets.dir / set.name / "block-0.mlmodelc");
  const coreml::MultiArrayRef x =
      coreml::MultiArray::allocate({1, set.channels, 1, set.tokens}, coreml::DataType::Float16, nullptr);
  x->assign(activation(set));
  coreml::Error error;
  model->predict({{"x", x}}, {}, &error);  // warm-up
  for (auto _ : state) {
    benchmark::DoNotOptimize(model->predict({{"x", x}}, {}, &error));
  }
  state.SetItemsProcessed(state.iterations() * set.tokens);
}

at::Tensor rounded(const at::Tensor& v) { return v.to(at::kHalf).to(at::kFloat); }

at::Tensor linear(const Layer& l, const at::Tensor& x) {
  const auto s = x.sizes();
  const at::Tensor y = at::matmul(l.weight, x.reshape({s[0], s[1], s[2] * s[3]})) * l.scale + l.bias;
  return rounded(y.view({s[0], l.weight.size(0), s[2], s[3]}));
}

// The same operations over float32 weights converted once, ahead of time; input and output go
// through multi-arrays as in a prediction.
void predict_float_weights(benchmark::State& state, const FfnSet& set) {
  const omb::bench::ThreadScope threads(kThreads);
  Sets& sets = Sets::get();
  const std::vector<Layer>& layers = set.wan ? sets.wan : sets.flash;
  const coreml::MultiArrayRef x =
      coreml::MultiArray::allocate({1, set.channels, 1, set.tokens}, coreml::DataType::Float16, nullptr);
  x->assign(activation(set));
  const auto run = [&] {
    at::NoGradGuard no_grad;
    const at::Tensor in = x->to_float();
    at::Tensor y;
    if (set.wan) {
      y = linear(layers[1], rounded(at::gelu(linear(layers[0], in), "tanh")));
    } else {
      const std::vector<at::Tensor> gu = at::chunk(linear(layers[0], in), 2, 1);
      y = linear(layers[1], rounded(rounded(at::silu(gu[0])) * gu[1]));
    }
    coreml::MultiArrayRef out =
        coreml::MultiArray::allocate({1, set.channels, 1, set.tokens}, coreml::DataType::Float16, nullptr);
    out->assign(y);
    return out;
  };
  run();  // warm-up
  for (auto _ : state) benchmark::DoNotOptimize(run());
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
