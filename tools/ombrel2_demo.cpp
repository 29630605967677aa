// The demo host: restores image files through a graph package and writes the results as PNGs.
//
// It drives the engine only through the public ombt_ interface and uses the library's still-image
// functions to read and write pictures. A progress line follows the engine's stage events; Ctrl-C
// cancels the running restore. With --weights the package's graphs take their weights from that
// directory; with --streaming (which needs --weights) each picture is restored through a streaming
// session, which reads the DiT's weights stage by stage, and --prefetch reads each stage ahead.
//
//   ombrel2_demo [--seed N] [--no-postprocess] [--weights DIR [--streaming [--prefetch]]]
//                <package dir> <output dir> <image>...
#include "ombt.h"

#include "native/apple/video_io.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The session Ctrl-C cancels. ombt_cancel is one lock-free atomic store, safe in a signal handler.
std::atomic<ombt_session*> g_session{nullptr};
// Set by Ctrl-C: whatever fails from then on ends the loop. A cancel does not always fail with the
// bare "cancelled" (one that lands inside a graph comes wrapped in the interpreter's report).
std::atomic<bool> g_interrupted{false};

void on_interrupt(int) {
  g_interrupted.store(true);
  ombt_session* session = g_session.load();
  if (session != nullptr) ombt_cancel(session);
}

struct Progress {
  std::string image;
  int stages = 0;
};

void on_progress(const char* event, void* user) {
  auto* progress = static_cast<Progress*>(user);
  ++progress->stages;
  std::printf("\r%s: stage %d %-12s", progress->image.c_str(), progress->stages, event);
  std::fflush(stdout);
}

// RGB24 rows to planar float RGB in [0, 1].
std::vector<float> to_planar(const omb::MediaFrame& frame) {
  const std::size_t plane = static_cast<std::size_t>(frame.width) * frame.height;
  std::vector<float> rgb(3 * plane);
  for (std::size_t p = 0; p < plane; ++p)
    for (std::size_t c = 0; c < 3; ++c) rgb[c * plane + p] = frame.rgb[3 * p + c] / 255.0f;
  return rgb;
}

// Planar float RGB in [0, 1] to RGB24 rows (values scaled by 255 and truncated).
omb::MediaFrame to_frame(const ombt_result& result) {
  omb::MediaFrame frame;
  frame.width = result.width;
  frame.height = result.height;
  const std::size_t plane = static_cast<std::size_t>(result.width) * result.height;
  frame.rgb.resize(3 * plane);
  for (std::size_t p = 0; p < plane; ++p)
    for (std::size_t c = 0; c < 3; ++c)
      frame.rgb[3 * p + c] =
          static_cast<std::uint8_t>(std::clamp(result.data[c * plane + p] * 255.0f, 0.0f, 255.0f));
  return frame;
}

int usage() {
  std::fprintf(stderr,
               "usage: ombrel2_demo [--seed N] [--no-postprocess] [--weights DIR [--streaming "
               "[--prefetch]]] <package dir> <output dir> <image>...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 42;
  int postprocess = 1;
  std::string weights;
  bool streaming = false;
  bool prefetch = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--no-postprocess") == 0) {
      postprocess = 0;
    } else if (std::strcmp(argv[i], "--weights") == 0 && i + 1 < argc) {
      weights = argv[++i];
    } else if (std::strcmp(argv[i], "--streaming") == 0) {
      streaming = true;
    } else if (std::strcmp(argv[i], "--prefetch") == 0) {
      prefetch = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  if (args.size() < 3 || (streaming && weights.empty()) || (prefetch && !streaming)) return usage();
  const fs::path package = args[0];
  const fs::path output = args[1];
  fs::create_directories(output);

  char err[1024] = {};
  ombt_session* session = nullptr;
  const int created =
      streaming        ? ombt_create_streaming_with_options(package.c_str(), weights.c_str(), prefetch,
                                                            &session, err, sizeof err)
      : weights.empty() ? ombt_create(package.c_str(), &session, err, sizeof err)
                        : ombt_create_external(package.c_str(), weights.c_str(), &session, err, sizeof err);
  if (created != 0) {
    std::fprintf(stderr, "cannot open the graph package: %s\n", err);
    return 1;
  }
  g_session = session;
  std::signal(SIGINT, on_interrupt);
  Progress progress;
  ombt_set_progress(session, on_progress, &progress);

  int failures = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const fs::path image = args[i];
    progress = Progress{image.filename().string(), 0};
    try {
      const omb::MediaFrame frame = omb::read_image(image);
      const std::vector<float> rgb = to_planar(frame);
      ombt_result* result = nullptr;
      // Streaming sessions restore frames independently; the others as one batch.
      const auto restore = streaming ? ombt_restore_independent : ombt_restore;
      if (restore(session, rgb.data(), rgb.size(), 1, frame.height, frame.width, seed, postprocess,
                  &result, err, sizeof err) != 0) {
        std::printf("\n%s: restore failed: %s\n", progress.image.c_str(), err);
        ++failures;
        if (g_interrupted.load()) break;
        continue;
      }
      const fs::path target = output / (image.stem().string() + "-restored.png");
      omb::write_image(to_frame(*result), target);
      std::printf("\n%s: %dx%d -> %dx%d written to %s\n", progress.image.c_str(), frame.width,
                  frame.height, result->width, result->height, target.c_str());
      std::printf("  encode %.3f s, dit %.3f s, decode %.3f s, postprocess %.3f s, total %.3f s, "
                  "peak footprint %.1f MiB\n",
                  result->encode_seconds, result->dit_seconds, result->decode_seconds,
                  result->postprocess_seconds, result->total_seconds,
                  result->peak_footprint_bytes / 1048576.0);
      ombt_free_result(result);
    } catch (const std::exception& e) {
      std::printf("\n%s: %s\n", progress.image.c_str(), e.what());
      ++failures;
      if (g_interrupted.load()) break;
    }
  }
  std::signal(SIGINT, SIG_DFL);
  g_session = nullptr;
  ombt_destroy(session);
  return failures == 0 ? 0 : 1;
}
