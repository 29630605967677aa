// Stand-in for Foundation's bundles: a folder of resources with an information file, and the
// localised strings tables inside it.
//
// A bundle at a path that holds a "Contents" folder keeps its resources in "Contents/Resources" and
// its information in "Contents/Info.json"; any other folder (such as a language's "fr.lproj") is a
// flat bundle whose resources and "Info.json" are the folder itself. The main bundle is the one the
// running program sits in: its resources folder is "<executable dir>/../Resources" (a test can move
// it) and its information file lies beside that folder. "Info.json" is a JSON object; its
// "CFBundleIdentifier" string names the bundle.
//
// A bundle's localised strings come from its own resources folder: "<table>.strings". The choice of
// one of the bundle's language folders is left to the caller, which opens that folder as a bundle.
// Tables are read afresh on each lookup. Bundle objects are values; all functions are thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace omb::platform {

class Bundle {
 public:
  // The bundle the running program belongs to.
  static Bundle main();
  // The bundle at `path`, or nothing when `path` is not a folder.
  static std::optional<Bundle> at_path(const std::filesystem::path& path);

  const std::filesystem::path& resource_path() const { return resources_; }
  // The "CFBundleIdentifier" of the information file, or nothing.
  std::optional<std::string> identifier() const;
  // The path of "<name>.<type>" in the resources folder when it exists, or nothing.
  std::optional<std::filesystem::path> path_for_resource(const std::string& name,
                                                         const std::string& type) const;
  // The text for `key` in the strings table `table` ("Localizable" when empty). When the table is
  // missing, malformed or lacks the key, the text is `value`, or `key` itself when `value` is empty.
  std::string localized_string(const std::string& key, const std::string& value,
                               const std::string& table) const;

  // Moves the main bundle's resources folder to `resources` (the information file moves with it);
  // nothing gives back the executable's own.
  static void set_main_resources_for_testing(std::optional<std::filesystem::path> resources);

 private:
  Bundle(std::filesystem::path resources, std::filesystem::path info)
      : resources_(std::move(resources)), info_(std::move(info)) {}

  std::filesystem::path resources_;
  std::filesystem::path info_;
};

// The path of the running program (empty when the system does not tell).
std::filesystem::path executable_path();

}  // namespace omb::platform
