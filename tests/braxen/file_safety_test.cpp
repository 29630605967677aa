// The file rules of a video run: exclusive creation, moves that never replace, removal by identity
// and the injectable free-space query.
#include "native/braxen/file_safety.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>

namespace bx::detail {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const fs::filesystem_error& e) {
    return e.code().value();
  }
  return 0;
}

TEST(FileSafetyTest, DanglingLinksCountAsExisting) {
  omb::test::TempDir dir;
  fs::create_symlink(dir / "missing", dir / "link");
  EXPECT_TRUE(exists_no_follow(dir / "link"));
  EXPECT_FALSE(exists_no_follow(dir / "missing"));
  EXPECT_FALSE(exists_no_follow(dir / "missing" / "below"));
  // Exclusive creation neither follows the link nor creates its target.
  EXPECT_EQ(error_of([&] { create_exclusive(dir / "link"); }), EEXIST);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FileSafetyTest, ExclusiveCreationNeverTouchesAnExistingFile) {
  omb::test::TempDir dir;
  write_text(dir / "taken", "theirs");
  EXPECT_EQ(error_of([&] { create_exclusive(dir / "taken"); }), EEXIST);
  EXPECT_EQ(read_text(dir / "taken"), "theirs");

  FileIdentity identity;
  UniqueFd fd = create_exclusive(dir / "new", &identity);
  ASSERT_TRUE(fd);
  EXPECT_EQ(write_all(fd.get(), "abc", 3), 0);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_EQ(read_text(dir / "new"), "abc");
  EXPECT_EQ(identity_of(dir / "new"), identity);
}

TEST(FileSafetyTest, RenameNeverReplaces) {
  omb::test::TempDir dir;
  write_text(dir / "from", "mine");
  write_text(dir / "to", "theirs");
  EXPECT_EQ(error_of([&] { rename_no_replace(dir / "from", dir / "to"); }), EEXIST);
  EXPECT_EQ(read_text(dir / "from"), "mine");
  EXPECT_EQ(read_text(dir / "to"), "theirs");
  // A dangling link at the target blocks the move too.
  fs::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_EQ(error_of([&] { rename_no_replace(dir / "from", dir / "link"); }), EEXIST);

  rename_no_replace(dir / "from", dir / "moved");
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(read_text(dir / "moved"), "mine");
}

TEST(FileSafetyTest, RemovalChecksIdentity) {
  omb::test::TempDir dir;
  write_text(dir / "file", "mine");
  const FileIdentity mine = *identity_of(dir / "file");
  // Someone else replaced the file: it is not ours to remove.
  fs::rename(dir / "file", dir / "kept");
  write_text(dir / "file", "theirs");
  EXPECT_FALSE(remove_if_identity(dir / "file", mine));
  EXPECT_EQ(read_text(dir / "file"), "theirs");
  EXPECT_TRUE(remove_if_identity(dir / "kept", mine));
  EXPECT_FALSE(fs::exists(dir / "kept"));
  EXPECT_FALSE(remove_if_identity(dir / "gone", mine));

  FileIdentity tree_identity;
  const fs::path tree = make_temp_directory(dir.path(), ".tree-", &tree_identity);
  EXPECT_EQ(tree.filename().string().substr(0, 6), ".tree-");
  EXPECT_EQ(tree.filename().string().size(), 12u);
  write_text(tree / "0", "x");
  EXPECT_TRUE(remove_if_identity(tree, tree_identity));
  EXPECT_FALSE(fs::exists(tree));
}

TEST(FileSafetyTest, CreatedFilesRemoveOnlyTheirOwn) {
  omb::test::TempDir dir;
  CreatedFiles created;
  write_text(dir / "ours", "x");
  created.adopt(dir / "ours");
  created.adopt(dir / "never-made");  // nothing there: nothing tracked
  write_text(dir / "swapped", "x");
  created.adopt(dir / "swapped");
  fs::rename(dir / "swapped", dir / "aside");  // kept alive, so its inode cannot be reused
  write_text(dir / "swapped", "theirs");
  write_text(dir / "moved", "x");
  created.adopt(dir / "moved");
  created.forget(dir / "moved");
  created.remove_all();
  EXPECT_FALSE(fs::exists(dir / "ours"));
  EXPECT_EQ(read_text(dir / "swapped"), "theirs");
  EXPECT_TRUE(fs::exists(dir / "moved"));
}

