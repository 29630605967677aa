// The qualified resident fixture packages.
#include "tests/support/qualified_package.h"

#include "tests/support/dit_fixture.h"

namespace omb::test {

nlohmann::json write_qualified_package(const std::filesystem::path& dir,
                                       const std::filesystem::path& weights_dir, bool hybrid) {
  StreamingPackageOptions options;
  if (hybrid) {
    options.restore.cell = 16;
    options.dit.extra_dit_lines = "  noise = noise * 1.0\n";
  }
  return write_streaming_package(dir, weights_dir, options);
}

}  // namespace omb::test
