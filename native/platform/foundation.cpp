// The user Caches directory lookup.
#include "native/platform/foundation.h"

#include <cstdlib>
#include <mutex>

namespace omb::platform::foundation {
namespace {

// Finds the user's cache directories: a list set by a test wins, then the two environment
// variables in turn, else an empty list.
std::mutex g_mutex;
std::optional<std::vector<std::filesystem::path>> g_override;  // guarded by g_mutex

}  // namespace

std::vector<std::filesystem::path> user_caches_directories() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_override) return *g_override;
  }
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative path counts as unset, so the lookup moves on to HOME.
  if (xdg != nullptr && xdg[0] == '/') return {std::filesystem::path(xdg)};
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return {std::filesystem::path(home) / ".cache"};
  return {};
}

void set_user_caches_directories_for_testing(std::optional<std::vector<std::filesystem::path>> dirs) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An empty optional drops the override; an empty list is itself an answer.
  g_override = std::move(dirs);
}

}  // namespace omb::platform::foundation
