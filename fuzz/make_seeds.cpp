// Writes the seed corpora of the fuzz targets with the test fixture generators:
//   make_seeds <corpus root> [<target>...]
// fills <corpus root>/<target>/ for every named target (all when none is named). Seeds are small
// (a few kilobytes at most) and deterministic for a given ffmpeg and libtorch; they are committed
// under fuzz/corpus/, so this runs only when a generator or a format changes. Existing seeds of a
// target are kept: regression inputs live beside the generated ones.
#include "fuzz/ffn_probe_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/hybrid_recipe_fixture.h"
#include "native/braxen/hybrid/hybrid_graph_cache.h"
#include "native/platform/common_crypto.h"
#include "tests/support/app_bundle.h"
#include "tests/support/braxen_checkpoints.h"
#include "tests/support/clips.h"
#include "tests/support/coreml_models.h"
#include "tests/support/dit_fixture.h"
#include "tests/support/graph_package.h"
#include "tests/support/still_images.h"
#include "tests/support/temp_dir.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace omb;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void copy_seed(const fs::path& from, const fs::path& to) {
  test::write_bytes(to, read_file(from));
}

// Strings tables: the generator's quoted tables in every encoding, and the syntax it never writes
// (comments, unquoted strings, single quotes, key-only entries, every escape).
void strings_file_seeds(const fs::path& out) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"Ombrel2 cannot run on this Mac", "Ombrel2 läuft auf diesem Mac nicht"},
      {"退出", "終了 😀"},
      {"quote \" and backslash \\", "tab\there"}};
  const std::pair<test::TextEncoding, const char*> encodings[] = {
      {test::TextEncoding::utf8, "utf8"},
      {test::TextEncoding::utf8_bom, "utf8-bom"},
      {test::TextEncoding::utf16le_bom, "utf16le"},
      {test::TextEncoding::utf16be_bom, "utf16be"}};
  for (const auto& [encoding, name] : encodings) {
    test::write_strings_table(out / (std::string("table-") + name + ".strings"), entries, encoding);
  }
  const std::string syntax =
      "/* block comment */ // line comment\n"
      "unquoted.key_1 = 'single-quoted';\n"
      "\"key only\";\n"
      "\"escapes\" = \"\\a\\b\\f\\n\\r\\t\\v\\\"\\'\\\\ \\101\\7 \\U00e9 \\UD83D\\UDE00 \\UDC00 \\q\";\n"
      "$+/:.- = \"later\";\n$+/:.- = \"replaced\";\n";
  test::write_bytes(out / "syntax.strings", test::encode_text(syntax, test::TextEncoding::utf8));
  test::write_bytes(out / "syntax-utf16le.strings",
                    test::encode_text(syntax, test::TextEncoding::utf16le_bom));
}

