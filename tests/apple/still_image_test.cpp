// omb::read_image and omb::write_image on images made at test time: every EXIF orientation in JPEG,
// PNG and TIFF files against the orientation table written out here, alpha premultiplied, grey and
// 16-bit samples, the pixel budget at its edge, and the file-system rules of writing.
#include "native/apple/still_image.h"
#include "tests/apple/media_test_helpers.h"
#include "tests/support/clips.h"
#include "tests/support/still_images.h"
#include "tests/support/temp_dir.h"

#include <opencv2/imgcodecs.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace omb {
namespace {

namespace fs = std::filesystem;
using test::message_of;
using test::Rgb;
using ::testing::StartsWith;

// The stored picture's pixel at (row i, column j) as the orientation tag places it: where it lands.
std::pair<int, int> placed(int orientation, int i, int j, int w, int h) {
  // Sizes w and h are those of the stored picture, so i2 and j2 are the row and column counted
  // from the far edge. The result is (row, column) in the upright picture; for 5 to 8 its row runs
  // over w and its column over h. With w = 24, h = 16 and orientation 6, stored (0, 0) lands at
  // (0, 15), the top right corner. Values outside 2 to 8 leave the pixel where it is.
  const int i2 = h - 1 - i, j2 = w - 1 - j;
  switch (orientation) {
    case 2: return {i, j2};
    case 3: return {i2, j2};
    case 4: return {i2, j};
    case 5: return {j, i};
    case 6: return {j, i2};
    case 7: return {j2, i2};
    case 8: return {j2, i};
    default: return {i, j};
  }
}

// A picture of w x h blocks of `block` pixels, every block its own colour.
std::vector<std::uint8_t> blocks(int w, int h, int block) {
  // Red and blue follow the column and green the row, so a mirrored or transposed result changes
  // the colours. For 3 x 2 blocks red is 40, 100, 160, green 30, 100 and blue 200, 150, 100. A
  // fifth column or row would overflow the byte and wrap (40 + 60 * 4 = 280), so keep the grid
  // small.
  return test::make_rgb(w * block, h * block, [block](int x, int y) {
    const int bx = x / block, by = y / block;
    return Rgb{static_cast<std::uint8_t>(40 + 60 * bx), static_cast<std::uint8_t>(30 + 70 * by),
               static_cast<std::uint8_t>(200 - 50 * bx)};
  });
}

// An 8-bit OpenCV picture (B, G, R) of packed RGB24 pixels.
cv::Mat to_bgr(const std::vector<std::uint8_t>& rgb, int w, int h) {
  // OpenCV's encoders take channels in B, G, R order, hence the swapped indices; at() takes the
  // row first, pixel_at the column first.
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = test::pixel_at(rgb, w, x, y);
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(c[2], c[1], c[0]);
    }
  }
  return m;
}

// The limit is inclusive and holds per channel: with tolerance 12, 100 against 112 passes and 100
// against 113 does not. Tolerance 0 asks for equality.
bool near(Rgb a, Rgb b, int tolerance) {
  for (int k = 0; k < 3; ++k) {
    if (std::abs(int(a[k]) - int(b[k])) > tolerance) return false;
  }
  return true;
}

// GoogleTest builds a new fixture object for each test, so tests do not share a directory and may
// use the same file names.
class StillImageTest : public ::testing::Test {
 protected:
  // Returns the full path, so that a call can stand directly inside read_image. Reusing a name
  // within a test names the same file again, so read it before the next write.
  fs::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path p = dir_ / name;
    test::write_bytes(p, bytes);
    return p;
  }

  test::TempDir dir_;
};

