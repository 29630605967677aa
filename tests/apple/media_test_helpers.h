// Small helpers shared by the media tests: the message of a failing call, exact time comparison
// across time scales, reading every frame of a movie, paths an output must leave alone, and where to
// cut a movie short (and a clip made to be cut), the conversions' thread count. One thread.
#pragma once

#include "native/apple/pixel_converter.h"
#include "native/apple/video_reader.h"
#include "tests/support/clips.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace omb::test {

// The text of the exception `f` throws, or "(no exception)".
template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Whether two times are the same number of seconds, whatever their time scales.
inline bool same_time(Time a, Time b) {
  return static_cast<__int128>(a.value) * b.timescale == static_cast<__int128>(b.value) * a.timescale;
}

// Every frame of the movie, in order.
inline std::vector<MediaFrame> read_all(const std::filesystem::path& path) {
  VideoReader reader(path);
  std::vector<MediaFrame> frames;
  MediaFrame f;
  while (reader.next(f)) frames.push_back(f);
  return frames;
}

// The bytes of a file ("" when it cannot be read).
inline std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What an output must never touch: at four paths in `dir` named with `extension`, a file with
// contents, an empty file, a directory and a dangling symbolic link.
class OccupiedPaths {
 public:
  OccupiedPaths(const std::filesystem::path& dir, const std::string& extension)
      : full_(dir / ("full" + extension)), empty_(dir / ("empty" + extension)),
        folder_(dir / ("folder" + extension)), dangling_(dir / ("dangling" + extension)),
        target_(dir / "nowhere") {
    std::ofstream(full_) << "precious";
    std::ofstream{empty_};
    std::filesystem::create_directory(folder_);
    std::filesystem::create_symlink(target_, dangling_);
  }

  std::vector<std::filesystem::path> paths() const { return {full_, empty_, folder_, dangling_}; }

  // Whether all four are still as they were made.
  bool untouched() const {
    std::error_code ec;
    return contents(full_) == "precious" && std::filesystem::file_size(empty_, ec) == 0 && !ec &&
           std::filesystem::is_directory(folder_) && std::filesystem::is_symlink(dangling_) &&
           !std::filesystem::exists(target_);
  }

 private:
  std::filesystem::path full_, empty_, folder_, dangling_, target_;
};

// How many of a stream's samples lie whole in the first `bytes` bytes of its file.
inline std::size_t whole_before(const std::vector<StoredPacket>& packets, std::uint64_t bytes) {
  std::size_t n = 0;
  for (const StoredPacket& p : packets) {
    if (static_cast<std::uint64_t>(p.pos) + p.data.size() <= bytes) ++n;
  }
  return n;
}

// Sets the colour conversions' thread count for one scope (0: by picture size and cores).
class ConversionThreads {
 public:
  explicit ConversionThreads(int threads) { detail::set_conversion_threads_for_testing(threads); }
  ~ConversionThreads() { detail::set_conversion_threads_for_testing(0); }
  ConversionThreads(const ConversionThreads&) = delete;
  ConversionThreads& operator=(const ConversionThreads&) = delete;
};

// Where to cut a movie whose video and audio samples interleave (movie box first): inside a video
// sample, between two samples, inside an audio sample, and inside the last video sample.
struct CutPoint {
  std::string where;
  std::uint64_t bytes;
};
inline std::vector<CutPoint> cut_points(const std::vector<StoredPacket>& video,
                                        const std::vector<StoredPacket>& audio) {
  const auto middle = [](const StoredPacket& p) { return static_cast<std::uint64_t>(p.pos) + p.data.size() / 2; };
  const StoredPacket& v = video.at(video.size() * 2 / 3);
  const StoredPacket* a = nullptr;  // the first audio sample after the middle video sample
  for (const StoredPacket& p : audio) {
    if (p.pos > video.at(video.size() / 2).pos) {
      a = &p;
      break;
    }
  }
  if (a == nullptr) return {};
  return {{"inside a video sample", middle(v)},
          {"between two samples", static_cast<std::uint64_t>(v.pos)},
          {"inside an audio sample", middle(*a)},
          {"inside the last video sample", middle(video.back())}};
}

// A clip with sound whose movie box comes first (20 frames of 64 x 48 at 30 frames per second, 0.7 s
// of AAC, samples interleaved), made as `dir`/clip.mp4: its stored samples and where to cut it.
struct InterleavedClip {
  std::filesystem::path path;
  std::vector<StoredPacket> video;
  std::vector<StoredPacket> audio;
  std::vector<CutPoint> cuts;
};
inline InterleavedClip interleaved_clip(const std::filesystem::path& dir) {
  const std::filesystem::path made = dir / "made.mp4";
  make_clip(made, 64, 48, 20, "30", 0.7);
  InterleavedClip clip;
  clip.path = dir / "clip.mp4";
  faststart_copy(made, clip.path);
  clip.video = stored_packets(clip.path, "video", 0);
  clip.audio = stored_packets(clip.path, "audio", 0);
  clip.cuts = cut_points(clip.video, clip.audio);
  return clip;
}

}  // namespace omb::test
