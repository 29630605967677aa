// The Neural Engine feed-forward probe: manifests, artifact verification, binding into the DiT graph,
// the registry behind ombrel2_ane::ffn, the Core ML forward pass and its report.
#include "native/torch/ane_ffn.h"

#include "native/common/float16.h"
#include "native/common/utf8.h"
#include "native/platform/cpu_form.h"
#include "native/torch/ane_ffn_forms.h"
#include "native/platform/common_crypto.h"
#include "native/platform/coreml.h"
#include "native/platform/mps.h"

#include <nlohmann/json.hpp>
#include <torch/csrc/jit/ir/ir.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace omb::torch_backend {
namespace {

namespace fs = std::filesystem;
namespace coreml = platform::coreml;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::mutex registry_mutex;
// A bound graph carries only an integer, which this map turns back into its probe. The pointers
// are weak so that a graph or the registry does not keep a probe alive.
std::map<std::int64_t, std::weak_ptr<AneFfn>> registry;
// Each probe takes a fresh id, so a graph that outlives its probe finds no entry instead of
// someone else's probe.
std::atomic<std::int64_t> next_id{1};

json read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("ANE manifest missing");
  return json::parse(in);
}

// The file is hashed in pieces of 65536 bytes. The last read usually comes up short and sets the
// fail bit, yet gcount still tells how much arrived: 100000 bytes are hashed as 65536 and then
// 34464.
std::string sha(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("ANE artifact missing");
  platform::Sha256 digest;
  std::vector<char> buffer(65536);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) throw std::runtime_error("ANE artifact read failed");
    digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error("ANE artifact read failed");
  return digest.finish_hex();
}

// `root` must already be canonical, because the containment test compares path text. Resolving the
// entry first removes symbolic links and "..", so a file outside the root shows up as a relative
// path that starts with "..". The cheap size comparison comes before the hash, and a file that
// does not exist makes canonical throw.
fs::path verify(const fs::path& root, const json& entry) {
  const fs::path p = fs::canonical(root / entry.at("file").get<std::string>());
  const fs::path relative = p.lexically_relative(root);
  const json& bytes = entry.at("bytes");
  if (!bytes.is_number()) (void)bytes.get<std::uint64_t>();  // the JSON library's type error
  const auto digest = entry.at("sha256").get<std::string>();
  // The size is compared as a JSON number: converting a huge or negative one would be undefined or wrap.
  if (relative.empty() || relative.begin()->string() == ".." || bytes != json(fs::file_size(p)) ||
      sha(p) != digest)
    throw std::runtime_error("ANE artifact integrity mismatch");
  return p;
}

void check(const coreml::Error* error) {
  if (error) throw std::runtime_error("CoreML FFN: " + error->localized_description);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

at::Tensor invoke(at::Tensor x, std::int64_t context) {
  // Declared outside the lock's scope on purpose: it keeps the probe alive during forward, and
  // should it be the last owner, the destructor runs after registry_mutex is released and can take
  // it again. The slow forward call also runs without holding the registry.
  std::shared_ptr<AneFfn> probe;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    const auto it = registry.find(context);
    if (it != registry.end()) probe = it->second.lock();
  }
  if (!probe) throw std::runtime_error("ANE FFN context expired");
  return probe->forward(x);
}

// The kernel catches all backends, so the dispatcher does not filter the tensor's device; forward
// checks that itself.
const c10::RegisterOperators registration = c10::RegisterOperators().op(
    "ombrel2_ane::ffn(Tensor x, int context) -> Tensor",
    c10::RegisterOperators::options().catchAllKernel<decltype(invoke), &invoke>());

}  // namespace

