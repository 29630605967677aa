// The engine library exports the media layer's classes and functions by their qualified names, even
// though the media layer is built as a static library of its own.
#include "tests/support/clips.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Lists the library's symbols with nm and looks for each signature in the text. `-D` reads the
// dynamic symbol table, so a function that is linked in but hidden counts as absent; `-C`
// demangles the names and `--defined-only` drops those the library merely imports.
TEST(MediaExportsTest, ReaderWriterClockAudioAndImagesAreExported) {
  omb::test::TempDir dir;
  const auto listing = dir / "symbols.txt";
  ASSERT_EQ(omb::test::run_program({"nm", "-DC", "--defined-only", OMBREL2_LIBRARY_PATH}, listing), 0);
  std::ifstream in(listing);
  const std::string symbols((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The spellings must match the demangler's output to the character, including libstdc++'s
  // `__cxx11::path`. The closing parenthesis tells the two attach_audio overloads apart: without
  // it, the shorter signature would also be found inside the longer one.
  for (const char* name :
       {"omb::VideoReader::VideoReader(std::filesystem::__cxx11::path const&)",
        "omb::VideoReader::next(omb::MediaFrame&)", "omb::VideoReader::info() const",
        "omb::VideoReader::exactVideoTimeScale() const", "omb::VideoReader::presentation() const",
        "omb::VideoWriter::write(omb::MediaFrame const&)", "omb::VideoWriter::finish()",
        "omb::VideoWriter::~VideoWriter()", "omb::exact_time::Clock::for_track(int, double)",
        "omb::exact_time::Clock::relative(omb::Time) const", "omb::exact_time::unsupported()",
        "omb::exact_time::fraction(double)",
        "omb::read_image(std::filesystem::__cxx11::path const&)",
        "omb::write_image(omb::MediaFrame const&, std::filesystem::__cxx11::path const&)",
        "omb::attach_audio(std::filesystem::__cxx11::path const&, std::filesystem::__cxx11::path const&, "
        "std::filesystem::__cxx11::path const&, omb::Time, omb::Time, std::function<bool ()>, bool, "
        "std::optional<double>)",
        "omb::attach_audio(std::filesystem::__cxx11::path const&, std::filesystem::__cxx11::path const&, "
        "std::filesystem::__cxx11::path const&, omb::Time, omb::Time, std::function<bool ()>, bool)"}) {
    // nm marks a global function in the code section with a capital T; a local one has a small t
    // and does not match.
    EXPECT_NE(symbols.find(std::string(" T ") + name), std::string::npos) << name;
  }
}

}  // namespace