// Orientations 0 and 9 lie outside the valid tags and must read like 1. The byte order flag
// alternates with the orientation and is inverted for TIFF, so both of its values occur in each
// round. The three files are rewritten under the same names each round, after the previous ones
// have been read.
TEST_F(StillImageTest, EveryOrientationInEveryContainer) {
  // 3 x 2 blocks of 8 pixels: distinct colours at every corner and in between.
  constexpr int kW = 3, kH = 2, kBlock = 8;
  const int w = kW * kBlock, h = kH * kBlock;
  const std::vector<std::uint8_t> stored = blocks(kW, kH, kBlock);
  for (int orientation = 0; orientation <= 9; ++orientation) {
    const bool big = orientation % 2 == 0;
    const auto exif = test::exif_orientation_block(orientation, big);
    const std::vector<std::pair<std::string, fs::path>> files = {
        {"png", file("o.png", test::with_png_exif(test::encode_image(".png", to_bgr(stored, w, h)), exif))},
        {"jpeg", file("o.jpg", test::with_jpeg_exif(test::encode_image(".jpg", to_bgr(stored, w, h),
                                                                     {cv::IMWRITE_JPEG_QUALITY, 100}),
                                                  exif))},
        {"tiff", file("o.tif", test::tiff_rgb(w, h, stored, orientation, !big))},
    };
    const int applied = orientation >= 1 && orientation <= 8 ? orientation : 1;
    // Orientations 5 to 8 swap the axes: the 24 x 16 stored picture becomes a 16 x 24 frame.
    const bool turned = applied >= 5;
    for (const auto& [kind, path] : files) {
      const MediaFrame f = read_image(path);
      ASSERT_EQ(f.width, turned ? h : w) << kind << " " << orientation;
      ASSERT_EQ(f.height, turned ? w : h) << kind << " " << orientation;
      EXPECT_EQ(f.index, 0);
      EXPECT_EQ(f.pts.value, 0);
      EXPECT_EQ(f.pts.timescale, 0);
      EXPECT_EQ(f.duration.value, 0);
      EXPECT_EQ(f.duration.timescale, 0);
      ASSERT_EQ(f.rgb.size(), static_cast<std::size_t>(w) * h * 3);
      // JPEG is lossy even at quality 100, while PNG and TIFF must give the stored bytes exactly.
      const int tolerance = kind == "jpeg" ? 12 : 0;
      int wrong = 0;
      for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
          // JPEG blurs block edges: compare block centres only.
          if (kind == "jpeg" && (i % kBlock < 2 || i % kBlock > 5 || j % kBlock < 2 || j % kBlock > 5)) {
            // With blocks of 8, rows and columns 2 to 5 of a block remain, 16 of its 64 pixels.
            continue;
          }
          // The loop walks the stored picture and looks up where each pixel went. placed gives row
          // before column and pixel_at takes x before y, so both pairs are passed swapped.
          // Mismatches are counted, to give one message per file instead of one per pixel.
          const auto [row, col] = placed(applied, i, j, w, h);
          wrong += !near(test::pixel_at(f.rgb, f.width, col, row), test::pixel_at(stored, w, j, i), tolerance);
        }
      }
      EXPECT_EQ(wrong, 0) << kind << " orientation " << orientation;
    }
  }
}

TEST_F(StillImageTest, QuarterTurnReadsTheFirstColumnFromTheBottomUp) {
  // Orientation 6 of 40 x 30 stored pixels: a 30 x 40 frame whose first row is the stored first
  // column read from the bottom up.
  const std::vector<std::uint8_t> stored = test::make_rgb(40, 30, [](int x, int y) {
    // The largest values are 39 * 6 = 234 and 29 * 8 = 232, so nothing wraps and no two pixels
    // share a colour.
    return Rgb{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 8), 77};
  });
  const fs::path p = file("six.png", test::with_png_exif(test::encode_image(".png", to_bgr(stored, 40, 30)),
                                                         test::exif_orientation_block(6, true)));
  const MediaFrame f = read_image(p);
  ASSERT_EQ(f.width, 30);
  ASSERT_EQ(f.height, 40);
  // k = 0 expects the stored pixel at x = 0, y = 29, which is (0, 232, 77), and k = 29 the stored
  // top left corner. This states the turn without using placed.
  for (int k = 0; k < 30; ++k) EXPECT_EQ(test::pixel_at(f.rgb, 30, k, 0), test::pixel_at(stored, 40, 0, 29 - k));
}

TEST_F(StillImageTest, AlphaIsPremultipliedAndDropped) {
  struct Case {
    // The input is in OpenCV's B, G, R, A order, the expected colour in R, G, B.
    cv::Vec4b bgra;
    Rgb expected;
  } cases[] = {
      {{0, 0, 255, 255}, {255, 0, 0}},      // opaque red
      {{0, 255, 0, 0}, {0, 0, 0}},          // transparent green reads black
      {{255, 255, 255, 0}, {0, 0, 0}},      // transparent white too
      {{255, 0, 0, 128}, {0, 0, 128}},      // half-transparent blue
      {{50, 100, 200, 64}, {50, 25, 13}},   // 200, 100, 50 x 64 / 255, rounded
      {{255, 255, 255, 1}, {1, 1, 1}},
  };
  // One row with a column per case, so the column index is also the case index.
  cv::Mat m(1, static_cast<int>(std::size(cases)), CV_8UC4);
  for (std::size_t k = 0; k < std::size(cases); ++k) m.at<cv::Vec4b>(0, static_cast<int>(k)) = cases[k].bgra;
  const MediaFrame f = read_image(file("alpha.png", test::encode_image(".png", m)));
  ASSERT_EQ(f.width, static_cast<int>(std::size(cases)));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(test::pixel_at(f.rgb, f.width, static_cast<int>(k), 0), cases[k].expected) << k;
  }
}

