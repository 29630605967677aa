// Graph package generator.
#include "tests/support/graph_package.h"

#include "native/platform/common_crypto.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/csrc/jit/frontend/resolver.h>
#include <torch/csrc/jit/frontend/sugared_value.h>

#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace omb::test {
namespace fs = std::filesystem;
namespace {

// `ops.<namespace>.<name>` in TorchScript source, as exported graphs call registered operators.
struct OperatorNamespaces : torch::jit::SugaredValue {
  std::string kind() const override { return "operator namespaces"; }
  std::shared_ptr<torch::jit::SugaredValue> attr(const torch::jit::SourceRange&,
                                                 torch::jit::GraphFunction&,
                                                 const std::string& field) override {
    // Looking up `ops.x` yields the builtin module `x`, and the next attribute on that selects the
    // operator, so `ops.qdnx_demo.w8linear` resolves to `qdnx_demo::w8linear`. No list of
    // namespaces is kept here.
    return std::make_shared<torch::jit::BuiltinModule>(field);
  }
};

struct SourceResolver : torch::jit::Resolver {
  std::shared_ptr<torch::jit::SugaredValue> resolveValue(const std::string& name,
                                                         torch::jit::GraphFunction& function,
                                                         const torch::jit::SourceRange& loc) override {
    // Only the bare name `ops` is intercepted. Everything else, `torch` included, must fall
    // through to the native resolver or ordinary TorchScript source would stop compiling.
    if (name == "ops") return std::make_shared<OperatorNamespaces>();
    return torch::jit::nativeResolver()->resolveValue(name, function, loc);
  }
  c10::TypePtr resolveType(const std::string& name, const torch::jit::SourceRange& loc) override {
    return torch::jit::nativeResolver()->resolveType(name, loc);
  }
};

}  // namespace

const std::vector<Geometry>& accepted_geometries() {
  // Rows are {output_height, output_width, height, padded_width}. In each row the last two are the
  // first two rounded up to a multiple of 16: 682 becomes 688 (43 * 16) and 910 becomes 912 (57 *
  // 16).
  static const std::vector<Geometry> geometries = {
      {1280, 720, 1280, 720}, {910, 512, 912, 512}, {512, 512, 512, 512},
      {512, 682, 512, 688},   {512, 910, 512, 912},
  };
  return geometries;
}

torch::jit::Module make_module(const std::string& name, const std::string& source) {
  return make_module(name, source, {}, false);
}

torch::jit::Module make_module(const std::string& name, const std::string& source,
                               const std::vector<NamedTensor>& parameters, bool placeholders) {
  // Like exported modules, every module carries the "training" flag that eval() clears.
  const auto module_named = [](const std::string& type_name) {
    torch::jit::Module m(type_name);
    m.register_attribute("training", c10::BoolType::get(), true);
    return m;
  };
  torch::jit::Module module = module_named(name);
  for (const NamedTensor& parameter : parameters) {
    torch::jit::Module owner = module;  // a handle: registering through it changes `module`
    std::string type_name = name;
    std::string rest = parameter.name;
    // Walks the dotted path one submodule at a time, leaving the parameter's own name in `rest`.
    // With module name "DiT", "blocks.0.weight" passes through modules of type DiT_blocks and
    // DiT_blocks_0 and ends with `rest` = "weight". A name without a dot skips the loop and
    // registers on the root.
    for (std::size_t dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
      const std::string part = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
      type_name += "_" + part;
      // Parameters that share a prefix share the submodule: after "a.weight" has created `a`,
      // "a.bias" finds it and adds to it.
      if (!owner.hasattr(part)) owner.register_module(part, module_named(type_name));
      owner = owner.attr(part).toModule();
    }
    // A placeholder has shape [0] but takes the options of the real value, so its dtype and device
    // survive while its shape does not.
    owner.register_parameter(
        rest, placeholders ? at::empty({0}, parameter.value.options()) : parameter.value,
        /*is_buffer=*/false);
  }
  // Must come after the registrations, because compiling the source looks up `self.<name>` on the
  // module as it then stands.
  define_methods(module, source);
  return module;
}

void define_methods(torch::jit::Module& module, const std::string& source) {
  module.define(source, std::make_shared<SourceResolver>());
}

