// Still images through OpenCV's image codecs: the file is read once into memory, its header facts
// (declared size, EXIF orientation) come from our own reader, the pixels from imdecode with the
// stored orientation left alone; PNG output goes through an exclusively created file.
#include "native/apple/still_image.h"

#include "native/apple/avio_file.h"
#include "native/apple/image_header.h"
#include "native/apple/media_error.h"
#include "native/apple/orientation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace omb {
namespace {

constexpr std::int64_t kPixelBudget = std::int64_t{1} << 26;

bool within_budget(std::int64_t w, std::int64_t h) {
  return w >= 1 && h >= 1 && w <= kPixelBudget && h <= kPixelBudget && w * h <= kPixelBudget;
}

// The whole of a regular file; throws "image open failed" for anything else (a directory, a device
// or a pipe would never end or never start).
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw err("image open failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw err("image open failed");
  // The decoder takes at most INT_MAX bytes.
  if (st.st_size > INT_MAX) throw err("image decode failed");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw err("image open failed");
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(INT_MAX)) {
      throw err("image decode failed");  // grew while being read
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// 8-bit levels of one sample depth: a colour alone (opaque) or multiplied by its alpha, rounded to
// the nearest level.
template <typename T>
struct Levels;

template <>
struct Levels<std::uint8_t> {
  static std::uint8_t plain(std::uint32_t c) { return static_cast<std::uint8_t>(c); }
  static std::uint8_t over(std::uint32_t c, std::uint32_t a) {
    return static_cast<std::uint8_t>((2 * c * a + 255) / 510);  // c x a / 255
  }
};

template <>
struct Levels<std::uint16_t> {
  static constexpr std::uint64_t kMax2 = std::uint64_t{65535} * 65535;
  static std::uint8_t plain(std::uint64_t c) {
    return static_cast<std::uint8_t>((c * 255 + 32767) / 65535);  // c x 255 / 65535
  }
  static std::uint8_t over(std::uint64_t c, std::uint64_t a) {
    return static_cast<std::uint8_t>((2 * c * a * 255 + kMax2) / (2 * kMax2));  // c x a x 255 / 65535^2
  }
};

template <>
struct Levels<float> {
  static double unit(float v) { return !(v > 0.0f) ? 0.0 : v >= 1.0f ? 1.0 : v; }  // NaN is 0
  static std::uint8_t plain(float c) { return static_cast<std::uint8_t>(std::lround(unit(c) * 255.0)); }
  static std::uint8_t over(float c, float a) {
    return static_cast<std::uint8_t>(std::lround(unit(c) * unit(a) * 255.0));
  }
};

// Packed RGB24 from a decoded picture of C channels: 1 (grey), 2 (grey, alpha), 3 (B, G, R) or 4
// (B, G, R, A); colours premultiplied by alpha, which is then dropped.
template <typename T, int C>
void to_rgb24(const cv::Mat& m, std::uint8_t* out) {
  using L = Levels<T>;
  for (int y = 0; y < m.rows; ++y) {
    const T* p = m.ptr<T>(y);
    for (int x = 0; x < m.cols; ++x, p += C, out += 3) {
      if constexpr (C == 1) {
        out[0] = out[1] = out[2] = L::plain(p[0]);
      } else if constexpr (C == 2) {
        out[0] = out[1] = out[2] = L::over(p[0], p[1]);
      } else if constexpr (C == 3) {
        out[0] = L::plain(p[2]);
        out[1] = L::plain(p[1]);
        out[2] = L::plain(p[0]);
      } else {
        out[0] = L::over(p[2], p[3]);
        out[1] = L::over(p[1], p[3]);
        out[2] = L::over(p[0], p[3]);
      }
    }
  }
}

template <typename T>
void to_rgb24(const cv::Mat& m, std::uint8_t* out) {
  switch (m.channels()) {
    case 1: to_rgb24<T, 1>(m, out); break;
    case 2: to_rgb24<T, 2>(m, out); break;
    case 3: to_rgb24<T, 3>(m, out); break;
    default: to_rgb24<T, 4>(m, out); break;
  }
}

cv::Mat decode(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return {};
  try {
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1,
                          const_cast<std::uint8_t*>(bytes.data()));
    return cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return {};
  }
}

}  // namespace