// Removing one tracked file on purpose, as a run does with its temporary movie once the output is
// made: only the object it adopted goes; whatever took its place, or an untracked path, stays.
TEST(FileSafetyTest, RemovingOwnFileOnPurposeChecksIdentity) {
  omb::test::TempDir dir;
  CreatedFiles created;
  write_text(dir / "ours", "x");
  created.adopt(dir / "ours");
  created.remove_own(dir / "ours");
  EXPECT_FALSE(fs::exists(dir / "ours"));

  write_text(dir / "swapped", "x");
  created.adopt(dir / "swapped");
  fs::rename(dir / "swapped", dir / "aside");  // kept alive, so its inode cannot be reused
  write_text(dir / "swapped", "theirs");
  created.remove_own(dir / "swapped");
  EXPECT_EQ(read_text(dir / "swapped"), "theirs");

  write_text(dir / "untracked", "theirs");
  created.remove_own(dir / "untracked");
  EXPECT_EQ(read_text(dir / "untracked"), "theirs");

  // Once removed on purpose a path is no longer tracked: the failure clean-up leaves a newcomer alone.
  write_text(dir / "later", "x");
  created.adopt(dir / "later");
  created.remove_own(dir / "later");
  write_text(dir / "later", "theirs");
  created.remove_all();
  EXPECT_EQ(read_text(dir / "later"), "theirs");
  EXPECT_TRUE(fs::exists(dir / "aside"));

  // A removal that fails is the run's failure.
  fs::create_directory(dir / "full");
  created.adopt(dir / "full");
  write_text(dir / "full" / "inside", "x");
  EXPECT_NE(error_of([&] { created.remove_own(dir / "full"); }), 0);
}

TEST(FileSafetyTest, TemporaryMovieSitsBesideTheOutput) {
  EXPECT_EQ(temporary_movie_path("a/b/clip.mov"), fs::path("a/b/clip-brax-video.mp4"));
  EXPECT_EQ(temporary_movie_path("clip.mp4"), fs::path("clip-brax-video.mp4"));
}

// While it lives, the calling thread judges file access by the permission bits alone, as any user
// but root does: it drops the capabilities that bypass them from its effective set (and raises them
// again at the end). Other threads keep theirs.
class PermissionBitsOnly {
 public:
  PermissionBitsOnly() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~PermissionBitsOnly() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool active() const { return active_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

std::string output_refusal(const fs::path& output) {
  try {
    check_output_location(output);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(FileSafetyTest, OutputLocationMustBeAWritableDirectory) {
  omb::test::TempDir dir;
  fs::create_directory(dir / "writable");
  fs::create_directory(dir / "read-only");
  fs::create_directory(dir / "write-only");
  fs::create_directory(dir / "closed");
  fs::create_directory(dir / "closed/inner");
  ::chmod((dir / "read-only").c_str(), 0555);
  ::chmod((dir / "write-only").c_str(), 0333);
  write_text(dir / "file", "x");
  struct Case {
    fs::path output;
    const char* refusal;
  };
  const Case cases[] = {
      {dir / "writable/out.mp4", ""},
      {dir / "write-only/out.mp4", ""},  // creating needs write and search, not listing
      {dir / "read-only/out.mp4", "输出文件夹不可写入"},
      {dir / "closed/inner/out.mp4", "输出文件夹不可写入"},  // cannot search its way there
      {dir / "file/out.mp4", "输出文件夹不是文件夹"},
      {dir / "missing/out.mp4", "输出文件夹不存在"},
      {fs::path(), "输出路径为空"},
  };
  ::chmod((dir / "closed").c_str(), 0600);
  {
    const PermissionBitsOnly as_a_user;
    if (::geteuid() != 0 || as_a_user.active()) {
      for (const Case& c : cases) EXPECT_EQ(output_refusal(c.output), c.refusal) << c.output;
    }
  }
  for (const char* d : {"read-only", "write-only", "closed"}) ::chmod((dir / d).c_str(), 0755);
  if (::geteuid() == 0 && !PermissionBitsOnly().active()) GTEST_SKIP() << "cannot drop root's file access";
}

TEST(FileSafetyTest, FreeSpaceIsInjectable) {
  omb::test::TempDir dir;
  EXPECT_TRUE(available_space(dir.path()).has_value());
  EXPECT_FALSE(available_space(dir / "missing").has_value());
  set_available_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(123); });
  EXPECT_EQ(available_space(dir / "missing"), std::optional<std::uint64_t>(123));
  set_available_space_for_testing({});
  EXPECT_FALSE(available_space(dir / "missing").has_value());
}

}  // namespace
}  // namespace bx::detail
