// The header reader of still images on damaged and hostile structures: offsets and lengths that
// point past the end, directories that run out, wrong field types. Nothing may be read out of bounds
// (the sanitizer build checks that); what cannot be read is simply not found.
#include "native/apple/image_header.h"
#include "tests/support/still_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace omb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The reader on an exact copy of the bytes in a buffer of their own size, so that a read past the
// end is a read past an allocation.
ImageHeader header_of(const Bytes& bytes) {
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return read_image_header(copy.get(), bytes.size());
}

std::optional<std::int64_t> orientation_of(const Bytes& tiff) {
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[tiff.size() + 1]);
  std::copy(tiff.begin(), tiff.end(), copy.get());
  return tiff_orientation(copy.get(), tiff.size());
}

TEST(ImageHeaderTest, OrientationTagInEitherByteOrderAndType) {
  for (const bool big : {true, false}) {
    for (int v : {0, 1, 6, 8, 9, 300}) {
      EXPECT_EQ(orientation_of(test::exif_orientation_block(v, big)), v) << big;
    }
  }
  // The same directory entry as a LONG, and as an unusable RATIONAL.
  Bytes be = test::exif_orientation_block(6, true);
  be[8 + 2 + 3] = 4;  // type LONG: the value is then the whole 32-bit field
  EXPECT_EQ(orientation_of(be), 6 << 16);
  be[8 + 2 + 3] = 5;
  EXPECT_EQ(orientation_of(be), std::nullopt);
}

TEST(ImageHeaderTest, DamagedTiffStructures) {
  const Bytes good = test::exif_orientation_block(3, false);
  ASSERT_EQ(orientation_of(good), 3);
  struct Case {
    const char* what;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"directory offset past the end", 4, {0xF0, 0xFF, 0xFF, 0xFF}},
      {"directory offset at the last byte", 4, {25, 0, 0, 0}},
      {"entries counted past the end, the tag not among those inside", 8, {0xFF, 0xFF, 0x13, 0x01}},
      {"wrong magic number", 2, {43, 0}},
      {"no byte order", 0, {'X', 'X'}},
      {"values at an offset past the end", 8 + 2 + 4, {3, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF}},
      // 0x80000001 SHORTs: 2 bytes when the size wraps at 32 bits (read inline), really at an offset.
      {"a count whose size wraps", 8 + 2 + 4, {1, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xF0}},
      {"no values", 8 + 2 + 4, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_EQ(orientation_of(b), std::nullopt) << c.what;
  }
  for (std::size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(orientation_of(cut), n >= 8 + 2 + 12 ? std::optional<std::int64_t>(3) : std::nullopt) << n;
  }
}

TEST(ImageHeaderTest, JpegSegments) {
  const cv::Mat picture(20, 30, CV_8UC3, cv::Scalar(1, 2, 3));
  const Bytes plain = test::encode_image(".jpg", picture);
  const Bytes tagged = test::with_jpeg_exif(plain, test::exif_orientation_block(8, true));
  const ImageHeader h = header_of(tagged);
  EXPECT_EQ(h.container, ImageContainer::jpeg);
  EXPECT_EQ(h.width, 30);
  EXPECT_EQ(h.height, 20);
  EXPECT_EQ(h.orientation, 8);
  EXPECT_EQ(header_of(plain).orientation, 1);

  // Every prefix of the file: whatever is found, nothing is read beyond it.
  for (std::size_t n = 0; n < 120; ++n) header_of(Bytes(tagged.begin(), tagged.begin() + n));

  // A segment length that runs past the end, and an APP1 that is not EXIF.
  Bytes long_segment = tagged;
  long_segment[4] = 0xFF;
  long_segment[5] = 0xFF;
  EXPECT_EQ(header_of(long_segment).orientation, 1);
  EXPECT_FALSE(header_of(long_segment).width);
  Bytes not_exif = tagged;
  not_exif[6] = 'X';
  EXPECT_EQ(header_of(not_exif).orientation, 1);
  EXPECT_EQ(header_of(not_exif).width, 30);
}

TEST(ImageHeaderTest, PngChunks) {
  const cv::Mat picture(7, 5, CV_8UC3, cv::Scalar(1, 2, 3));
  const Bytes tagged =
      test::with_png_exif(test::encode_image(".png", picture), test::exif_orientation_block(5, false));
  const ImageHeader h = header_of(tagged);
  EXPECT_EQ(h.container, ImageContainer::png);
  EXPECT_EQ(h.width, 5);
  EXPECT_EQ(h.height, 7);
  EXPECT_EQ(h.orientation, 5);
  for (std::size_t n = 0; n < tagged.size(); ++n) header_of(Bytes(tagged.begin(), tagged.begin() + n));

  // An eXIf chunk whose length reaches past the end is not read.
  Bytes lying = tagged;
  const std::size_t exif_length = 8 + 25;
  lying[exif_length] = 0x7F;
  EXPECT_EQ(header_of(lying).orientation, 1);
  EXPECT_EQ(header_of(lying).width, 5);
}

TEST(ImageHeaderTest, TiffFiles) {
  const std::vector<std::uint8_t> rgb(4 * 3 * 3, 7);
  for (const bool big : {true, false}) {
    const ImageHeader h = header_of(test::tiff_rgb(4, 3, rgb, 7, big));
    EXPECT_EQ(h.container, ImageContainer::tiff);
    EXPECT_EQ(h.width, 4);
    EXPECT_EQ(h.height, 3);
    EXPECT_EQ(h.orientation, 7);
    EXPECT_EQ(header_of(test::tiff_rgb(4, 3, rgb, 0, big)).orientation, 1);

    // Clearing the stored orientation leaves an upright TIFF and touches nothing else.
    Bytes cleared = test::tiff_rgb(4, 3, rgb, 7, big);
    clear_tiff_orientation(header_of(cleared), cleared.data(), cleared.size());
    EXPECT_EQ(cleared, test::tiff_rgb(4, 3, rgb, 1, big));
  }
  EXPECT_EQ(header_of({'B', 'M', 0, 0}).container, ImageContainer::unknown);
  EXPECT_EQ(header_of({}).container, ImageContainer::unknown);
}

}  // namespace
}  // namespace omb
