// Fixture bundles for the launcher and its platform stand-ins: bundle folders with an information
// file, strings tables in any of the encodings the parser reads, and user-defaults files. Functions
// are thread-compatible (no shared state).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace omb::test {

enum class TextEncoding { utf8, utf8_bom, utf16le_bom, utf16be_bom };

// `utf8` (well-formed UTF-8) in `encoding`, with its byte order mark.
std::string encode_text(std::string_view utf8, TextEncoding encoding);

// Writes `bytes` to `file`, creating its folders.
void write_bytes(const std::filesystem::path& file, std::string_view bytes);

// Writes a strings table of `"key" = "value";` lines (quotes and backslashes escaped).
void write_strings_table(const std::filesystem::path& file,
                         const std::vector<std::pair<std::string, std::string>>& entries,
                         TextEncoding encoding = TextEncoding::utf8);

// A bundle "<root>/<name>/Contents" with its Info.json, an empty Resources folder and "MacOS".
struct BundleLayout {
  std::filesystem::path contents;   // <root>/<name>/Contents
  std::filesystem::path resources;  // contents/Resources
  std::filesystem::path macos;      // contents/MacOS, where the program goes
};
BundleLayout make_bundle(const std::filesystem::path& root, const std::string& identifier,
                         const std::string& name = "Launcher.app");

// Writes `values` as the user defaults of `domain` in `directory`.
void write_user_defaults(const std::filesystem::path& directory, const std::string& domain,
                         const nlohmann::json& values);

}  // namespace omb::test