// Movies: tiny H.264 clips as ffmpeg writes them (edit lists, B-frames, pixel aspect, an audio
// track, a 64-bit box size), and header patches the tests use (matrix, edit entries).
void mp4_movie_seeds(const fs::path& out) {
  test::TempDir tmp;
  const auto grey = [](int level) {
    return test::make_rgb(16, 16, [level](int x, int y) {
      return test::Rgb{std::uint8_t(level), std::uint8_t(x * 8), std::uint8_t(y * 8)};
    });
  };
  const std::vector<std::string> fast = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                         "yuv420p", "-bf", "0", "-fflags", "+bitexact"};
  auto clip = [&](const std::string& name, int frames, std::vector<std::string> args) {
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < frames; ++i) pictures.push_back(grey(40 * i));
    const fs::path file = tmp / name;
    test::encode_rgb(file, 16, 16, pictures, "30", args);
    return file;
  };
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = fast;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  copy_seed(clip("plain.mp4", 2, fast), out / "plain.mp4");

  const fs::path delayed =
      clip("delayed.mp4", 2, with({"-vf", "setpts=PTS+0.5/TB", "-video_track_timescale", "600"}));
  copy_seed(delayed, out / "empty-edit.mp4");
  test::patch_edit(delayed, 0, 1, 100, 40);
  copy_seed(delayed, out / "trimmed-edit.mp4");

  copy_seed(clip("bframes.mp4", 4, {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2",
                                    "-x264-params", "b-adapt=0:scenecut=0", "-fflags", "+bitexact"}),
            out / "bframes.mp4");

  const fs::path rotated = clip("rotated.mp4", 1, with({"-vf", "setsar=4/3"}));
  test::patch_track_matrix(rotated, 0, {0, 1 << 16, 0, -(1 << 16), 0, 0, 16 << 16, 0, 1 << 30});
  copy_seed(rotated, out / "rotated-pasp.mp4");

  const fs::path odd_scales = clip("prime.mp4", 1,
                                   with({"-video_track_timescale", "65521", "-movie_timescale", "65537"}));
  test::patch_edit(odd_scales, 0, 0, 1, 0);
  copy_seed(odd_scales, out / "prime-timescales.mp4");

  const fs::path video = clip("video.mp4", 1, fast);
  const fs::path audio = tmp / "audio.m4a";
  test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.05", "-c:a", "aac",
                    "-fflags", "+bitexact", audio.string()});
  const fs::path both = tmp / "both.mov";
  test::run_ffmpeg({"-i", video.string(), "-i", audio.string(), "-map", "0", "-map", "1", "-c",
                    "copy", "-fflags", "+bitexact", both.string()});
  copy_seed(both, out / "video-audio.mov");

  const fs::path faststart = clip("faststart.mp4", 1, with({"-movflags", "+faststart"}));
  copy_seed(faststart, out / "faststart.mp4");
}

// Package manifests as the package generator writes them: every accepted geometry, one- and
// five-frame graph sets, and the flag and version variants the checks distinguish.
void package_manifest_seeds(const fs::path& out) {
  struct Variant {
    const char* name;
    test::PackageOptions options;
  };
  std::vector<Variant> variants;
  for (const test::Geometry& g : test::accepted_geometries()) {
    test::PackageOptions o;
    o.geometry = g;
    o.frames = {1};
    variants.push_back({nullptr, o});
  }
  test::PackageOptions both;
  variants.push_back({"frames-1-5", both});
  test::PackageOptions plain;
  plain.frames = {1};
  plain.python_aligned = false;
  plain.offloadable = false;
  variants.push_back({"not-aligned", plain});
  // Numbers no 32- or 64-bit integer holds, where converting them used to wrap or be undefined.
  test::PackageOptions wrapping;
  wrapping.frames = {1};
  wrapping.manifest_patch = {{"output_height", 4294967808ull},
                             {"height", 1e300},
                             {"files", {{"dit-1.pt", {{"bytes", 1e300}}}, {"encode-1.pt", {{"bytes", -1}}}}}};
  variants.push_back({"out-of-range-numbers", wrapping});
  test::TempDir weights;
  test::PackageOptions external;
  external.frames = {1};
  external.parameters = {{"scale", at::full({2}, 0.5)}, {"block.bias", at::zeros({3}).to(at::kBFloat16)}};
  external.weights_dir = weights.path();
  variants.push_back({"external-weights", external});
  test::PackageOptions version = plain;
  version.manifest_patch = {{"format_version", 1.0}, {"python_aligned", nullptr}, {"offloadable", nullptr}};
  variants.push_back({"version-1.0-no-flags", version});
  for (const Variant& v : variants) {
    test::TempDir dir;
    test::write_package(dir.path(), v.options);
    const std::string name =
        v.name != nullptr ? v.name
                          : "geometry-" + std::to_string(v.options.geometry.output_height) + "x" +
                                std::to_string(v.options.geometry.output_width);
    copy_seed(dir / "manifest.json", out / (name + ".json"));
  }
}

