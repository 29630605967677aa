// Locale identifiers, preferred languages from the environment, and localisation matching.
#include "native/platform/locale.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace omb::platform {
namespace {

// Turns locale names into canonical identifiers, lists the user's languages and picks the
// localisation that fits them. The Locale constructor does the parsing for both other jobs: the
// environment reader uses it to clean and compare names, the matcher to compare language, script
// and region. Letters are tested and converted as ASCII, so results do not depend on the C
// library's current locale. The only shared state is the test override, read and written under its
// mutex.
std::mutex g_mutex;
std::optional<std::vector<std::string>> g_preferred_override;  // guarded by g_mutex

bool all_of(const std::string& s, bool (*predicate)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), predicate);
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), lower);
  return s;
}
std::string uppered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), upper);
  return s;
}

// The script a locale is written in: its own, or the one its language and region imply.
std::string likely_script(const Locale& locale) {
  if (!locale.script_code().empty()) return locale.script_code();
  if (locale.language_code() == "zh") {
    const std::string& region = locale.region_code();
    return (region == "TW" || region == "HK" || region == "MO") ? "Hant" : "Hans";
  }
  return {};
}

// POSIX would pass for a five-letter language code in the Locale constructor, so these names are
// caught before parsing.
bool is_c_locale(const std::string& name) {
  return name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
}

}  // namespace

Locale::Locale(const std::string& identifier) {
  std::string name = identifier.substr(0, identifier.find_first_of(".@"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound is inclusive, so an empty name still yields one empty part, and "pt_" gives "pt" and
  // an empty part.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("-_", start), name.size());
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty() || !all_of(parts[0], is_alpha) || parts[0].size() < 2 || parts[0].size() > 8) {
    return;
  }
  language_ = lowered(parts[0]);
  std::size_t i = 1;
  // Script and region are optional but ordered: i moves on only past a real script, so "pt_BR" has
  // BR tried as the region, while "en-foo-US" stops at foo and gets no region.
  if (i < parts.size() && parts[i].size() == 4 && all_of(parts[i], is_alpha)) {
    script_ = lowered(parts[i]);
    script_[0] = upper(script_[0]);
    ++i;
  }
  if (i < parts.size() && ((parts[i].size() == 2 && all_of(parts[i], is_alpha)) ||
                           (parts[i].size() == 3 && all_of(parts[i], is_digit)))) {
    region_ = uppered(parts[i]);
  }
}

std::string Locale::identifier() const {
  if (language_.empty()) return {};
  std::string id = language_;
  if (!script_.empty()) id += "-" + script_;
  if (!region_.empty()) id += "-" + region_;
  return id;
}

std::vector<std::string> preferred_languages_from_environment(
    const std::function<const char*(const char*)>& getenv) {
  auto variable = [&](const char* name) -> std::string {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
  };
  std::string messages;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    messages = variable(name);
    if (!messages.empty()) break;
  }
  if (messages.empty() || is_c_locale(messages)) return {};

  std::vector<std::string> names;
  const std::string language_list = variable("LANGUAGE");
  std::size_t start = 0;
  while (start < language_list.size()) {
    const std::size_t end = std::min(language_list.find(':', start), language_list.size());
    names.push_back(language_list.substr(start, end - start));
    start = end + 1;
  }
  names.push_back(messages);

  std::vector<std::string> languages;
  for (const std::string& name : names) {
    std::string id = Locale(name).identifier();
    // Compared in canonical form, so "pt_BR.UTF-8" and "pt-BR" count as one. With LANGUAGE
    // "de:en_GB" and LANG "en_GB.UTF-8" the result is de, en-GB.
    if (!id.empty() && std::find(languages.begin(), languages.end(), id) == languages.end()) {
      languages.push_back(std::move(id));
    }
  }
  return languages;
}

std::vector<std::string> preferred_languages() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_preferred_override) return *g_preferred_override;
  }
  return preferred_languages_from_environment([](const char* name) { return std::getenv(name); });
}

void set_preferred_languages_for_testing(std::optional<std::vector<std::string>> languages) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An empty optional drops the override, so the environment is read again; an empty list answers
  // that there are no languages.
  g_preferred_override = std::move(languages);
}

std::vector<std::string> preferred_localizations(const std::vector<std::string>& available,
                                                 const std::vector<std::string>& preferences) {
  for (const std::string& preference : preferences) {
    const Locale wanted(preference);
    if (wanted.language_code().empty()) continue;
    const std::string wanted_script = likely_script(wanted);
    int best_score = -1;
    const std::string* best = nullptr;
    for (const std::string& candidate : available) {
      const Locale offered(candidate);
      if (offered.language_code() != wanted.language_code()) continue;
      const std::string offered_script = likely_script(offered);
      // Only two known, different scripts rule a candidate out; "sr" still suits "sr-Latn", with
      // score 0.
      if (!wanted_script.empty() && !offered_script.empty() && wanted_script != offered_script) {
        continue;
      }
      int score = 0;
      if (!wanted_script.empty() && wanted_script == offered_script) score += 2;
      if (!wanted.region_code().empty() && wanted.region_code() == offered.region_code()) score += 1;
      // Strictly greater keeps the earlier of equals, and starting at -1 lets a bare language
      // match (0) win. For "zh-TW", "zh-Hans" is skipped, "zh-Hant" scores 2 and "zh-Hant-TW" 3.
      if (score > best_score) best_score = score, best = &candidate;
    }
    // The first preference with a match ends the search, even if a later one would match more
    // closely. The identifier keeps the spelling it has in available.
    if (best != nullptr) return {*best};
  }
  return {};
}

}  // namespace omb::platform
