// What the shared library exports: the fifteen ombt_ functions unmangled, and otherwise only the
// engine's own namespaces.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

// Lists the library's dynamic symbols with nm and sorts them by prefix: names starting with ombt_
// are collected and must equal the expected set, and the rest are demangled and must mention one
// of the three namespaces. The helper returns a command's standard output, or an empty string if
// the pipe cannot be opened; the exit status is dropped.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

TEST(ExportsTest, OnlyTheInterfaceAndEngineNamespacesLeak) {
  const std::string listing =
      run(std::string("nm -D --defined-only --format=posix '") + OMBREL2_LIBRARY_PATH + "'");
  ASSERT_FALSE(listing.empty());
  const std::set<std::string> expected_c = {
      "ombt_create", "ombt_create_external", "ombt_create_streaming",
      "ombt_create_streaming_with_options", "ombt_create_resident_mps", "ombt_create_ane_gpu",
      "ombt_restore", "ombt_restore_independent", "ombt_set_noise_tile", "ombt_set_progress",
      "ombt_set_frame_callback", "ombt_set_diagnostics", "ombt_cancel", "ombt_free_result",
      "ombt_destroy"};
  std::set<std::string> found_c;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    const std::size_t end = listing.find('\n', pos);
    const std::string line = listing.substr(pos, end - pos);
    // A last line without a newline ends the loop here.
    pos = end == std::string::npos ? listing.size() : end + 1;
    const std::string symbol = line.substr(0, line.find(' '));
    if (symbol.empty()) continue;
    if (symbol.rfind("ombt_", 0) == 0) {
      found_c.insert(symbol);
      continue;
    }
    const std::string demangled = run("echo '" + symbol + "' | c++filt");
    // Matches anywhere in the name, so a standard library template instantiated with an engine
    // type also passes.
    const bool ours = demangled.find("omb::") != std::string::npos ||
                      demangled.find("bx::") != std::string::npos ||
                      demangled.find("braxen::") != std::string::npos;
    EXPECT_TRUE(ours) << "unexpected export " << demangled;
  }
  EXPECT_EQ(found_c, expected_c);
}

}  // namespace
