// Small helpers shared by the media tests: the message of a failing call, exact time comparison
// across time scales, and reading every frame of a movie. One thread.
#pragma once

#include "native/apple/video_reader.h"

#include <exception>
#include <filesystem>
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

}  // namespace omb::test