struct AneFfn::Impl {
  fs::path model_dir;
  fs::path capture_dir;
  json capture_manifest;
  json model_manifest;
  coreml::ModelRef model;
  // One input array per bucket of rows, allocated once and refilled by every forward call.
  std::vector<coreml::MultiArrayRef> inputs;
  std::int32_t rows = 1376;
  std::int32_t hidden = 2560;
  // Rows per prediction. With 512, the 1376 rows take three predictions at offsets 0, 512 and
  // 1024, the last one holding 352 real rows and 160 of padding.
  std::int32_t bucket = 0;
  std::int64_t id = 0;
  // Held for the whole of forward, since calls share the input arrays as well as the counters;
  // mutable so that the const report can lock it.
  mutable std::mutex mutex;
  std::uint64_t ffn_calls = 0;
  std::uint64_t predictions = 0;
  std::uint64_t bound_graphs = 0;
  double input_seconds = 0;
  double prediction_seconds = 0;
  double output_seconds = 0;
  double bridge_seconds = 0;
  double model_instance_load_seconds = 0;
  double upstream_gpu_wait_seconds = 0;
};

AneFfn::AneFfn(const fs::path& model_dir, const fs::path& capture_dir)
    : impl(std::make_unique<Impl>()) {
  Impl& s = *impl;
  s.id = next_id++;
  // Both folders are made canonical here because verify relies on it.
  s.model_dir = fs::canonical(model_dir);
  s.capture_dir = fs::canonical(capture_dir);
  s.model_manifest = read_json(s.model_dir / "manifest.json");
  s.capture_manifest = read_json(s.capture_dir / "manifest.json");
  const json& m = s.model_manifest;
  const json& c = s.capture_manifest;
  // The model manifest records the hash of the capture manifest, which ties a model to one exact
  // capture. A missing key makes `at` throw the JSON library's own error.
  if (m.at("schema") != "ombrel2-ffn-coreml-v1" || c.at("schema") != "ombrel2-ffn-capture-v1" ||
      m.at("capture_manifest_sha256") != sha(s.capture_dir / "manifest.json") || c.at("layer") != 0 ||
      c.at("branch") != "video" || c.at("source_dtype") != "bfloat16")
    throw std::runtime_error("ANE FFN capture binding mismatch");
  if (c.at("rows") != 1376 || c.at("hidden") != 2560 || c.at("width") != 6912 ||
      m.at("hidden") != 2560 || m.at("width") != 6912 || m.at("capture_rows") != 1376)
    throw std::runtime_error("ANE FFN geometry mismatch");
  // A fraction is cut towards zero, as the JSON library converts it; a float far outside the range
  // is refused before the conversion, which would be undefined.
  const json& rows = m.at("rows");
  // A value such as 512.7 goes on as 512, while 0.5 or -0.5 passes here, becomes 0 and is refused
  // by the range test below.
  if (rows.is_number_float() && !(rows.get<double>() > -1 && rows.get<double>() < 4096))
    throw std::runtime_error("ANE FFN invalid bucket");
  const auto bucket = rows.get<std::int64_t>();
  if (bucket < 1 || bucket > 2048) throw std::runtime_error("ANE FFN invalid bucket");
  s.bucket = static_cast<std::int32_t>(bucket);
  for (const auto& [key, entry] : c.at("weights").items()) verify(s.capture_dir, entry);
  // In this manifest the file name is the key, so it is copied into the entry to give verify the
  // form it reads.
  for (const auto& [key, entry] : m.at("files").items()) {
    json copy = entry;
    copy["file"] = key;
    verify(s.model_dir, copy);
  }

  // The load time covers the model and the input arrays, but not the hashing above.
  const Clock::time_point start = Clock::now();
  coreml::ModelConfiguration configuration;
  configuration.compute_units = coreml::ComputeUnits::CPUAndNeuralEngine;
  coreml::Error error;
  s.model = coreml::Model::load(s.model_dir / "ffn.mlmodelc", configuration, &error);
  if (!s.model) {
    if (!error.localized_description.empty()) check(&error);
    throw std::runtime_error("ANE FFN model load failed");
  }
  // Rounds the bucket count up: a bucket of 1376 or more gives one array, 512 gives three.
  for (std::int64_t offset = 0; offset < s.rows; offset += s.bucket) {
    coreml::Error allocation;
    coreml::MultiArrayRef array =
        coreml::MultiArray::allocate({1, s.hidden, 1, s.bucket}, coreml::DataType::Float16, &allocation);
    if (!array) check(&allocation);
    // pack_into writes channel c of row i at c * bucket + i straight into the array, so its memory
    // must be laid out without gaps. Outputs are not held to this, as unpack takes their strides.
    if (array->strides()[1] != s.bucket || array->strides()[3] != 1)
      throw std::runtime_error("unexpected CoreML input layout");
    s.inputs.push_back(std::move(array));
  }
  s.model_instance_load_seconds = seconds(Clock::now() - start);
}