// Weights files as the package generator writes them: every dtype, submodule paths, a scalar, an
// empty tensor, an entry no parameter uses, and an empty header.
void safetensors_seeds(const fs::path& out) {
  const std::vector<test::NamedTensor> mixed = {
      {"proj.weight", at::arange(12).reshape({3, 4}).to(at::kBFloat16)},
      {"proj.bias", at::arange(3).to(at::kHalf) / 4},
      {"norm", at::linspace(-1, 1, 3)},
      {"scalar", at::full({}, 2.0)},
      {"empty", at::zeros({0, 5}).to(at::kHalf)}};
  test::write_safetensors(out / "mixed.safetensors", test::make_safetensors(mixed));
  test::write_safetensors(out / "one-f32.safetensors", test::make_safetensors({{"w", at::ones({2, 2})}}));
  test::write_safetensors(out / "empty-header.safetensors", "{}", "");
  // Nesting past the header's depth limit (refused before any comparison).
  test::write_safetensors(out / "nested-header.safetensors",
                          "{\"w\":" + std::string(17, '[') + std::string(17, ']') + "}", "");
  test::write_safetensors(out / "padded-header.safetensors",
                          test::make_safetensors({{"b", at::ones({1}).to(at::kBFloat16)}}).header.dump(2),
                          std::string(2, '\x3f'));
}

// W8 operator inputs: six bytes choosing the shapes and flaws (see w8_linear_fuzzer.cpp), then the
// bytes of a container packed by the layer generator, which also fill the activations.
void w8_linear_seeds(const fs::path& out) {
  struct Shape {
    int m, k, n;
    std::uint8_t flags;
  };
  const Shape shapes[] = {{1, 2, 1, 0x04},  {3, 16, 5, 0x44}, {8, 64, 33, 0x48},
                          {5, 78, 47, 0x4C}, {0, 8, 4, 0x04},  {4, 32, 8, 0x00}};
  for (const Shape& s : shapes) {
    const test::W8Layer layer = test::make_w8_layer(s.n, s.k, 7);
    const at::Tensor packed = layer.packed.contiguous();
    std::string bytes = {char(s.flags), char(s.m), char(s.k - 1), char(s.n - 1), 1, 1};
    bytes.append(static_cast<const char*>(packed.data_ptr()),
                 static_cast<std::size_t>(packed.numel()) * packed.element_size());
    test::write_bytes(out / ("m" + std::to_string(s.m) + "-k" + std::to_string(s.k) + "-n" +
                             std::to_string(s.n) + ".bin"),
                      bytes);
  }
}

// Still images: tiny JPEG, PNG and TIFF files from the image fixtures, with EXIF orientation blocks
// in both byte orders, and a bare EXIF block (a TIFF structure).
void image_header_seeds(const fs::path& out) {
  cv::Mat picture(6, 8, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) picture.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 30, y * 40, 90);
  }
  std::vector<std::uint8_t> rgb(8 * 6 * 3, 128);
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    test::write_bytes(out / name, bytes);
  };
  const std::vector<std::uint8_t> jpeg = test::encode_image(".jpg", picture, {cv::IMWRITE_JPEG_QUALITY, 30});
  const std::vector<std::uint8_t> png = test::encode_image(".png", picture);
  write("plain.jpg", jpeg);
  write("exif-6-be.jpg", test::with_jpeg_exif(jpeg, test::exif_orientation_block(6, true)));
  write("plain.png", png);
  write("exif-5-le.png", test::with_png_exif(png, test::exif_orientation_block(5, false)));
  write("orientation-7-be.tiff", test::tiff_rgb(8, 6, rgb, 7, true));
  write("orientation-3-le.tiff", test::tiff_rgb(8, 6, rgb, 3, false));
  write("no-orientation.tiff", test::tiff_rgb(8, 6, rgb, 0, false));
  write("opencv.tiff", test::encode_image(".tiff", picture));
  write("exif-block-8-le.bin", test::exif_orientation_block(8, false));
}