TEST_F(StillImageTest, GreyAndDeepSamples) {
  // Grey: every channel the same.
  cv::Mat grey(2, 3, CV_8UC1);
  for (int k = 0; k < 6; ++k) grey.at<std::uint8_t>(k / 3, k % 3) = static_cast<std::uint8_t>(k * 50);
  for (const char* ext : {".png", ".tiff"}) {
    const MediaFrame f = read_image(file(std::string("grey") + ext, test::encode_image(ext, grey)));
    ASSERT_EQ(f.width, 3);
    for (int k = 0; k < 6; ++k) {
      const auto v = static_cast<std::uint8_t>(k * 50);
      EXPECT_EQ(test::pixel_at(f.rgb, 3, k % 3, k / 3), (Rgb{v, v, v})) << ext << " " << k;
    }
  }

  // 16 bits reduce to the nearest 8-bit level (truncation would give 0, 254 and 127 here).
  cv::Mat deep(1, 3, CV_16UC3);
  // A 16-bit level v maps to v / 257 rounded: 129 gives 0.502 and so 1, 65534 gives 254.996 and so
  // 255, 32768 gives 127.502 and so 128, but 128 gives 0.498 and so 0. 32896 and 32639 are exactly
  // 128 and 127 times 257.
  deep.at<cv::Vec3w>(0, 0) = cv::Vec3w(129, 65534, 0);          // B, G, R
  deep.at<cv::Vec3w>(0, 1) = cv::Vec3w(32896, 65535, 257 * 9);
  deep.at<cv::Vec3w>(0, 2) = cv::Vec3w(32768, 128, 32639);
  for (const char* ext : {".png", ".tiff"}) {
    const MediaFrame f = read_image(file(std::string("deep") + ext, test::encode_image(ext, deep)));
    EXPECT_EQ(test::pixel_at(f.rgb, 3, 0, 0), (Rgb{0, 255, 1})) << ext;
    EXPECT_EQ(test::pixel_at(f.rgb, 3, 1, 0), (Rgb{9, 255, 128})) << ext;
    EXPECT_EQ(test::pixel_at(f.rgb, 3, 2, 0), (Rgb{127, 0, 128})) << ext;
  }

  // 16 bits with alpha: premultiplied before the reduction.
  cv::Mat deep_alpha(1, 2, CV_16UC4);
  // 65535 * 32768 / 65535 = 32768, which reduces to 128; the second pixel has alpha 0 and must
  // lose its colour.
  deep_alpha.at<cv::Vec4w>(0, 0) = cv::Vec4w(65535, 65535, 65535, 32768);
  deep_alpha.at<cv::Vec4w>(0, 1) = cv::Vec4w(0, 40000, 65535, 0);
  const MediaFrame f = read_image(file("deep_alpha.png", test::encode_image(".png", deep_alpha)));
  EXPECT_EQ(test::pixel_at(f.rgb, 2, 0, 0), (Rgb{128, 128, 128}));
  EXPECT_EQ(test::pixel_at(f.rgb, 2, 1, 0), (Rgb{0, 0, 0}));
}

TEST_F(StillImageTest, PixelBudgetEdge) {
  // 8192 x 8192 pixels is the budget exactly.
  cv::Mat edge(8192, 8192, CV_8UC1, cv::Scalar(9));
  // A mark in the very last pixel shows that the picture was read to its end.
  edge.at<std::uint8_t>(8191, 8191) = 200;
  const MediaFrame f = read_image(file("edge.png", test::encode_image(".png", edge)));
  EXPECT_EQ(f.width, 8192);
  EXPECT_EQ(f.height, 8192);
  EXPECT_EQ(test::pixel_at(f.rgb, 8192, 8191, 8191), (Rgb{200, 200, 200}));
  EXPECT_EQ(test::pixel_at(f.rgb, 8192, 0, 0), (Rgb{9, 9, 9}));
  // Frees the 64 MiB picture before the next one of that size is made.
  edge.release();

  // One row more, 8192 pixels over the budget.
  const cv::Mat over(8193, 8192, CV_8UC1, cv::Scalar(0));
  EXPECT_EQ(message_of([&] { read_image(file("over.png", test::encode_image(".png", over))); }),
            "image pixel budget exceeded");

  // A header that declares a huge picture is refused before anything is decoded: this file holds
  // no pixels at all.
  std::vector<std::uint8_t> header = test::encode_image(".png", cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)));
  // 8 bytes of signature, then the IHDR chunk: 4 of length, 4 of type, 13 of data and 4 of
  // checksum.
  header.resize(33);  // signature and IHDR only
  for (int k = 0; k < 4; ++k) {
    // Width sits at bytes 16 to 19 and height at 20 to 23, most significant byte first: 100000
    // becomes 00 01 86 A0. The checksum is not recomputed, so the expected message also needs the
    // size to be judged before a checksum error is reported.
    header[16 + k] = static_cast<std::uint8_t>(100000u >> (24 - 8 * k));
    header[20 + k] = static_cast<std::uint8_t>(100000u >> (24 - 8 * k));
  }
  EXPECT_EQ(message_of([&] { read_image(file("bomb.png", header)); }), "image pixel budget exceeded");
}