AneFfn::~AneFfn() {
  {
    // Erasing an id that was never bound does nothing.
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry.erase(impl->id);
  }
  impl.reset();
}

// All checks on weights and signature come before the first change to the graph, so a module that
// fails them is left as it was.
void AneFfn::bind(torch::jit::Module& dit) {
  Impl& s = *impl;
  torch::jit::Module target = dit;
  for (const char* name : {"model", "dit_model", "blocks", "0", "mlp", "vid"})
    target = target.attr(name).toModule();
  // TorchScript keeps methods on the class type, so rewriting forward changes every module of that
  // type. The count must be exactly one, the target itself, or other layers would be sent to the
  // probe too.
  int same_class = 0;
  for (const torch::jit::NameModule& named : dit.named_modules())
    if (named.value.type() == target.type()) ++same_class;
  if (same_class != 1) throw std::runtime_error("ANE target method aliases other DiT modules");

  for (const auto& [key, name] : {std::pair<const char*, const char*>{"gate", "proj_in_gate"},
                                  {"up", "proj_in"},
                                  {"down", "proj_out"}}) {
    const torch::jit::Module layer = target.attr(name).toModule();
    // Widening to float32 on the CPU gives the layout the capture is compared in; a BFloat16
    // weight widens without loss.
    const at::Tensor w = layer.attr("weight").toTensor().to(at::kCPU).to(at::kFloat).contiguous();
    const json& entry = s.capture_manifest.at("weights").at(key);
    // Four bytes per float32: a 6912 x 2560 weight takes 70778880 bytes.
    const std::uint64_t bytes = 4 * static_cast<std::uint64_t>(w.numel());
    // Compared as JSON: converting the manifest's numbers could be undefined or wrap.
    if (entry.at("shape") != json(w.sizes().vec()) || entry.at("bytes") != json(bytes))
      throw std::runtime_error("ANE graph weight shape mismatch");
    std::ifstream in(s.capture_dir / entry.at("file").get<std::string>(), std::ios::binary);
    std::vector<char> data(bytes);
    // The comparison is bit for bit, so even 0.0 against -0.0 counts as a difference. A file
    // shorter than expected fails the read.
    if (!in.read(data.data(), static_cast<std::streamsize>(bytes)) ||
        std::memcmp(data.data(), w.data_ptr<float>(), bytes) != 0)
      throw std::runtime_error("ANE graph weights differ from capture");
    // The comparison above covers only the weight, so a layer with a bias would compute something
    // the capture does not describe.
    if (layer.hasattr("bias") && !layer.attr("bias").isNone())
      throw std::runtime_error("ANE graph bias unsupported");
  }
  const std::shared_ptr<torch::jit::Graph> graph = target.get_method("forward").graph();
  // The two inputs are the module itself and the activation, which is why the call below takes
  // input 1.
  if (graph->inputs().size() != 2 || graph->outputs().size() != 1)
    throw std::runtime_error("unexpected ANE target signature");
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // shared_from_this throws if no shared pointer owns the probe. Registering first means that
    // this happens before the graph is touched, and that the id resolves as soon as the graph can
    // run.
    registry[s.id] = std::weak_ptr<AneFfn>(shared_from_this());
  }
  torch::jit::Node* ret = graph->return_node();
  torch::jit::Node* call = nullptr;
  torch::jit::Node* constant = nullptr;
  {
    // New nodes go just before the return node, the constant ahead of the call that uses it.
    torch::jit::WithInsertPoint guard(ret);
    torch::jit::Value* id = graph->insertConstant(s.id);
    constant = id->node();
    call = graph->create(c10::Symbol::fromQualString("ombrel2_ane::ffn"), {graph->inputs()[1], id}, 1);
    call->output()->setType(c10::TensorType::get());
    graph->insertNode(call);
  }
  // The return must let go of the old result first, because a node can be destroyed only once
  // nothing uses its outputs.
  ret->replaceInput(0, call->output());
  // Nodes are collected before any is destroyed, since destroying them during the walk would break
  // the iteration. Going backwards removes each user before the node it reads from. The new call
  // reads only the graph input and the constant, so it needs none of them.
  std::vector<torch::jit::Node*> doomed;
  for (torch::jit::Node* node : graph->nodes())
    if (node != call && node != constant) doomed.push_back(node);
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) (*it)->destroy();
  graph->lint();
  ++s.bound_graphs;
}

