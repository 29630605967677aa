// Stand-in for Foundation's user defaults: per-user settings kept as one JSON object per domain in
// "<config>/<domain>.json", where <config> is $XDG_CONFIG_HOME when it is an absolute path, else
// "$HOME/.config". The standard user defaults use the main bundle's identifier as their domain, or
// the program's file name when the bundle has none. Values are read afresh on each query; a missing
// or malformed file reads as empty. Defaults objects are values; all functions are thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace omb::platform {

class UserDefaults {
 public:
  // The running program's own defaults.
  static UserDefaults standard();
  // The defaults of `domain`. A domain that is empty, ".", ".." or holds a '/' has no file and
  // reads as empty.
  explicit UserDefaults(std::string domain) : domain_(std::move(domain)) {}

  const std::string& domain() const { return domain_; }
  // The string stored under `key`, or nothing when there is none or the value is not a string.
  std::optional<std::string> string_for_key(const std::string& key) const;

  // The folder that holds the domains' files (empty when neither variable gives one).
  static std::filesystem::path directory();
  // Moves that folder to `directory`; nothing gives back the environment's.
  static void set_directory_for_testing(std::optional<std::filesystem::path> directory);

 private:
  std::string domain_;
};

}  // namespace omb::platform
