// What a video run of this process has put beside its output.
#include "tools/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace braxen_host {
namespace {

namespace fs = std::filesystem;

constexpr char kScratchPrefix[] = ".brax-tiles-";
constexpr std::size_t kScratchNameLength = sizeof kScratchPrefix - 1 + 6;

bool lstat_of(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// The identities of the files this process holds open.
std::set<std::pair<dev_t, ino_t>> open_files() {
  std::set<std::pair<dev_t, ino_t>> open;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return open;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    // fstatat follows the descriptor's link to the open file itself, deleted or not.
    if (std::atoi(entry->d_name) != own && ::fstatat(own, entry->d_name, &st, 0) == 0)
      open.emplace(st.st_dev, st.st_ino);
  }
  ::closedir(fds);
  return open;
}

bool is_scratch_name(const std::string& name) {
  return name.size() == kScratchNameLength && name.compare(0, sizeof kScratchPrefix - 1, kScratchPrefix) == 0;
}

// The scratch directories beside the output: name and identity.
std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>> scratch_directories(const fs::path& directory) {
  std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>> found;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_scratch_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      found.emplace_back(entry->d_name, std::make_pair(st.st_dev, st.st_ino));
  }
  ::closedir(dir);
  return found;
}

// Whether a file directly inside `directory` is one of `open`.
bool holds_open_file(const fs::path& directory, const std::set<std::pair<dev_t, ino_t>>& open) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (entry->d_name[0] != '.' &&
        ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        open.count({st.st_dev, st.st_ino}) != 0) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

}  // namespace

RunFiles::RunFiles(const fs::path& output)
    : output_(output),
      temporary_(output.parent_path() / (output.stem().native() + "-brax-video.mp4")),
      directory_(output.has_parent_path() ? output.parent_path() : fs::path(".")) {
  struct stat st {};
  output_existed_ = !output_.empty() && lstat_of(output_, st);
  temporary_existed_ = lstat_of(temporary_, st);
  for (const auto& entry : scratch_directories(directory_)) scratch_before_.insert(entry.second);
}

bool RunFiles::is_claimed(const fs::path& path) const {
  for (const auto& entry : claimed_)
    if (entry.first == path) return true;
  return false;
}

void RunFiles::claim_file(const fs::path& path, const std::set<Identity>& open) noexcept {
  struct stat st {};
  if (is_claimed(path) || !lstat_of(path, st) || !S_ISREG(st.st_mode)) return;
  const Identity identity{st.st_dev, st.st_ino};
  bool ours = open.count(identity) != 0;
  // The temporary movie renamed to the output is still the file this run made.
  for (const auto& entry : claimed_) ours = ours || entry.second == identity;
  if (ours) claimed_.emplace_back(path, identity);
}

void RunFiles::claim() noexcept {
  try {
    const std::set<Identity> open = open_files();
    if (!temporary_existed_) claim_file(temporary_, open);
    if (!output_existed_ && !output_.empty()) claim_file(output_, open);
    for (const auto& [name, identity] : scratch_directories(directory_)) {
      const fs::path path = directory_ / name;
      if (scratch_before_.count(identity) != 0 || is_claimed(path)) continue;
      if (holds_open_file(path, open)) claimed_.emplace_back(path, identity);
    }
  } catch (...) {
    // Out of memory while listing: claim nothing more.
  }
}

std::size_t RunFiles::remove_claimed() noexcept {
  std::size_t removed = 0;
  for (auto it = claimed_.rbegin(); it != claimed_.rend(); ++it) {
    struct stat st {};
    if (!lstat_of(it->first, st) || Identity{st.st_dev, st.st_ino} != it->second) continue;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      // The run may still add a tile file while the directory goes: try again a few times.
      for (int attempt = 0; attempt < 3 && fs::exists(fs::symlink_status(it->first, ec)); ++attempt)
        fs::remove_all(it->first, ec);
      if (!fs::exists(fs::symlink_status(it->first, ec))) ++removed;
    } else if (::unlink(it->first.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

std::vector<fs::path> RunFiles::claimed() const {
  std::vector<fs::path> paths;
  for (const auto& entry : claimed_) paths.push_back(entry.first);
  return paths;
}

}  // namespace braxen_host