at::Tensor AneFfn::forward(const at::Tensor& x) {
  Impl& s = *impl;
  std::lock_guard<std::mutex> lock(s.mutex);
  at::NoGradGuard no_grad;
  if (x.device() != platform::mps::device() || x.scalar_type() != at::kBFloat16 || x.dim() != 2 ||
      x.size(0) != s.rows || x.size(1) != s.hidden)
    throw std::runtime_error("ANE FFN expected MPS BF16 [1376,2560]");
  const Clock::time_point t0 = Clock::now();
  // Waiting here charges unfinished device work to the upstream wait instead of to the input
  // conversion that follows.
  platform::mps::synchronize();
  const Clock::time_point t1 = Clock::now();
  const at::Tensor host = x.to(at::kCPU).to(at::kFloat).contiguous();
  // Array k takes the rows from k * bucket on; pack_into fills whatever lies past row 1376 with
  // zeros.
  for (std::size_t k = 0; k < s.inputs.size(); ++k) {
    ffn_probe::pack_into(host.data_ptr<float>(), s.rows, s.hidden, static_cast<int>(k) * s.bucket, s.bucket,
                         static_cast<std::uint16_t*>(s.inputs[k]->data_pointer()));
  }
  const Clock::time_point t2 = Clock::now();
  std::vector<coreml::MultiArrayRef> outputs;
  for (const coreml::MultiArrayRef& input : s.inputs) {
    coreml::Error error;
    std::optional<coreml::FeatureProvider> result = s.model->predict({{"x", input}}, {}, &error);
    if (!result) check(&error);
    const auto it = result->find("y");
    // Type and shape are checked because unpack reads the raw memory as halves and trusts the
    // geometry it is given.
    if (it == result->end() || !it->second || it->second->data_type() != coreml::DataType::Float16 ||
        it->second->shape() != std::vector<std::int64_t>{1, s.hidden, 1, s.bucket})
      throw std::runtime_error("ANE FFN unexpected output shape");
    outputs.push_back(it->second);
  }
  const Clock::time_point t3 = Clock::now();
  std::vector<float> out(static_cast<std::size_t>(s.rows) * s.hidden, 0.0f);
  for (std::size_t k = 0; k < outputs.size(); ++k)
    ffn_probe::unpack(static_cast<const std::uint16_t*>(outputs[k]->data_pointer()), out.data(), s.rows,
                      s.hidden, static_cast<int>(k) * s.bucket, s.bucket,
                      static_cast<std::size_t>(outputs[k]->strides()[1]),
                      static_cast<std::size_t>(outputs[k]->strides()[3]));
  // from_blob only borrows `out`; the conversion to BFloat16 makes a tensor with its own storage
  // before the upload.
  at::Tensor result = platform::mps::upload(
      at::from_blob(out.data(), {s.rows, s.hidden}, at::kFloat).to(at::kBFloat16));
  // Without this wait the output time could leave out device work still pending from the upload.
  platform::mps::synchronize();
  const Clock::time_point now = Clock::now();
  // Totals change only after everything has succeeded, so a call that throws is not counted. The
  // four stages share their boundaries and add up to the bridge time, apart from rounding.
  s.upstream_gpu_wait_seconds += seconds(t1 - t0);
  s.input_seconds += seconds(t2 - t1);
  s.prediction_seconds += seconds(t3 - t2);
  s.output_seconds += seconds(now - t3);
  s.bridge_seconds += seconds(now - t0);
  s.ffn_calls += 1;
  s.predictions += outputs.size();
  return result;
}