MediaFrame read_image(const std::filesystem::path& path) {
  utf8_path(path);
  std::vector<std::uint8_t> bytes = read_whole_file(path);
  const ImageHeader header = read_image_header(bytes.data(), bytes.size());
  // The orientation is applied below, for every format alike.
  clear_tiff_orientation(header, bytes.data(), bytes.size());
  // A declared size over the budget is refused before a decoder allocates anything for it.
  if (header.width && header.height && *header.width > 0 && *header.height > 0 &&
      !within_budget(*header.width, *header.height)) {
    throw err("image pixel budget exceeded");
  }
  const cv::Mat picture = decode(bytes);
  const int channels = picture.empty() ? 0 : picture.channels();
  const int depth = picture.empty() ? -1 : picture.depth();
  if (picture.empty() || picture.dims != 2 || channels < 1 || channels > 4 ||
      (depth != CV_8U && depth != CV_16U && depth != CV_32F)) {
    throw err("image decode failed");
  }
  const int w = picture.cols;
  const int h = picture.rows;
  if (!within_budget(w, h)) throw err("image pixel budget exceeded");

  const Orientation orientation = Orientation::exif(
      header.orientation >= 1 && header.orientation <= 8 ? static_cast<int>(header.orientation) : 1);
  MediaFrame frame;
  frame.width = orientation.display_width(w, h);
  frame.height = orientation.display_height(w, h);
  frame.index = 0;
  frame.pts = {0, 0};
  frame.duration = {0, 0};
  const std::size_t bytes_out = static_cast<std::size_t>(w) * h * 3;
  frame.rgb.resize(bytes_out);
  std::vector<std::uint8_t> upright;
  std::uint8_t* target = frame.rgb.data();
  if (!orientation.upright()) {
    upright.resize(bytes_out);
    target = upright.data();
  }
  switch (depth) {
    case CV_8U: to_rgb24<std::uint8_t>(picture, target); break;
    case CV_16U: to_rgb24<std::uint16_t>(picture, target); break;
    default: to_rgb24<float>(picture, target); break;
  }
  if (!orientation.upright()) orientation.apply(upright.data(), w, h, frame.rgb.data());
  return frame;
}

void write_image(const MediaFrame& frame, const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) throw err("image output exists");
  const int w = frame.width;
  const int h = frame.height;
  // The frame must hold exactly its pixels: fewer bytes would be read past their end.
  if (w < 1 || h < 1 || frame.rgb.size() != static_cast<std::size_t>(w) * h * 3) {
    throw err("output image failed");
  }
  utf8_path(path);

  cv::Mat bgr(h, w, CV_8UC3);
  const std::uint8_t* src = frame.rgb.data();
  for (int y = 0; y < h; ++y) {
    std::uint8_t* d = bgr.ptr<std::uint8_t>(y);
    for (int x = 0; x < w; ++x, src += 3, d += 3) {
      d[0] = src[2];
      d[1] = src[1];
      d[2] = src[0];
    }
  }
  std::vector<std::uint8_t> png;
  try {
    if (!cv::imencode(".png", bgr, png)) throw err("PNG finalize failed", "encoder refused the image");
  } catch (const cv::Exception& e) {
    throw err("PNG finalize failed", e.what());
  }

  AvioExclusiveOutput file(path, "image output exists", "image writer failed");
  std::size_t done = 0;
  while (done < png.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(png.size() - done, 1 << 24));
    avio_write(file.io(), png.data() + done, chunk);
    done += static_cast<std::size_t>(chunk);
  }
  file.close("PNG finalize failed");
  file.keep();
}

}  // namespace omb
