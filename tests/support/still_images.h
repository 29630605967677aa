// Still-image fixtures for the media tests: pictures encoded by OpenCV, EXIF blocks (a TIFF structure
// holding an orientation tag, in either byte order) injected into JPEG files as an APP1 segment and
// into PNG files as an eXIf chunk, and small uncompressed TIFF files written here with an orientation
// of their own. Functions are thread-compatible (no shared state).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace omb::test {

// The picture (1, 3 or 4 channels in OpenCV's B, G, R, A order; 8 or 16 bits) encoded by OpenCV as
// `extension` (".png", ".jpg", ".tiff", ".bmp"), with optional encoder parameters.
std::vector<std::uint8_t> encode_image(const std::string& extension, const cv::Mat& picture,
                                       const std::vector<int>& parameters = {});

// A TIFF structure whose first directory holds one tag, Orientation, stored as a SHORT.
std::vector<std::uint8_t> exif_orientation_block(int orientation, bool big_endian);

// The JPEG with an APP1 "Exif" segment holding `exif` right after its start-of-image marker.
std::vector<std::uint8_t> with_jpeg_exif(const std::vector<std::uint8_t>& jpeg,
                                         const std::vector<std::uint8_t>& exif);

// The PNG with an eXIf chunk holding `exif` right after its IHDR chunk (with a correct CRC).
std::vector<std::uint8_t> with_png_exif(const std::vector<std::uint8_t>& png,
                                        const std::vector<std::uint8_t>& exif);

// An uncompressed 8-bit RGB TIFF of w x h pixels (packed RGB24 `rgb`), with an orientation tag
// unless `orientation` is 0.
std::vector<std::uint8_t> tiff_rgb(int w, int h, const std::vector<std::uint8_t>& rgb, int orientation,
                                   bool big_endian);

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace omb::test