std::string AneFfn::report() const {
  const Impl& s = *impl;
  std::lock_guard<std::mutex> lock(s.mutex);
  // Several entries are constants, not measurements: the compute policy permits the Neural Engine,
  // but nothing here observes where Core ML ran the model.
  const json report = {
      {"bound_graphs", s.bound_graphs},
      {"branch", "video"},
      {"bridge_seconds", s.bridge_seconds},
      {"bucket", s.bucket},
      {"capture_manifest_sha256", s.model_manifest.at("capture_manifest_sha256")},
      {"enabled", true},
      {"fallback_to_gpu", false},
      {"ffn_calls", s.ffn_calls},
      {"input_seconds", s.input_seconds},
      {"layer", 0},
      // The path's own bytes where they are text; other bytes as "\xNN", so the report stays JSON.
      {"model", utf8::escape_invalid(s.model_dir.string())},
      {"model_instance_load_seconds", s.model_instance_load_seconds},
      {"observed_physical_ane_execution", false},
      {"output_seconds", s.output_seconds},
      {"policy", "cpu_and_neural_engine"},
      {"precision", "fp16_coreml_bf16_return"},
      {"prediction_seconds", s.prediction_seconds},
      {"predictions", s.predictions},
      {"upstream_gpu_wait_seconds", s.upstream_gpu_wait_seconds},
  };
  return report.dump(-1, ' ', /*ensure_ascii=*/false);
}

namespace {

void check_pack_geometry(const float* x, int rows, int hidden, int offset, int bucket) {
  // Because offset must be below rows, at least one real row remains to be packed.
  if (!x || rows <= 0 || hidden <= 0 || offset < 0 || offset >= rows || bucket <= 0)
    throw std::invalid_argument("invalid pack geometry");
}

// The plain loop: rows offset .. offset + n - 1 into r (hidden x bucket), failing at the first
// value in row order that is not finite or does not fit FP16.
void pack_rows_reference(const float* x, int hidden, int offset, int n, int bucket, std::uint16_t* r) {
  for (int i = 0; i < n; ++i) {
    const float* row = x + static_cast<std::size_t>(offset + i) * hidden;
    for (int c = 0; c < hidden; ++c) {
      const float v = row[c];
      // Tested before the conversion so that an infinite input and a finite one that is too large
      // give different messages.
      if (!std::isfinite(v)) throw std::invalid_argument("nonfinite FFN input");
      const std::uint16_t h = bx::detail::half_from_float(v);
      // Masking off the sign catches both infinities. 65504 is the largest finite half, 0x7BFF;
      // 70000 becomes 0x7C00 and -70000 becomes 0xFC00.
      if ((h & 0x7FFFu) == 0x7C00u) throw std::invalid_argument("FP16 input overflow");
      // Rows become columns: with a bucket of 512, channel 2 of the block's row 3 lands at 2 * 512
      // + 3 = 1027.
      r[static_cast<std::size_t>(c) * bucket + i] = h;
    }
  }
}


}  // namespace

