// Pixel arithmetic on OpenCV frames: roundings, normalisation, padding and TCHW packing.
#include "native/image/image_ops.h"

#include <cfloat>
#include <stdexcept>

namespace omb::image {
namespace {

// Converts frames between 8-bit RGB, interleaved float and planar TCHW, applying the range
// mappings and half or BFloat16 roundings on the way. Each operation validates its input, throws
// std::invalid_argument on a bad one, and returns freshly allocated storage, so the caller's
// pixels are left unchanged. Per-value conversions to float share one row-parallel loop, while the
// planar conversions let OpenCV split or merge channels.
constexpr int kFrameLimit = 5;

// Throws unless `frame` is a non-empty two-dimensional matrix of `type` within the pixel budget and,
// for float frames, holds only finite values.
void check(const cv::Mat& frame, int type) {
  // The mask keeps only the depth and channel bits of the flags, so a continuous matrix and a view
  // into a larger one compare alike. Widening to 64 bits keeps the pixel count from overflowing
  // int.
  if (frame.empty() || frame.dims != 2 || (frame.flags & 0xfff) != type ||
      static_cast<std::int64_t>(frame.rows) * frame.cols > kPixelBudget)
    throw std::invalid_argument("invalid image type or pixel budget");
  if (type == CV_32FC3 && !cv::checkRange(frame, /*quiet=*/true, nullptr, -DBL_MAX, DBL_MAX))
    throw std::invalid_argument("nonfinite image");
}

// out[i] = fn(in[i]) for every channel value, in parallel stripes of rows. `out` must have `in`'s size.
template <typename In, typename Fn>
void map_values(const cv::Mat& in, cv::Mat& out, Fn fn) {
  // Counts channel values, not pixels. Rows are addressed one by one because a view may have gaps
  // between them, and `fn` runs concurrently, so it must not change shared state.
  const int width = in.cols * in.channels();
  cv::parallel_for_(cv::Range(0, in.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const In* src = in.ptr<In>(y);
      float* dst = out.ptr<float>(y);
      for (int i = 0; i < width; ++i) dst[i] = fn(src[i]);
    }
  });
}

cv::Mat new_like(const cv::Mat& frame, int type) { return cv::Mat(frame.rows, frame.cols, type); }

}  // namespace

cv::Mat rgb8_to_float(const cv::Mat& frame) {
  if (frame.empty() || frame.dims != 2 || frame.type() != CV_8UC3 ||
      static_cast<std::int64_t>(frame.rows) * frame.cols > kPixelBudget)
    throw std::invalid_argument("invalid image type or pixel budget");
  cv::Mat out = new_like(frame, CV_32FC3);
  map_values<std::uint8_t>(frame, out, [](std::uint8_t v) { return static_cast<float>(v) / 255.0f; });
  return out;
}

cv::Mat normalized(const cv::Mat& frame, bool bfloat16) {
  check(frame, CV_32FC3);
  cv::Mat out = new_like(frame, CV_32FC3);
  if (bfloat16)
    map_values<float>(frame, out, normalized_value<round_bfloat16>);
  else
    map_values<float>(frame, out, normalized_value<round_half>);
  return out;
}

cv::Mat normalize_output(const cv::Mat& frame) {
  check(frame, CV_32FC3);
  cv::Mat out = new_like(frame, CV_32FC3);
  // Maps [-1, 1] to [0, 1], rounding after every step; merging steps could change the result. For
  // example, 0.01 rounds to 0.010009765625, halves to 0.0050048828125, and adding 0.5 rounds to
  // 0.50390625.
  map_values<float>(frame, out, [](float v) {
    float c = v > 1.0f ? 1.0f : v;
    c = c < -1.0f ? -1.0f : c;
    return round_bfloat16(round_bfloat16(round_bfloat16(c) * 0.5f) + 0.5f);
  });
  return out;
}

cv::Mat padded(const cv::Mat& frame, int right, int bottom) {
  check(frame, CV_32FC3);
  if (right < 0 || bottom < 0 ||
      (static_cast<std::int64_t>(frame.rows) + bottom) * (static_cast<std::int64_t>(frame.cols) + right) >
          kPixelBudget)
    throw std::invalid_argument("invalid padding");
  cv::Mat out;
  // Padding goes right and below only, so pixel coordinates stay valid. BORDER_ISOLATED makes a
  // view get the constant -1 instead of neighbouring pixels of its parent matrix.
  cv::copyMakeBorder(frame, out, 0, bottom, 0, right, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED,
                     cv::Scalar(-1, -1, -1, 0));
  return out;
}

std::vector<float> to_tchw(const std::vector<cv::Mat>& frames) {
  if (frames.empty() || frames.size() > kFrameLimit)
    throw std::invalid_argument("expected 1..5 frames");
  check(frames[0], CV_32FC3);
  const int rows = frames[0].rows;
  const int cols = frames[0].cols;
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  std::vector<float> out(plane * 3 * frames.size(), 0.0f);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    check(frames[i], CV_32FC3);
    if (frames[i].rows != rows || frames[i].cols != cols)
      throw std::invalid_argument("inconsistent frame geometry");
    // The planes are headers over the output, so the split writes them in place.
    std::vector<cv::Mat> planes;
    // Size and type must match the frame exactly, or the split would allocate new planes and leave
    // `out` zero. Frame 1, channel 2 starts at plane 5.
    for (std::size_t c = 0; c < 3; ++c)
      planes.emplace_back(rows, cols, CV_32FC1, out.data() + (3 * i + c) * plane);
    cv::split(frames[i], planes);
  }
  return out;
}

std::vector<cv::Mat> from_tchw(const float* data, int frames, int height, int width) {
  // Signs are tested before the unsigned casts, which would wrap negatives. The buffer's length
  // cannot be checked here: it must hold frames * 3 * height * width floats.
  if (width <= 0 || height <= 0 || data == nullptr || frames < 1 || frames > kFrameLimit ||
      static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(width) >
          static_cast<std::uint64_t>(kPixelBudget))
    throw std::invalid_argument("invalid TCHW input");
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  std::vector<cv::Mat> out;
  out.reserve(frames);
  for (int i = 0; i < frames; ++i) {
    // Views of the caller's planes; merge copies them.
    float* base = const_cast<float*>(data) + 3 * static_cast<std::size_t>(i) * plane;
    const cv::Mat planes[3] = {cv::Mat(height, width, CV_32FC1, base),
                               cv::Mat(height, width, CV_32FC1, base + plane),
                               cv::Mat(height, width, CV_32FC1, base + 2 * plane)};
    cv::Mat frame;
    cv::merge(planes, 3, frame);
    check(frame, CV_32FC3);
    out.push_back(std::move(frame));
  }
  return out;
}

cv::Mat quantize_rgb8(const cv::Mat& frame) {
  check(frame, CV_32FC3);
  cv::Mat out = new_like(frame, CV_8UC3);
  const int width = frame.cols * 3;
  for (int y = 0; y < frame.rows; ++y) {
    const float* src = frame.ptr<float>(y);
    std::uint8_t* dst = out.ptr<std::uint8_t>(y);
    for (int i = 0; i < width; ++i) {
      // Truncates, so 0.5 gives 127.5 and stores 127. Clamping must precede the cast, which is
      // undefined out of range; NaN would slip through both comparisons, but the check above
      // rejects it.
      float w = src[i] * 255.0f;
      if (w > 255.0f) w = 255.0f;
      if (w < 0.0f) w = 0.0f;
      dst[i] = static_cast<std::uint8_t>(w);
    }
  }
  return out;
}

}  // namespace omb::image