// Braxen checkpoints: a generic file, the Flash identities, a Wan checkpoint whose 300 ConvRot
// layers share one payload per companion (the smallest Wan file the store accepts) beside names of
// both translation tables.
void braxen_checkpoint_seeds(const fs::path& out) {
  const auto write = [&](const std::string& name, const test::CheckpointSpec& spec) {
    test::write_bytes(out / (name + ".safetensors"), test::safetensors_bytes(spec));
  };
  test::CheckpointSpec generic;
  generic.tensors = {test::tensor_spec("proj.weight", "BF16", {2, 3}), test::tensor_spec("scalar", "F32", {}),
                     test::tensor_spec("codes", "I8", {4}), test::tensor_spec("empty", "F16", {0, 3}),
                     test::tensor_spec("wide", "F64", {1}), test::tensor_spec("index", "I64", {2})};
  write("generic", generic);
  test::CheckpointSpec flash;
  flash.metadata = test::braxen_metadata("braxen-flash-x2-v1", 2);
  flash.tensors = {test::tensor_spec("decoder.weight", "F32", {2, 2}), test::tensor_spec("decoder.bias", "F32", {2})};
  write("flash-x2", flash);
  flash.metadata = test::braxen_metadata("pelrin-flash-v1", 4);
  write("flash-x4", flash);

  const std::string quant = R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":256})";
  const char* const projections[] = {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.o", "cross_attn.q",
                                     "cross_attn.k", "cross_attn.v", "cross_attn.o", "ffn.0", "ffn.2"};
  const auto wan = [&](const char* format, int factor, int blocks) {  // blocks of 10 layers
    test::CheckpointSpec spec;
    spec.metadata = test::braxen_metadata(format, factor);
    spec.tensors = {test::tensor_spec("head.head.weight", "BF16", {2, 2}),
                    test::tensor_spec("lq_proj_in.linear.weight", "BF16", {2}),
                    test::tensor_spec("positive_conditioning", "BF16", {1, 2}),
                    test::tensor_spec("blocks.0.modulation", "F32", {1, 6, 2}),
                    test::tensor_spec("blocks.0.norm3.weight", "F32", {2})};
    std::string first;
    for (int b = 0; b < blocks; ++b) {
      for (const char* projection : projections) {
        const std::string base = "blocks." + std::to_string(b) + "." + projection;
        test::TensorSpec meta = test::tensor_spec(base + ".comfy_quant", "U8", {std::int64_t(quant.size())});
        meta.raw = quant;
        test::TensorSpec weight = test::tensor_spec(base + ".weight", "I8", {128, 512});
        test::TensorSpec scale = test::tensor_spec(base + ".weight_scale", "F32", {128, 1});
        test::TensorSpec bias = test::tensor_spec(base + ".bias", "BF16", {128});
        if (!first.empty()) {
          meta.share = first + ".comfy_quant";
          weight.share = first + ".weight";
          scale.share = first + ".weight_scale";
          bias.share = first + ".bias";
        }
        for (test::TensorSpec* t : {&meta, &weight, &scale, &bias}) spec.tensors.push_back(*t);
        if (first.empty()) first = base;
      }
    }
    return spec;
  };
  write("wan-x4-300-layers", wan("pelrin-wan-v1", -1, 30));
}

// Streamed DiT inputs: a package manifest whose "dit-1.pt" record carries the weights record and the
// stage manifest, a NUL byte, then the weights file; with and without the resident rotary table.
void dit_stage_manifest_seeds(const fs::path& out) {
  for (const bool resident : {false, true}) {
    test::DitFixtureOptions options;
    options.rotary = true;
    const std::vector<test::NamedTensor> tensors = test::dit_parameters(options);
    const test::Safetensors contents = test::make_safetensors(tensors);
    test::TempDir tmp;
    const fs::path file = tmp / "dit-1.safetensors";
    test::write_safetensors(file, contents);
    nlohmann::json record = {{"bytes", 1}, {"sha256", std::string(64, '0')}};
    record["weights"] = test::weights_record(file, contents.header);
    record["streaming"] = test::stage_manifest(tensors);
    if (resident) record["resident_rotary_frequencies"] = true;
    const nlohmann::json manifest = {{"format_version", 1},      {"backend", "libtorch-cpp-mps"},
                                     {"torch_version", "2.14.1"}, {"external_weights", true},
                                     {"offloadable", true},       {"files", {{"dit-1.pt", record}}}};
    test::write_bytes(out / (resident ? "resident-rotary.bin" : "streamed.bin"),
                      fuzz::join_parts({manifest.dump(), read_file(file)}));
  }
}

