// Writes the seed corpora of the fuzz targets with the test fixture generators:
//   make_seeds <corpus root> [<target>...]
// fills <corpus root>/<target>/ for every named target (all when none is named). Seeds are small
// (a few kilobytes at most) and deterministic for a given ffmpeg and libtorch; they are committed
// under fuzz/corpus/, so this runs only when a generator or a format changes. Existing seeds of a
// target are kept: regression inputs live beside the generated ones.
#include "tests/support/app_bundle.h"
#include "tests/support/clips.h"
#include "tests/support/graph_package.h"
#include "tests/support/still_images.h"
#include "tests/support/temp_dir.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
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

const std::map<std::string, std::function<void(const fs::path&)>>& generators() {
  static const std::map<std::string, std::function<void(const fs::path&)>> all = {
      {"strings_file", strings_file_seeds},
      {"mp4_movie", mp4_movie_seeds},
      {"package_manifest", package_manifest_seeds},
      {"image_header", image_header_seeds},
      {"safetensors", safetensors_seeds},
      {"w8_linear", w8_linear_seeds},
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
