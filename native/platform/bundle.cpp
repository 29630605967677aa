// Bundles over folders, "Info.json" information files and strings tables.
#include "native/platform/bundle.h"

#include "native/platform/strings_file.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace omb::platform {
namespace {

// Resolves resource folders and reads their information files and strings tables. main() and
// at_path() fix the two paths a Bundle holds; the lookups then go to the disk on each call and
// cache nothing. A file that is missing or does not parse yields an empty result or the fallback
// text rather than an exception. The one shared state is the override of the main resources
// folder.
std::mutex g_mutex;
std::optional<std::filesystem::path> g_main_resources;  // guarded by g_mutex

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::filesystem::path executable_path() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

Bundle Bundle::main() {
  std::filesystem::path resources;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_main_resources) resources = *g_main_resources;
  }
  // An override holding an empty path counts as no override.
  if (resources.empty()) {
    // Without the program's path the main bundle has no resources (rather than the current folder).
    const std::filesystem::path executable = executable_path();
    if (executable.empty()) return Bundle({}, {});
    // For "/opt/app/bin/tool" this gives "/opt/app/Resources", and the information file below is
    // "/opt/app/Info.json".
    resources = executable.parent_path().parent_path() / "Resources";
  }
  return Bundle(resources, resources.parent_path() / "Info.json");
}

std::optional<Bundle> Bundle::at_path(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
  const std::filesystem::path contents = path / "Contents";
  // The "Contents" folder alone decides the layout; its "Resources" folder is not checked here.
  if (std::filesystem::is_directory(contents, ec)) {
    return Bundle(contents / "Resources", contents / "Info.json");
  }
  return Bundle(path, path / "Info.json");
}

std::optional<std::string> Bundle::identifier() const {
  const std::optional<std::string> text = read_file(info_);
  if (!text) return std::nullopt;
  const nlohmann::json info = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Malformed text parses to a discarded value, which is not an object, so it ends here too.
  if (!info.is_object()) return std::nullopt;
  const auto it = info.find("CFBundleIdentifier");
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::filesystem::path> Bundle::path_for_resource(const std::string& name,
                                                               const std::string& type) const {
  if (resources_.empty()) return std::nullopt;
  // Without a type no dot is added: "icon" with type "png" is "icon.png", with an empty type
  // "icon".
  std::filesystem::path path = resources_ / (type.empty() ? name : name + "." + type);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return path;
}

std::string Bundle::localized_string(const std::string& key, const std::string& value,
                                     const std::string& table) const {
  // Refers to one of the arguments; the return statements copy it.
  const std::string& fallback = value.empty() ? key : value;
  if (resources_.empty()) return fallback;
  const std::optional<std::string> bytes =
      read_file(resources_ / ((table.empty() ? std::string("Localizable") : table) + ".strings"));
  if (!bytes) return fallback;
  const std::optional<StringsTable> strings = parse_strings_file(*bytes);
  if (!strings) return fallback;
  const auto it = strings->find(key);
  return it != strings->end() ? it->second : fallback;
}

void Bundle::set_main_resources_for_testing(std::optional<std::filesystem::path> resources) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_main_resources = std::move(resources);
}

}  // namespace omb::platform
