// The file rules of a video run: nothing that exists is ever replaced or followed, and a run removes
// only what it created itself. Exclusive creation of files and scratch directories, a move that cannot
// replace its target, the identity (device and inode, as lstat sees it) of what a run made, removal
// that checks that identity first, and the free space of a file system (injectable for tests).
// Free functions and small RAII owners; any thread may use them, each owner by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bx::detail {

// What a path names, without following a symbolic link at its end.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of whatever is at `path` (a dangling symbolic link included), or nothing when the
// path names nothing. Other lstat failures throw std::filesystem::filesystem_error.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Whether anything at all is at `path`, of any file type, a dangling symbolic link included.
bool exists_no_follow(const std::filesystem::path& path);

// "<parent>/<stem>-brax-video.mp4": the temporary movie a run writes beside its output.
std::filesystem::path temporary_movie_path(const std::filesystem::path& output);

// Whether a run could create `output` at all: the path is not empty and its parent (the current
// directory when it has none) is a directory this process may create files in. Throws
// std::runtime_error "输出路径为空", "输出文件夹不存在", "输出文件夹不是文件夹" or "输出文件夹不可写入".
// Creates nothing.
void check_output_location(const std::filesystem::path& output);

// An open file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns 0 or the errno of a failed close (a failed close may have lost data).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// A new regular file at `path`, opened for writing (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0644 before
// the umask). Throws std::filesystem::filesystem_error when anything exists there (EEXIST) or the
// file cannot be created. `identity`, when given, receives the new file's identity.
UniqueFd create_exclusive(const std::filesystem::path& path, FileIdentity* identity = nullptr);

// Opens an existing file for reading without following a symbolic link at its end; throws
// std::filesystem::filesystem_error.
UniqueFd open_for_reading(const std::filesystem::path& path);

// Writes all `size` bytes (retrying short writes and EINTR); returns 0 or the errno of the failure.
int write_all(int fd, const void* data, std::size_t size) noexcept;
// Reads exactly `size` bytes; returns false at a short read (end of file) or an error.
bool read_exact(int fd, void* data, std::size_t size) noexcept;

// A new directory "<parent>/<prefix>XXXXXX" made by mkdtemp (mode 0700). Throws
// std::filesystem::filesystem_error on failure. `identity`, when given, receives its identity.
std::filesystem::path make_temp_directory(const std::filesystem::path& parent, const std::string& prefix,
                                          FileIdentity* identity = nullptr);

// Moves `from` to `to` only when nothing exists at `to`: renameat2 with RENAME_NOREPLACE, or, where the
// file system refuses that flag, a hard link at `to` followed by the removal of `from`. Never a plain
// rename. Throws std::filesystem::filesystem_error (EEXIST when `to` exists).
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes what is at `path` (a file, a link, or a directory with everything in it) only when it is
// still the object `identity` names. Returns whether it removed anything; never throws.
bool remove_if_identity(const std::filesystem::path& path, const FileIdentity& identity) noexcept;

// The files and directories a run has created, each with the identity it had then. remove_all()
// removes those that are still the same objects (newest first) and forgets them; errors are ignored.
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;

  // Records what is at `path` now (nothing when the path names nothing).
  void adopt(const std::filesystem::path& path);
  void adopt(const std::filesystem::path& path, const FileIdentity& identity);
  // Stops tracking `path` (after it was moved or removed on purpose).
  void forget(const std::filesystem::path& path);
  // Removes `path` now, on purpose, when it is still the object adopted under it, and stops tracking
  // it. Whatever else is there now (someone else's file) is left alone; an untracked path is never
  // removed. A failed removal throws std::filesystem::filesystem_error.
  void remove_own(const std::filesystem::path& path);
  void remove_all() noexcept;

 private:
  std::vector<std::pair<std::filesystem::path, FileIdentity>> entries_;
};

// Bytes available to an unprivileged user on the file system holding `path` (statvfs), or nothing when
// the query fails.
std::optional<std::uint64_t> available_space(const std::filesystem::path& path);

// Test switch: answers available_space() instead of statvfs; an empty function restores statvfs.
using SpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void set_available_space_for_testing(SpaceQuery query);

}  // namespace bx::detail