void ffn_probe::pack_into(const float* x, int rows, int hidden, int offset, int bucket, std::uint16_t* out) {
  check_pack_geometry(x, rows, hidden, offset, bucket);
  if (!out) throw std::invalid_argument("invalid pack geometry");
  const int n = std::min(bucket, rows - offset);
  // The packing loops write only n values per channel, so the rest is cleared here. At offset 1024
  // of 1376 rows with a bucket of 512, n is 352 and each channel gets 160 zeros.
  if (n < bucket) {
    for (int c = 0; c < hidden; ++c)
      std::fill_n(out + static_cast<std::size_t>(c) * bucket + n, bucket - n, std::uint16_t{0});
  }
  // The vector form of the active processor form; the plain loop when it refuses a value.
  namespace cpu = platform::cpu;
#if defined(__x86_64__)
  // A kernel returns false when it meets a value it must refuse, without saying which. Control
  // then drops to the plain loop, which starts over and throws the exact error for the first such
  // value. A refusal by AVX-512 does not try AVX2.
  if (cpu::use(cpu::Form::avx512)) {
    if (ffn_probe_forms::pack_rows_avx512(x, hidden, offset, n, bucket, out)) return;
  } else if (cpu::use(cpu::Form::avx2)) {
    if (ffn_probe_forms::pack_rows_avx2(x, hidden, offset, n, bucket, out)) return;
  }
#endif
  pack_rows_reference(x, hidden, offset, n, bucket, out);
}

std::vector<std::uint16_t> ffn_probe::pack(const float* x, int rows, int hidden, int offset, int bucket) {
  // Checked before the allocation as well, since a negative size would turn into an enormous one
  // when made unsigned.
  check_pack_geometry(x, rows, hidden, offset, bucket);
  std::vector<std::uint16_t> r(static_cast<std::size_t>(hidden) * bucket);
  pack_into(x, rows, hidden, offset, bucket, r.data());
  return r;
}

std::vector<std::uint16_t> ffn_probe::pack_reference(const float* x, int rows, int hidden, int offset,
                                                     int bucket) {
  check_pack_geometry(x, rows, hidden, offset, bucket);
  // The zeros given here serve as the padding rows, which the plain loop leaves alone.
  std::vector<std::uint16_t> r(static_cast<std::size_t>(hidden) * bucket, 0);
  pack_rows_reference(x, hidden, offset, std::min(bucket, rows - offset), bucket, r.data());
  return r;
}

void ffn_probe::unpack(const std::uint16_t* y, float* out, int rows, int hidden, int offset, int bucket,
                       std::size_t channel_stride, std::size_t row_stride) {
  if (!y || !out || rows <= 0 || hidden <= 0 || offset < 0 || offset >= rows || bucket <= 0 ||
      channel_stride == 0 || row_stride == 0)
    throw std::invalid_argument("invalid unpack geometry");
  // Only real rows are copied back, so the padding of the last bucket does not reach `out`.
  const int n = std::min(bucket, rows - offset);
  for (int i = 0; i < n; ++i) {
    float* row = out + static_cast<std::size_t>(offset + i) * hidden;
    for (int c = 0; c < hidden; ++c) {
      // The strides allow for gaps between channels: with a channel stride of 544 and a row stride
      // of 1, row 3 of channel 2 is read at 3 + 1088 = 1091.
      const float v = bx::detail::float_from_half(y[i * row_stride + c * channel_stride]);
      // An overflow inside the model shows up here as infinity or NaN. Rows before the failing
      // value have already been written to `out`.
      if (!std::isfinite(v)) throw std::invalid_argument("nonfinite CoreML output");
      row[c] = v;
    }
  }
}

}  // namespace omb::torch_backend