std::string convolution_scale_source(double factor) {
  std::ostringstream out;
  // Seventeen significant digits let any finite double survive the trip through text. The weight
  // has shape [C, 1, 1, 1] and the group count is x.size(1) = C, so each channel is convolved with
  // its own single weight and is simply multiplied by the factor.
  out << std::setprecision(17)
      << "def forward(self, x: Tensor) -> Tensor:\n"
         "  w = torch.full([x.size(1), 1, 1, 1], "
      << factor
      << ", dtype=x.dtype, device=x.device)\n"
         "  return torch._convolution(x, w, None, [1, 1], [0, 0], [1, 1], False, [0, 0], x.size(1),"
         " False, False, True, True)\n";
  return out.str();
}

Safetensors make_safetensors(const std::vector<NamedTensor>& tensors) {
  Safetensors contents{nlohmann::json::object(), std::string()};
  std::uint64_t offset = 0;
  for (const NamedTensor& tensor : tensors) {
    // Both conversions matter: the raw copy below reads `numel * element_size` bytes from one
    // pointer, which is correct only for a dense row-major tensor in host memory. `value` also
    // keeps that memory alive until the copy is done.
    const at::Tensor value = tensor.value.contiguous().cpu();
    std::string dtype;
    switch (value.scalar_type()) {
      case at::kBFloat16: dtype = "BF16"; break;
      case at::kHalf: dtype = "F16"; break;
      case at::kFloat: dtype = "F32"; break;
      default: throw std::invalid_argument("unsupported safetensors dtype for " + tensor.name);
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(value.numel() * value.element_size());
    // Offsets are [begin, end) and count from the start of the data section, not of the file. A
    // BF16 [2, 3] tensor followed by an F32 [4] one gets {0, 12} and {12, 28}. A tensor without
    // elements gets equal begin and end.
    contents.header[tensor.name] = {{"dtype", dtype},
                                    {"shape", value.sizes().vec()},
                                    {"data_offsets", {offset, offset + bytes}}};
    contents.data.append(static_cast<const char*>(value.data_ptr()), bytes);
    offset += bytes;
  }
  return contents;
}

void write_safetensors(const fs::path& file, const std::string& header_text, const std::string& data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::uint64_t length = header_text.size();
  char field[8];
  // Emits the lowest byte first whatever the host's byte order: a length of 300 (0x12C) becomes 2C
  // 01 and six zero bytes.
  for (char& byte : field) {
    byte = static_cast<char>(length & 0xff);
    length >>= 8;
  }
  out.write(field, sizeof field);
  out << header_text << data;
  // A failed open or write leaves the stream in a failed state, so this one check covers the steps
  // before it.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void write_safetensors(const fs::path& file, const Safetensors& contents) {
  write_safetensors(file, contents.header.dump(), contents.data);
}

nlohmann::json weights_record(const fs::path& file, const nlohmann::json& header) {
  // Size and hash are read back from disk, so the file must be completely written and closed
  // before this call. Only the file name is recorded, without its directory.
  return {{"file", file.filename().string()},
          {"bytes", fs::file_size(file)},
          {"sha256", file_sha256(file)},
          {"tensors", header}};
}

at::Tensor pack_w8(const at::Tensor& weight, const at::Tensor& scales) {
  const at::Tensor w = weight.to(at::kChar).contiguous().cpu();
  const at::Tensor s = scales.to(at::kBFloat16).contiguous().cpu();
  const std::int64_t n = w.size(0), k = w.size(1);
  // K must be even. Each row then accounts for K + 2 bytes, which over N rows is exactly the N * K
  // weights plus N two-byte scales: N = 3, K = 4 gives 3 x 3 elements, or 18 bytes = 12 + 6.
  at::Tensor packed = at::empty({n, k / 2 + 1}, at::kBFloat16);
  auto* bytes = static_cast<char*>(packed.data_ptr());
  std::memcpy(bytes, w.data_ptr(), static_cast<std::size_t>(n * k));
  // The scales form one block after all the weights; they are not interleaved with the rows, even
  // though the tensor's shape suggests a trailing column.
  std::memcpy(bytes + n * k, s.data_ptr(), static_cast<std::size_t>(n * 2));
  return packed;
}

W8Layer make_w8_layer(std::int64_t n, std::int64_t k, std::uint64_t seed) {
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  W8Layer layer;
  // The upper bound of randint is exclusive, hence 128 for a largest value of 127. Weights and
  // scales draw from the same generator, so swapping the two draws would change the layer a given
  // seed produces.
  layer.weight = at::randint(-128, 128, {n, k}, generator, at::TensorOptions().dtype(at::kChar));
  layer.scales = at::empty({n}).uniform_(1.0 / 256, 1.0 / 16, generator).to(at::kBFloat16);
  layer.packed = pack_w8(layer.weight, layer.scales);
  return layer;
}

std::string w8_forward_source(bool bias) {
  // The module that compiles this needs an attribute `packed`, and also `bias` when the flag is
  // set, registered beforehand.
  return std::string("def forward(self, x: Tensor) -> Tensor:\n"
                     "  return ops.qdnx_demo.w8linear(x, self.packed, ") +
         (bias ? "self.bias" : "None") + ")\n";
}

std::string file_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  platform::Sha256 hash;
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read normally comes up short and fails the stream, yet its bytes still count, so
    // gcount() is hashed rather than the chunk size. An empty file contributes zero bytes and gets
    // the hash of empty input.
    hash.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  return hash.finish_hex();
}

