// What a video run of this process has put beside its output, for the host to remove when it has to
// end before the engine could clean up (a second interrupt). Candidates are the output, the temporary
// movie "<stem>-brax-video.mp4" and ".brax-tiles-XXXXXX" scratch directories in the output's
// directory that were not there when the run began. A candidate is claimed only when this process
// holds a file descriptor open on it (or, for a scratch directory, on a file inside it): a file some
// other process made is never claimed, and a name that now holds another object is never removed.
// An object is known by its device, inode number and birth time: a file system may give the inode
// number of a file removed meanwhile to the next file made, so the number alone does not tell a new
// file from the one claimed. Where the file system keeps no birth time, or statx is refused (a
// seccomp filter), only an object this process still holds open (or, for a scratch directory, holds
// a file open inside) is removed.
// A candidate stays claimed once seen, so claim() is called while the run works and again just
// before remove_claimed(). Construct before the run starts; then one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

namespace braxen_host {

// What tells one file-system object from another: device, inode number and, when the file system
// keeps it, birth time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool born_known = false;
  std::int64_t born_seconds = 0;
  std::uint32_t born_nanoseconds = 0;

  bool operator<(const FileIdentity& o) const;
  bool operator==(const FileIdentity& o) const;
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

class RunFiles {
 public:
  // Notes what already exists beside `output` before the run begins.
  explicit RunFiles(const std::filesystem::path& output);

  const std::filesystem::path& output() const { return output_; }
  // "<parent>/<stem>-brax-video.mp4", the path the engine checks next to the output.
  const std::filesystem::path& temporary() const { return temporary_; }

  // Claims the candidates this process holds open now. Never throws.
  void claim() noexcept;
  // Removes every claimed object that is still at its path; returns how many were removed.
  std::size_t remove_claimed() noexcept;

  // The claimed paths, in the order they were claimed.
  std::vector<std::filesystem::path> claimed() const;

 private:
  using Identity = FileIdentity;

  void claim_file(const std::filesystem::path& path, const std::set<Identity>& open) noexcept;
  bool is_claimed(const std::filesystem::path& path) const;

  std::filesystem::path output_;
  std::filesystem::path temporary_;
  std::filesystem::path directory_;
  bool output_existed_ = false;
  bool temporary_existed_ = false;
  std::set<Identity> scratch_before_;
  std::vector<std::pair<std::filesystem::path, Identity>> claimed_;
};

// Test switch: while `error` is not 0, every statx call fails with it (EPERM, as under a seccomp
// filter that refuses statx); 0 restores statx.
void set_statx_failure_for_testing(int error);

}  // namespace braxen_host
