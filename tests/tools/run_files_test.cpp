// The video host's claim on the files of its run: only what this process made and holds open (or
// held open while it watched) beside the output is ever removed; files another process made, files
// that were there before and names that now hold another object are left alone.
#include "tools/run_files.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace braxen_host {
namespace {

namespace fs = std::filesystem;

// Another process makes `what` ("file" or "dir") at `path`, as a concurrent run would.
void made_elsewhere(const char* what, const fs::path& path) {
  const std::string command = std::string(what[0] == 'd' ? "mkdir '" : "echo other > '") + path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// An open file this process made, like the writer's movie or a tile file.
struct Held {
  explicit Held(const fs::path& path) : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {}
  ~Held() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::path make_scratch(const fs::path& dir) {
  std::string pattern = (dir / ".brax-tiles-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

TEST(RunFilesTest, TemporaryMovieIsTheOneTheEngineChecks) {
  EXPECT_EQ(RunFiles("a/b/clip.mov").temporary(), fs::path("a/b/clip-brax-video.mp4"));
  EXPECT_EQ(RunFiles("clip.mp4").temporary(), fs::path("clip-brax-video.mp4"));
}

// A run that wrote its temporary movie and tile files, beside files of another run of another
// process and a scratch directory older than the run.
TEST(RunFilesTest, ClaimsAndRemovesOnlyWhatThisProcessMadeDuringTheRun) {
  omb::test::TempDir dir;
  const fs::path old_scratch = make_scratch(dir.path());
  std::ofstream(old_scratch / "0") << "older run";
  Held old_tile(old_scratch / "1");  // even held open: it was there before the run
  RunFiles files(dir / "out.mp4");

  Held movie(files.temporary());
  const fs::path scratch = make_scratch(dir.path());
  Held tile(scratch / "0");
  made_elsewhere("dir", dir / ".brax-tiles-Zother");
  made_elsewhere("file", dir / ".brax-tiles-Zother/0");
  made_elsewhere("file", dir / "out.mp4");  // the output name taken by someone else meanwhile
  made_elsewhere("dir", dir / ".brax-tiles-toolong");
  fs::create_directory_symlink(scratch, dir / ".brax-tiles-Zlink1");

  files.claim();
  EXPECT_EQ(files.claimed(), (std::vector<fs::path>{files.temporary(), scratch}));
  // Later, with nothing open inside the scratch directory (the audio step), it stays claimed.
  tile.close();
  Held late(scratch / "1");
  late.close();
  files.claim();
  EXPECT_EQ(files.claimed().size(), 2u);

  EXPECT_EQ(files.remove_claimed(), 2u);
  std::vector<std::string> kept = {".brax-tiles-Zlink1", ".brax-tiles-Zother", ".brax-tiles-toolong",
                                    old_scratch.filename().string(), "out.mp4"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(listing(dir.path()), kept);
  EXPECT_EQ(listing(old_scratch), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(listing(dir / ".brax-tiles-Zother"), std::vector<std::string>{"0"});
}

TEST(RunFilesTest, OutputRenamedFromTheTemporaryMovieIsClaimed) {
  omb::test::TempDir dir;
  RunFiles files(dir / "out.mp4");
  {
    Held movie(files.temporary());
    files.claim();
  }
  fs::rename(files.temporary(), files.output());
  files.claim();
  EXPECT_EQ(files.claimed(), (std::vector<fs::path>{files.temporary(), files.output()}));
  EXPECT_EQ(files.remove_claimed(), 1u);
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(RunFilesTest, NameThatNowHoldsAnotherObjectIsLeftAlone) {
  omb::test::TempDir dir;
  RunFiles files(dir / "out.mp4");
  const fs::path scratch = make_scratch(dir.path());
  {
    Held movie(files.temporary());
    Held tile(scratch / "0");
    files.claim();
  }
  ASSERT_EQ(files.claimed().size(), 2u);
  // Both moved away (still alive, so their inode numbers cannot be reused) and made again by
  // another process under the same names.
  fs::rename(scratch, dir / "moved-scratch");
  fs::rename(files.temporary(), dir / "moved-movie");
  made_elsewhere("dir", scratch);
  made_elsewhere("file", files.temporary());
  EXPECT_EQ(files.remove_claimed(), 0u);
  EXPECT_TRUE(fs::exists(scratch));
  EXPECT_TRUE(fs::exists(files.temporary()));
}

// The engine removed its temporary movie while cancelling; another run then made a file of the same
// name, to which the file system gave the freed inode number. That file is not this run's.
TEST(RunFilesTest, FileMadeAgainUnderAFreedInodeNumberIsLeftAlone) {
  omb::test::TempDir dir;
  RunFiles files(dir / "out.mp4");
  struct stat claimed_stat {};
  {
    Held movie(files.temporary());
    files.claim();
    ASSERT_EQ(::fstat(movie.fd, &claimed_stat), 0);
  }
  ASSERT_EQ(files.claimed(), std::vector<fs::path>{files.temporary()});
  fs::remove(files.temporary());
  made_elsewhere("file", files.temporary());
  struct stat now {};
  ASSERT_EQ(::lstat(files.temporary().c_str(), &now), 0);
  if (now.st_ino != claimed_stat.st_ino || now.st_dev != claimed_stat.st_dev) {
    GTEST_SKIP() << "this file system did not hand the freed inode number on";
  }
  EXPECT_EQ(files.remove_claimed(), 0u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{files.temporary().filename().string()});
}

// Under a seccomp filter statx fails with EPERM: the run's files are still claimed, and removed
// by the rule for files without a birth time, only while this process holds them open.
TEST(RunFilesTest, WithoutStatxWhatIsHeldOpenIsClaimedAndRemoved) {
  struct StatxRefused {
    StatxRefused() { set_statx_failure_for_testing(EPERM); }
    ~StatxRefused() { set_statx_failure_for_testing(0); }
  } refused;
  omb::test::TempDir dir;
  RunFiles files(dir / "out.mp4");
  Held movie(files.temporary());
  const fs::path scratch = make_scratch(dir.path());
  Held tile(scratch / "0");
  made_elsewhere("file", dir / "out.mp4");
  files.claim();
  EXPECT_EQ(files.claimed(), (std::vector<fs::path>{files.temporary(), scratch}));
  EXPECT_EQ(files.remove_claimed(), 2u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.mp4"});

  // Claimed, then no longer held open: its inode number might now be another file's.
  RunFiles later(dir / "again.mp4");
  {
    Held again(later.temporary());
    later.claim();
  }
  EXPECT_EQ(later.claimed(), std::vector<fs::path>{later.temporary()});
  EXPECT_EQ(later.remove_claimed(), 0u);
  EXPECT_TRUE(fs::exists(later.temporary()));
}

TEST(RunFilesTest, FilesThatExistedBeforeTheRunAreNeverClaimed) {
  omb::test::TempDir dir;
  std::ofstream(dir / "out.mp4") << "precious";
  std::ofstream(dir / "out-brax-video.mp4") << "precious too";
  RunFiles files(dir / "out.mp4");
  // Held open by this process (as a refused run's reader might), yet not the run's own.
  const int a = ::open((dir / "out.mp4").c_str(), O_RDONLY | O_CLOEXEC);
  const int b = ::open((dir / "out-brax-video.mp4").c_str(), O_RDONLY | O_CLOEXEC);
  files.claim();
  EXPECT_TRUE(files.claimed().empty());
  EXPECT_EQ(files.remove_claimed(), 0u);
  ::close(a);
  ::close(b);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"out-brax-video.mp4", "out.mp4"}));
}

}  // namespace
}  // namespace braxen_host