nlohmann::json file_record(const fs::path& file) {
  return {{"bytes", fs::file_size(file)}, {"sha256", file_sha256(file)}};
}

nlohmann::json read_manifest(const fs::path& dir) {
  std::ifstream in(dir / "manifest.json");
  // A missing or malformed manifest surfaces as a parse exception from the JSON library.
  return nlohmann::json::parse(in);
}

void write_manifest(const fs::path& dir, const nlohmann::json& manifest) {
  std::ofstream out(dir / "manifest.json", std::ios::binary | std::ios::trunc);
  out << manifest.dump(2);
  if (!out) throw std::runtime_error("cannot write manifest");
}

nlohmann::json write_package(const fs::path& dir, const PackageOptions& options) {
  fs::create_directories(dir);
  const bool external = !options.weights_dir.empty();
  if (external) fs::create_directories(options.weights_dir);
  nlohmann::json files = nlohmann::json::object();
  const auto save = [&](const std::string& file, const std::string& name,
                        const std::string& source) {
    // The graph has to be saved before file_record can measure and hash it. Every graph receives
    // the full parameter list, whether or not its source uses it.
    make_module(name, source, options.parameters, external).save((dir / file).string());
    nlohmann::json record = file_record(dir / file);
    if (external) {
      // "dit-5.pt" maps to "dit-5.safetensors", so each graph has a weights file of its own even
      // though the contents are equal.
      const fs::path weights = options.weights_dir / (fs::path(file).stem().string() + ".safetensors");
      const Safetensors contents = make_safetensors(options.parameters);
      write_safetensors(weights, contents);
      record["weights"] = weights_record(weights, contents.header);
    }
    files[file] = record;
  };
  // The default frames {1, 5} give six graphs here plus the single postprocess graph, which does
  // not depend on the frame count: seven entries in `files`.
  for (int n : options.frames) {
    const std::string suffix = "-" + std::to_string(n) + ".pt";
    save("encode" + suffix, "Encode", options.sources.encode);
    save("dit" + suffix, "DiT", options.sources.dit);
    save("decode" + suffix, "Decode", options.sources.decode);
  }
  save("postprocess.pt", "Postprocess", options.sources.postprocess);

  nlohmann::json manifest = {
      {"format_version", 1},
      {"backend", "libtorch-cpp-mps"},
      {"torch_version", "2.14.1"},
      {"python_aligned", options.python_aligned},
      {"offloadable", options.offloadable},
      {"external_weights", external},
      {"height", options.geometry.height},
      {"output_height", options.geometry.output_height},
      {"output_width", options.geometry.output_width},
      {"padded_width", options.geometry.padded_width},
      {"frames", options.frames},
      {"files", files},
  };
  // A JSON merge patch recurses into objects but replaces arrays whole: {"files": {"dit-1.pt":
  // null}} drops that one record, while a new "frames" array supersedes the old one. It alters the
  // manifest only; the graphs on disk stay as written.
  manifest.merge_patch(options.manifest_patch);
  write_manifest(dir, manifest);
  return manifest;
}

}  // namespace omb::test
