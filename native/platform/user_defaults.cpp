// User defaults as JSON files under the user's configuration folder.
#include "native/platform/user_defaults.h"

#include "native/platform/bundle.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace omb::platform {
namespace {

std::mutex g_mutex;
// When set, this replaces the environment lookup, even if it holds an empty path, which then makes
// every query come back empty.
std::optional<std::filesystem::path> g_directory;  // guarded by g_mutex

// The domain becomes part of a file name, so a separator could lead out of the folder, and a NUL
// byte would cut the path short when it reaches the system.
bool is_usable_domain(const std::string& domain) {
  return !domain.empty() && domain != "." && domain != ".." &&
         domain.find('/') == std::string::npos && domain.find('\0') == std::string::npos;
}

}  // namespace

UserDefaults UserDefaults::standard() {
  std::optional<std::string> domain = Bundle::main().identifier();
  return UserDefaults(domain ? *domain : executable_path().filename().string());
}

std::optional<std::string> UserDefaults::string_for_key(const std::string& key) const {
  const std::filesystem::path folder = directory();
  // Without the test for an empty folder the file would be looked up relative to the working
  // directory.
  if (folder.empty() || !is_usable_domain(domain_)) return std::nullopt;
  std::ifstream in(folder / (domain_ + ".json"), std::ios::binary);
  if (!in) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which is not an object and so is
  // caught by the next test.
  const nlohmann::json values = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!values.is_object()) return std::nullopt;
  const auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::filesystem::path UserDefaults::directory() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_directory) return *g_directory;
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is passed over and HOME is tried next.
  if (config != nullptr && std::filesystem::path(config).is_absolute()) return config;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".config";
  return {};
}

void UserDefaults::set_directory_for_testing(std::optional<std::filesystem::path> directory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_directory = std::move(directory);
}

}  // namespace omb::platform