TEST_F(StillImageTest, UnreadableFiles) {
  EXPECT_EQ(message_of([&] { read_image(dir_ / "absent.png"); }), "image open failed");
  EXPECT_EQ(message_of([&] { read_image(dir_.path()); }), "image open failed");
  // A device can be opened and never ends, so it has to be refused for not being a regular file.
  EXPECT_EQ(message_of([&] { read_image("/dev/zero"); }), "image open failed");
  EXPECT_EQ(message_of([&] { read_image(file("text.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i'})); }),
            "image decode failed");
  EXPECT_EQ(message_of([&] { read_image(file("empty.png", {})); }), "image decode failed");
  // A file that breaks off must fail as a whole, not come back as a partly filled frame.
  std::vector<std::uint8_t> cut = test::encode_image(".png", cv::Mat(16, 16, CV_8UC3, cv::Scalar(1, 2, 3)));
  cut.resize(cut.size() / 2);
  EXPECT_EQ(message_of([&] { read_image(file("cut.png", cut)); }), "image decode failed");

  // The byte FE occurs in no UTF-8 sequence. The contents are a good PNG, so the name alone is the
  // reason for the refusal.
  const fs::path bad = dir_ / std::string("bad\xfe.png");
  test::write_bytes(bad, test::encode_image(".png", cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 0, 0))));
  EXPECT_EQ(message_of([&] { read_image(bad); }), "invalid UTF8 path");
}

TEST_F(StillImageTest, WrittenPngReadsBackExactly) {
  MediaFrame frame;
  frame.width = 37;
  frame.height = 21;
  frame.rgb = test::make_rgb(37, 21, [](int x, int y) {
    // The factors keep the values within a byte: 36 * 7 = 252 and 20 * 12 = 240. A row is 111
    // bytes, not a multiple of 4, so row padding slipping into the pixels would show.
    return Rgb{static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 12), static_cast<std::uint8_t>(x ^ y)};
  });
  const fs::path out = dir_ / "out.png";
  write_image(frame, out);
  const MediaFrame back = read_image(out);
  EXPECT_EQ(back.width, 37);
  EXPECT_EQ(back.height, 21);
  EXPECT_EQ(back.rgb, frame.rgb);
  // Reading back would also succeed for another format under this name, so the PNG signature is
  // checked in the file itself.
  std::ifstream in(out, std::ios::binary);
  char signature[8] = {};
  in.read(signature, 8);
  EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1A\n", 8));
}

TEST_F(StillImageTest, WritingNeverTouchesWhatExists) {
  MediaFrame frame;
  frame.width = frame.height = 2;
  // 2 x 2 x 3 = 12 bytes: the frame is valid, which leaves the occupied path as the reason to
  // refuse.
  frame.rgb.assign(12, 100);
  const test::OccupiedPaths occupied(dir_.path(), ".png");
  for (const fs::path& path : occupied.paths()) {
    EXPECT_EQ(message_of([&] { write_image(frame, path); }), "image output exists") << path;
  }
  EXPECT_TRUE(occupied.untouched());
}

TEST_F(StillImageTest, WritingRefusesFramesThatDoNotHoldTheirPixels) {
  const fs::path out = dir_ / "out.png";
  struct Case {
    int w, h;
    std::size_t bytes;
  } cases[] = {{4, 4, 47}, {4, 4, 49}, {4, 4, 0}, {0, 4, 0}, {4, 0, 0}, {-4, -4, 48}, {1 << 20, 1 << 20, 12}};
  for (const Case& c : cases) {
    MediaFrame frame;
    frame.width = c.w;
    frame.height = c.h;
    frame.rgb.assign(c.bytes, 1);
    EXPECT_EQ(message_of([&] { write_image(frame, out); }), "output image failed") << c.w << "x" << c.h;
    // The refusal must come before the output file is created, or leave none behind.
    EXPECT_FALSE(fs::exists(out));
  }
  // A valid 1 x 1 frame, so that the calls below get past the frame check and fail on their paths.
  MediaFrame frame;
  frame.width = frame.height = 1;
  frame.rgb.assign(3, 1);
  EXPECT_EQ(message_of([&] { write_image(frame, dir_ / std::string("bad\xfe.png")); }), "invalid UTF8 path");
  EXPECT_EQ(message_of([&] { write_image(frame, dir_ / "no" / "dir.png"); }),
            "image writer failed: No such file or directory");
}

}  // namespace
}  // namespace omb