// Compiled Core ML models: every operation of the stand-in, INT8 and float16 linears with and
// without scale and bias, and a template without its weights.
void coreml_model_seeds(const fs::path& out) {
  test::TempDir tmp;
  const auto write = [&](const std::string& name, const test::CompiledModelWriter& writer) {
    const fs::path model = tmp / (name + ".mlmodelc");
    writer.write(model);
    test::write_bytes(out / (name + ".bin"),
                      fuzz::join_parts({read_file(model / "model.json"), read_file(model / "weights" / "weight.bin")}));
  };
  {
    test::CompiledModelWriter w;
    w.input("x", {1, 4, 1, 3}).output("y", {1, 4, 1, 3});
    const std::uint64_t gate = w.add_int8({1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12, 13, -14, 15, -16,
                                           1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           -1, -1, -1, -1, -1, -1, -1, -1, 2, 2, 2, 2, 2, 2, 2, 2});
    const std::uint64_t scale = w.add_float16({0.5f, 0.25f, 0.125f, 1.0f, 0.5f, 0.25f, 0.125f, 1.0f, 1, 1, 1, 1});
    const std::uint64_t bias = w.add_float16({0.1f, 0.2f, 0.3f, 0.4f, 0, 0, 0, 0, 0, 0, 0, 0});
    w.linear("x", "h", 12, gate, &scale, &bias);
    w.operation({{"op", "split"}, {"inputs", {"h"}}, {"outputs", {"g", "u", "v"}}});
    w.operation({{"op", "silu"}, {"inputs", {"g"}}, {"outputs", {"s"}}});
    w.operation({{"op", "gelu"}, {"inputs", {"u"}}, {"outputs", {"t"}}});
    w.operation({{"op", "mul"}, {"inputs", {"s", "t"}}, {"outputs", {"m"}}});
    w.operation({{"op", "add"}, {"inputs", {"m", "v"}}, {"outputs", {"y"}}});
    write("int8-ffn", w);
  }
  {
    test::CompiledModelWriter w;
    w.input("x", {1, 3, 4, 4}, "float32").output("y", {1, 3, 4, 4}, "float32");
    w.operation({{"op", "pixel_unshuffle"}, {"inputs", {"x"}}, {"outputs", {"p"}}, {"factor", 2}});
    w.linear("p", "q", 12, w.add_float16(std::vector<float>(144, 0.125f)));
    w.operation({{"op", "pixel_shuffle"}, {"inputs", {"q"}}, {"outputs", {"y"}}, {"factor", 2}});
    write("float16-shuffle", w);
  }
  {
    test::CompiledModelWriter w;
    w.input("x", {1, 2, 1, 1}).output("y", {1, 2, 1, 1});
    w.operation({{"op", "silu"}, {"inputs", {"x"}}, {"outputs", {"y"}}});
    const fs::path model = tmp / "template.mlmodelc";
    w.write(model, /*with_weights=*/false);
    test::write_bytes(out / "no-weights.bin", fuzz::join_parts({read_file(model / "model.json"), ""}));
  }
}

// The half-precision bytes the asset cache derives from `count` source values of `type` at `offset`.
std::string derived_halves(const std::string& source, const std::string& type, std::size_t offset,
                           std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t half = 0;
    if (type == "BF16") {
      std::uint16_t bits = 0;
      std::memcpy(&bits, source.data() + offset + 2 * i, 2);
      half = braxen::detail::bf16_bits_to_half_bits(bits);
    } else {
      std::uint32_t bits = 0;
      std::memcpy(&bits, source.data() + offset + 4 * i, 4);
      half = braxen::detail::f32_bits_to_half_bits(bits);
    }
    out.push_back(static_cast<char>(half & 0xFF));
    out.push_back(static_cast<char>(half >> 8));
  }
  return out;
}

