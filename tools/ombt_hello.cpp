// A short host: generates a graph package in a temporary directory, opens a session over it through
// the public ombt_ interface, and prints what it did. Stands in for the demo host until restores run.
#include "ombt.h"

#include "tests/support/graph_package.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <vector>

int main() {
  omb::test::TempDir dir;
  omb::test::write_package(dir / "package");
  std::printf("generated graph package at %s\n", (dir / "package").c_str());

  char err[512] = {};
  ombt_session* session = nullptr;
  if (ombt_create((dir / "package").c_str(), &session, err, sizeof err) != 0) {
    std::fprintf(stderr, "ombt_create failed: %s\n", err);
    return 1;
  }
  std::printf("created a plain session over it (512x682 output geometry)\n");

  std::vector<float> frame(3 * 64 * 64, 0.5f);
  ombt_result* result = nullptr;
  if (ombt_restore(session, frame.data(), frame.size(), 1, 64, 64, 42, 1, &result, err,
                   sizeof err) != 0) {
    std::printf("restore of one 64x64 frame answered: %s\n", err);
  } else {
    std::printf("restored %d frame(s) of %dx%d in %.3f s\n", result->frames, result->width,
                result->height, result->total_seconds);
    ombt_free_result(result);
  }
  ombt_destroy(session);
  std::printf("session destroyed\n");
  return 0;
}
