// A short host: generates a graph package in a temporary directory, opens a session over it through
// the public ombt_ interface, and prints what it did. Stands in for the demo host until restores run.
#include "ombt.h"

#include "tests/support/restore_package.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <vector>

int main() {
  omb::test::TempDir dir;
  omb::test::write_restore_package(dir / "package");
  std::printf("generated graph package at %s\n", (dir / "package").c_str());

  char err[512] = {};
  ombt_session* session = nullptr;
  if (ombt_create((dir / "package").c_str(), &session, err, sizeof err) != 0) {
    std::fprintf(stderr, "ombt_create failed: %s\n", err);
    return 1;
  }
  std::printf("created a plain session over it (512x682 output geometry)\n");

  ombt_set_progress(
      session, [](const char* event, void*) { std::printf("  stage: %s\n", event); }, nullptr);
  // One 1080x1440 frame with a horizontal gradient.
  const int height = 1080, width = 1440;
  std::vector<float> frame(3 * static_cast<size_t>(height) * width);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(i % width) / width;
  ombt_result* result = nullptr;
  if (ombt_restore(session, frame.data(), frame.size(), 1, height, width, 42, 1, &result, err,
                   sizeof err) != 0) {
    std::fprintf(stderr, "restore failed: %s\n", err);
    ombt_destroy(session);
    return 1;
  }
  std::printf("restored %d frame(s) to %dx%d: encode %.3f s, dit %.3f s, decode %.3f s, "
              "postprocess %.3f s, total %.3f s\n",
              result->frames, result->width, result->height, result->encode_seconds,
              result->dit_seconds, result->decode_seconds, result->postprocess_seconds,
              result->total_seconds);
  ombt_free_result(result);
  ombt_destroy(session);
  std::printf("session destroyed\n");
  return 0;
}
