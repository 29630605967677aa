// Locale identifiers, preferred languages from the locale variables, and localisation matching.
#include "native/platform/locale.h"

#include <gtest/gtest.h>

#include <map>

namespace omb::platform {
namespace {

// Checks three steps of locale handling: splitting an identifier into codes and a canonical form,
// building an ordered language list from environment variables, and matching such a list against
// available localisations. The larger tests loop over tables and stream the row's input or name,
// so a failure identifies its row. Environment lookups go through a function passed in, which
// keeps results independent of the machine's own settings. The override test is the one that sets
// state outlasting a call, and it resets that state before it ends.
struct IdentifierCase {
  std::string identifier;
  std::string language, script, region, canonical;
};

// Encoding and modifier suffixes are expected to vanish: "sr_RS@latin" yields no script, so the
// modifier is not turned into one. An invalid language voids the whole identifier, which is why
// "1x-US" loses its region too.
TEST(LocaleTest, SplitsIdentifiersIntoCanonicalCodes) {
  const IdentifierCase cases[] = {
      {"en", "en", "", "", "en"},
      {"en_GB.UTF-8", "en", "", "GB", "en-GB"},
      {"fr-CA", "fr", "", "CA", "fr-CA"},
      {"zh_hant_tw", "zh", "Hant", "TW", "zh-Hant-TW"},
      {"ZH-hk", "zh", "", "HK", "zh-HK"},
      {"zh-Hans", "zh", "Hans", "", "zh-Hans"},
      {"es-419", "es", "", "419", "es-419"},
      {"sr_RS@latin", "sr", "", "RS", "sr-RS"},
      {"de_DE.ISO-8859-1@euro", "de", "", "DE", "de-DE"},
      {"en-US-POSIX", "en", "", "US", "en-US"},
      {"C", "", "", "", ""},
      {"", "", "", "", ""},
      {"1x-US", "", "", "", ""},
  };
  for (const IdentifierCase& c : cases) {
    const Locale locale(c.identifier);
    EXPECT_EQ(locale.language_code(), c.language) << c.identifier;
    EXPECT_EQ(locale.script_code(), c.script) << c.identifier;
    EXPECT_EQ(locale.region_code(), c.region) << c.identifier;
    EXPECT_EQ(locale.identifier(), c.canonical) << c.identifier;
  }
}

// A key missing from variables means unset, while a key mapped to "" means set but empty.
struct EnvironmentCase {
  const char* name;
  std::map<std::string, std::string> variables;
  std::vector<std::string> expected;
};

TEST(LocaleTest, PreferredLanguagesFollowTheLocaleVariables) {
  // The locale comes from the first non-empty of LC_ALL, LC_MESSAGES and LANG. LANGUAGE entries go
  // ahead of it, but count only when that locale exists and is not C or POSIX. With LANGUAGE
  // "en_GB::en:en_GB" and LANG "en_GB.UTF-8", the blank and both repeats drop out, leaving en-GB,
  // en.
  const EnvironmentCase cases[] = {
      {"Nothing set", {}, {}},
      {"LANG", {{"LANG", "fr_CA.UTF-8"}}, {"fr-CA"}},
      {"LANGUAGE first, then the locale",
       {{"LANGUAGE", "pt_BR:de_DE"}, {"LANG", "en_US.UTF-8"}},
       {"pt-BR", "de-DE", "en-US"}},
      {"Repeats and empty entries dropped",
       {{"LANGUAGE", "en_GB::en:en_GB"}, {"LANG", "en_GB.UTF-8"}},
       {"en-GB", "en"}},
      {"LANGUAGE ignored under the C locale", {{"LANGUAGE", "fr"}, {"LANG", "C"}}, {}},
      {"LANGUAGE ignored without a locale", {{"LANGUAGE", "fr"}}, {}},
      {"C.UTF-8 is the C locale", {{"LANG", "C.UTF-8"}}, {}},
      {"POSIX is the C locale", {{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, {}},
      {"LC_ALL wins",
       {{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}},
       {"ja-JP"}},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "fr_FR"}}, {"de-DE"}},
      {"Empty LC_ALL falls through", {{"LC_ALL", ""}, {"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
      {"Malformed entries dropped", {{"LANGUAGE", "x:1:zh_TW"}, {"LANG", "ar_EG"}},
       {"zh-TW", "ar-EG"}},
  };
  for (const EnvironmentCase& c : cases) {
    // The returned pointer refers to the string held in the row's map, so it stays valid for the
    // whole call.
    auto getenv = [&](const char* name) -> const char* {
      const auto it = c.variables.find(name);
      return it != c.variables.end() ? it->second.c_str() : nullptr;
    };
    EXPECT_EQ(preferred_languages_from_environment(getenv), c.expected) << c.name;
  }
}

TEST(LocaleTest, PreferredLanguagesOverride) {
  set_preferred_languages_for_testing(std::vector<std::string>{"ko", "fr-CA"});
  EXPECT_EQ(preferred_languages(), (std::vector<std::string>{"ko", "fr-CA"}));
  // Still runs if the check above fails, because EXPECT_EQ does not abort the test.
  set_preferred_languages_for_testing(std::nullopt);
}

TEST(LocaleTest, ChineseScriptMatching) {
  // An explicit script outranks the region, so zh-Hant-CN picks zh-Hant; without one the region
  // decides, and bare zh picks zh-Hans.
  const std::vector<std::string> chinese = {"zh-Hans", "zh-Hant"};
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"zh-TW", {"zh-Hant"}},      {"zh-HK", {"zh-Hant"}},      {"zh_MO", {"zh-Hant"}},
      {"zh-CN", {"zh-Hans"}},      {"zh-SG", {"zh-Hans"}},      {"zh", {"zh-Hans"}},
      {"zh-Hant-CN", {"zh-Hant"}}, {"zh-Hans-HK", {"zh-Hans"}}, {"zh-Hant", {"zh-Hant"}},
      {"zh-Latn", {}},             {"en-US", {}},
  };
  for (const auto& [preference, expected] : cases) {
    EXPECT_EQ(preferred_localizations(chinese, {preference}), expected) << preference;
    // The order of the available localisations does not decide the script.
    EXPECT_EQ(preferred_localizations({"zh-Hant", "zh-Hans"}, {preference}), expected)
        << preference;
  }
}

TEST(LocaleTest, LocalisationMatchingTakesTheFirstPreferenceThatMatches) {
  const std::vector<std::string> available = {"en", "en-GB", "fr"};
  EXPECT_EQ(preferred_localizations(available, {"en-AU"}), std::vector<std::string>{"en"});
  EXPECT_EQ(preferred_localizations(available, {"en_GB"}), std::vector<std::string>{"en-GB"});
  // "de" matches nothing, then fr-CA falls back to fr and ends the search, so the exact match for
  // "en" is not added.
  EXPECT_EQ(preferred_localizations(available, {"de", "fr-CA", "en"}),
            std::vector<std::string>{"fr"});
  EXPECT_TRUE(preferred_localizations(available, {"de", "ko"}).empty());
  EXPECT_TRUE(preferred_localizations(available, {}).empty());
  EXPECT_TRUE(preferred_localizations({}, {"en"}).empty());
}

}  // namespace
}  // namespace omb::platform
