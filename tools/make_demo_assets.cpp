// Generates the demo's assets: a small restoring graph package whose weights live outside the graphs
// (the DiT's file with its stage manifest, so that it can also be streamed) and a 1080x1440 picture
// (PNG). The weights are deterministic fills, no trained model.
//
//   make_demo_assets <dir>   writes <dir>/package, <dir>/weights and <dir>/picture.png
#include "native/apple/video_io.h"
#include "tests/support/dit_fixture.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo_assets <dir>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::remove_all(dir);
  omb::test::StreamingPackageOptions options;
  options.dit.pause = false;  // the demo host runs the graphs without the test operators
  omb::test::write_streaming_package(dir / "package", dir / "weights", options);

  // Soft colour gradients with rings, so the restored picture is easy to compare by eye.
  omb::MediaFrame picture;
  picture.width = 1440;
  picture.height = 1080;
  picture.rgb.resize(3u * picture.width * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const double r = std::hypot(x - 720.0, y - 540.0);
      const std::size_t at = 3u * (static_cast<std::size_t>(y) * picture.width + x);
      picture.rgb[at] = static_cast<std::uint8_t>(255.0 * x / picture.width);
      picture.rgb[at + 1] = static_cast<std::uint8_t>(255.0 * y / picture.height);
      picture.rgb[at + 2] = static_cast<std::uint8_t>(127.5 + 127.5 * std::cos(r / 24.0));
    }
  }
  omb::write_image(picture, dir / "picture.png");
  std::printf("demo assets in %s\n", dir.c_str());
  return 0;
}