// Asset cache inputs: a recipe over the fixed checkpoints (spans of every type, an odd prefix, a
// float offset) with the blob digests it derives, then the two feed-forward manifests; and the
// variants the cache refuses.
void hybrid_recipe_seeds(const fs::path& out) {
  struct Span {
    const char* prefix;
    std::size_t offset;
    const char* type;
    std::size_t count;
  };
  const auto block = [](const std::string& source, const std::vector<Span>& spans) {
    nlohmann::json list = nlohmann::json::array();
    std::string blob;
    for (const Span& s : spans) {
      list.push_back({{"prefix", s.prefix}, {"offset", s.offset}, {"type", s.type}, {"count", s.count}});
      const std::string hex = s.prefix;
      for (std::size_t i = 0; i < hex.size(); i += 2) blob.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      if (std::string(s.type) == "I8") {
        blob += source.substr(s.offset, s.count);
      } else {
        blob += derived_halves(source, s.type, s.offset, s.count);
      }
    }
    return nlohmann::json{{"sha256", platform::sha256_hex(blob.data(), blob.size())}, {"spans", list}};
  };
  nlohmann::json recipe = {{"version", 1}};
  for (const char* name : {"wan", "flash"}) {
    const std::string source = fuzz::recipe_checkpoint(name);
    nlohmann::json blocks = nlohmann::json::array();
    blocks.push_back(block(source, {{"deadbeef01000000", 0, "I8", 64}, {"0a0b0", 100, "BF16", 16}, {"", 200, "F32", 8}}));
    blocks.push_back(block(source, {{"", 8, "F32", 4}}));
    recipe[name] = {{"source_size", source.size()},
                    {"source_sha256", platform::sha256_hex(source.data(), source.size())},
                    {"blocks", blocks}};
  }
  const nlohmann::json wan = {{"schema", "qdnx-wan-ffn-w8-v1"}, {"tokens", 1200}, {"input_channels", 3072},
                              {"intermediate_channels", 14336}};
  const nlohmann::json flash = {{"schema", "braxen-flash-int8-ffn-v1"}, {"tokens", 4800.0}, {"hidden", 512},
                                {"intermediate", 1408}, {"ane_intermediate", 1408}, {"fuse_residual", false}};
  const auto write = [&](const std::string& name, const nlohmann::json& r) {
    test::write_bytes(out / (name + ".bin"), fuzz::join_parts({r.dump(), wan.dump(), flash.dump()}));
  };
  write("recipe", recipe);
  nlohmann::json floats = recipe;
  floats["flash"]["blocks"][1]["spans"][0]["offset"] = 8.75;
  floats["flash"]["blocks"][1]["spans"][0]["count"] = 4.5;
  write("float-numbers", floats);
  nlohmann::json f16 = recipe;
  f16["wan"]["blocks"][1]["spans"][0]["type"] = "F16";
  write("span-type-f16", f16);
  nlohmann::json past_end = recipe;
  past_end["wan"]["blocks"][1]["spans"][0]["count"] = 1000;
  write("span-past-end", past_end);
}

