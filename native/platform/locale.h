// Stand-in for Foundation's locales: locale identifiers and their language, script and region
// codes, the user's preferred languages, and the localisation matching that picks, among a set of
// localisations, the one that suits a list of preferred languages.
//
// The preferred languages come from the locale variables as GNU gettext reads them: LANGUAGE (a
// colon-separated list, honoured only when the messages locale is set and is not "C" or "POSIX"),
// then the messages locale itself (the first non-empty of LC_ALL, LC_MESSAGES, LANG). POSIX names
// become identifiers such as "pt-BR": codeset (".UTF-8") and modifier ("@euro") are dropped.
//
// Matching knows the likely script of Chinese only: an explicit "Hans" or "Hant" script wins, the
// regions TW, HK and MO write Traditional Chinese (zh-Hant), every other Chinese Simplified (zh-Hans).
// All functions are thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace omb::platform {

// A locale identifier split into its codes, in canonical case ("zh_hant_tw.UTF-8" gives "zh",
// "Hant", "TW"). Codes the identifier lacks (or malformed ones) are empty.
class Locale {
 public:
  explicit Locale(const std::string& identifier);

  const std::string& language_code() const { return language_; }
  const std::string& script_code() const { return script_; }
  const std::string& region_code() const { return region_; }
  // The identifier in canonical form, "language[-Script][-REGION]", or empty without a language.
  std::string identifier() const;

 private:
  std::string language_;
  std::string script_;
  std::string region_;
};

// The user's preferred languages, most preferred first, without repeats (possibly empty).
std::vector<std::string> preferred_languages();
// The same, read through `getenv` (which returns null for an unset variable).
std::vector<std::string> preferred_languages_from_environment(
    const std::function<const char*(const char*)>& getenv);
// Makes preferred_languages() answer `languages`; nothing restores the environment's answer.
void set_preferred_languages_for_testing(std::optional<std::vector<std::string>> languages);

// The localisation of `available` that best suits the first of `preferences` that any of them
// suits, as a list of at most one identifier (empty when none suits any preference). A localisation
// suits a preference of the same language whose script does not differ; a matching script, then a
// matching region, make it suit better; ties go to the earlier localisation.
std::vector<std::string> preferred_localizations(const std::vector<std::string>& available,
                                                 const std::vector<std::string>& preferences);

}  // namespace omb::platform
