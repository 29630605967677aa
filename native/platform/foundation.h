// Stand-in for the Foundation file manager's directory lookups: the user-domain Caches directories.
// Here that is `$XDG_CACHE_HOME`, else `$HOME/.cache`, else none; tests set their own. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace omb::platform::foundation {

// URLsForDirectory:NSCachesDirectory inDomains:NSUserDomainMask, as file-system paths; may be empty.
std::vector<std::filesystem::path> user_caches_directories();

// Test switch: the directories to answer with instead of the machine's (an empty list means none);
// nothing restores the machine's answer.
void set_user_caches_directories_for_testing(std::optional<std::vector<std::filesystem::path>> dirs);

}  // namespace omb::platform::foundation