// FFN probe manifests: the model manifest (whose capture digest the target fills in), a NUL byte,
// then the capture manifest, for a bucket that divides the rows and one that does not; and a
// manifest naming a file outside its folder.
void ffn_probe_manifest_seeds(const fs::path& out) {
  const auto entries = [](const std::vector<std::pair<std::string, std::string>>& files, bool with_name) {
    nlohmann::json list;
    for (const auto& [name, bytes] : files) {
      nlohmann::json entry = {{"bytes", bytes.size()}, {"sha256", platform::sha256_hex(bytes.data(), bytes.size())}};
      if (with_name) {
        entry["file"] = name;
        entry["shape"] = {2, 2};
        list[name.substr(0, name.find('.'))] = entry;
      } else {
        list[name] = entry;
      }
    }
    return list;
  };
  const nlohmann::json capture = {{"schema", "ombrel2-ffn-capture-v1"}, {"layer", 0}, {"branch", "video"},
                                  {"source_dtype", "bfloat16"}, {"rows", 1376}, {"hidden", 2560},
                                  {"width", 6912}, {"weights", entries(fuzz::probe_capture_files(), true)}};
  for (const int bucket : {344, 1000}) {
    const nlohmann::json model = {{"schema", "ombrel2-ffn-coreml-v1"}, {"capture_manifest_sha256", fuzz::kCaptureDigest},
                                  {"hidden", 2560}, {"width", 6912}, {"capture_rows", 1376}, {"rows", bucket},
                                  {"files", entries(fuzz::probe_model_files(), false)}};
    test::write_bytes(out / ("bucket-" + std::to_string(bucket) + ".bin"),
                      fuzz::join_parts({model.dump(), capture.dump()}));
  }
  nlohmann::json escaping = capture;
  escaping["weights"]["gate"]["file"] = "../model/ffn.mlmodelc/weights/weight.bin";
  const nlohmann::json model = {{"schema", "ombrel2-ffn-coreml-v1"}, {"capture_manifest_sha256", fuzz::kCaptureDigest},
                                {"hidden", 2560}, {"width", 6912}, {"capture_rows", 1376}, {"rows", 1376},
                                {"files", entries(fuzz::probe_model_files(), false)}};
  test::write_bytes(out / "escaping-file.bin", fuzz::join_parts({model.dump(), escaping.dump()}));
}

// Hybrid model package descriptions (ffns, then attention) for the build's default DiT digest: a
// qualifying pair in shuffled order, and pairs missing a block or a projection kind.
void hybrid_source_seeds(const fs::path& out) {
  nlohmann::json blocks = nlohmann::json::array();
  for (int b = 31; b >= 0; --b) blocks.push_back(b);
  const std::string digest(64, '0');
  const nlohmann::json ffns = {{"blocks", blocks}, {"sha256", digest}, {"tokens", 944}};
  const nlohmann::json attention = {{"blocks", blocks}, {"sha256", digest}, {"tokens", 1376}, {"kinds", {"qkv", "out"}}};
  const auto write = [&](const std::string& name, const nlohmann::json& f, const nlohmann::json& a) {
    test::write_bytes(out / (name + ".bin"), fuzz::join_parts({f.dump(), a.dump()}));
  };
  write("qualified", ffns, attention);
  nlohmann::json short_blocks = ffns;
  short_blocks["blocks"].erase(0);
  write("missing-block", short_blocks, attention);
  nlohmann::json one_kind = attention;
  one_kind["kinds"] = {"qkv", "qkv"};
  write("missing-kind", ffns, one_kind);
}

const std::map<std::string, std::function<void(const fs::path&)>>& generators() {
  static const std::map<std::string, std::function<void(const fs::path&)>> all = {
      {"strings_file", strings_file_seeds},
      {"mp4_movie", mp4_movie_seeds},
      {"package_manifest", package_manifest_seeds},
      {"image_header", image_header_seeds},
      {"safetensors", safetensors_seeds},
      {"w8_linear", w8_linear_seeds},
      {"braxen_checkpoint", braxen_checkpoint_seeds},
      {"dit_stage_manifest", dit_stage_manifest_seeds},
      {"coreml_model", coreml_model_seeds},
      {"hybrid_recipe", hybrid_recipe_seeds},
      {"ffn_probe_manifest", ffn_probe_manifest_seeds},
      {"hybrid_source", hybrid_source_seeds},
  };
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus root> [<target>...]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<std::string> targets(argv + 2, argv + argc);
  if (targets.empty()) {
    for (const auto& entry : generators()) targets.push_back(entry.first);
  }
  try {
    for (const std::string& target : targets) {
      const auto it = generators().find(target);
      if (it == generators().end()) {
        std::fprintf(stderr, "no seed generator for %s\n", target.c_str());
        return 2;
      }
      fs::create_directories(root / target);
      it->second(root / target);
      std::printf("%s: seeds written\n", target.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
