// The launcher's decisions: the startup action, the language, the texts and the alert, and a whole
// in-process run for each hardware answer (the Rosetta case cannot be reached from outside).
#include "Native/IntelStartup/startup.h"

#include "native/platform/locale.h"
#include "native/platform/strings_file.h"
#include "native/platform/sysctl.h"
#include "native/platform/user_defaults.h"
#include "tests/support/app_bundle.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace appkit = omb::platform::appkit;
using omb::platform::Bundle;
using omb::platform::UserDefaults;

// The texts double as lookup keys for the strings tables, so one changed character would make a
// lookup miss its entry and show the key.
TEST(StartupConstantsTest, TextsAndLanguagesAreExact) {
  // Written as code points so that an editor's "fix" of the punctuation shows up here.
  EXPECT_EQ(QDStartupTitleText, u8"\u542f\u52a8\u5931\u8d25");
  EXPECT_EQ(QDIntelText,
            u8"\u6b64\u5e94\u7528\u53ea\u80fd\u5728 Apple Silicon\uff08M \u7cfb\u5217\u82af\u7247"
            u8"\uff09Mac \u4e0a\u8fd0\u884c\uff0c\u4e0d\u652f\u6301 Intel \u5904\u7406\u5668\u3002");
  EXPECT_EQ(QDRosettaText,
            u8"\u65e0\u6cd5\u4ee5 Apple Silicon \u539f\u751f\u6a21\u5f0f\u542f\u52a8\uff0c\u8bf7"
            u8"\u5173\u95ed\u201c\u4f7f\u7528 Rosetta \u6253\u5f00\u201d\u540e\u91cd\u8bd5\u3002");
  EXPECT_EQ(QDQuitButtonText, u8"\u9000\u51fa");
  // Compared as vectors, so the order of the languages counts as well as the set.
  EXPECT_EQ(std::vector<std::string>(QDSupportedLanguages.begin(), QDSupportedLanguages.end()),
            (std::vector<std::string>{"zh-Hans", "zh-Hant", "en", "es", "fr", "ar", "ja", "de"}));
}

// Without arm64 the action is Intel whatever the first argument says. Any nonzero value counts as
// true: (0, 7) gives Rosetta and (-1, -1) gives native.
TEST(StartupActionTest, TruthTable) {
  struct Case {
    int native, arm64, action;
  };
  const Case cases[] = {
      {0, 0, QDStartupActionIntel},  {1, 0, QDStartupActionIntel},
      {0, 1, QDStartupActionRosetta}, {1, 1, QDStartupActionNative},
      {0, 7, QDStartupActionRosetta}, {-1, -1, QDStartupActionNative},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QDChooseStartupAction(c.native, c.arm64), c.action) << c.native << ", " << c.arm64;
  }
  // Fixes the numeric values too, so reordering the constants does not go unnoticed.
  EXPECT_EQ(QDStartupActionNative, 0);
  EXPECT_EQ(QDStartupActionRosetta, 1);
  EXPECT_EQ(QDStartupActionIntel, 2);
}

// A stored choice counts only when it is exactly a supported code. Otherwise the preferred
// languages are tried in order, the first match wins, and "en" is left when none matches.
TEST(StartupLanguageTest, Table) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> preferred;
    std::string expected;
  };
  // For {"pt-BR", "de-DE"} the first entry matches nothing and the second gives "de". For Chinese
  // a script outranks the region, so "zh-Hant-CN" is Traditional and "zh-Hans-HK" Simplified.
  // "zh-Latn" already settles on "zh-Hans", and the "fr" after it is not reached.
  const Case cases[] = {
      {"fr", {"de-DE", "zh-TW"}, "fr"},
      {"zh-Hant", {"en"}, "zh-Hant"},
      {"FR", {"de-DE"}, "de"},            // case matters
      {"pt", {}, "en"},                   // not supported
      {"zh-hans", {"ja-JP"}, "ja"},
      {"", {"es-MX"}, "es"},
      {std::nullopt, {"en-GB"}, "en"},
      {std::nullopt, {"fr-CA"}, "fr"},
      {std::nullopt, {"pt-BR", "de-DE"}, "de"},
      {std::nullopt, {"ko"}, "en"},
      {std::nullopt, {}, "en"},
      {std::nullopt, {"ar_EG"}, "ar"},
      {std::nullopt, {"zh-TW"}, "zh-Hant"},
      {std::nullopt, {"zh-HK"}, "zh-Hant"},
      {std::nullopt, {"zh-MO"}, "zh-Hant"},
      {std::nullopt, {"zh-Hant-CN"}, "zh-Hant"},
      {std::nullopt, {"zh-Hans-HK"}, "zh-Hans"},
      {std::nullopt, {"zh-CN"}, "zh-Hans"},
      {std::nullopt, {"zh"}, "zh-Hans"},
      {std::nullopt, {"zh-Latn", "fr"}, "zh-Hans"},  // Chinese that matches neither script
      {std::nullopt, {"ko", "zh-TW", "fr"}, "zh-Hant"},
  };
  for (const Case& c : cases) {
    std::string preferred;
    for (const std::string& p : c.preferred) preferred += p + " ";
    EXPECT_EQ(QDStartupLanguage(c.stored, c.preferred), c.expected)
        << (c.stored ? "\"" + *c.stored + "\"" : "nil") << " / " << preferred;
  }
}

// A bundle in a temporary folder that is the main bundle, with the standard user defaults and the
// preferred languages under the test's control.
class StartupTextTest : public ::testing::Test {
 protected:
  // The layout is built inside `dir_`, so `dir_` has to be declared, and thereby constructed,
  // before `layout_`.
  StartupTextTest() : layout_(omb::test::make_bundle(dir_.path(), "org.example.launcher")) {
    Bundle::set_main_resources_for_testing(layout_.resources);
    UserDefaults::set_directory_for_testing(dir_ / "config");
    // An empty list is itself an override: the machine's own languages stay out, and only a stored
    // choice or "en" can decide. Passing nullopt, as the destructor does, removes the override.
    omb::platform::set_preferred_languages_for_testing(std::vector<std::string>{});
  }
  // These overrides belong to the process, not to the fixture. The sysctl and console ones are set
  // by a single test but undone here for all, because the console points to streams local to that
  // test.
  ~StartupTextTest() override {
    Bundle::set_main_resources_for_testing(std::nullopt);
    UserDefaults::set_directory_for_testing(std::nullopt);
    omb::platform::set_preferred_languages_for_testing(std::nullopt);
    omb::platform::sysctl::reset_for_testing();
    appkit::set_console_for_testing(std::nullopt);
  }

  // The domain must be the identifier given to make_bundle, since the standard user defaults are
  // looked up under the main bundle's identifier.
  void store_language(const std::string& language) {
    omb::test::write_user_defaults(dir_ / "config", "org.example.launcher",
                                   {{"appLanguage", language}});
  }
  // An empty `folder` puts the table directly into the resources folder, which makes it the
  // bundle's own table.
  void write_table(const std::string& folder,
                   const std::vector<std::pair<std::string, std::string>>& entries,
                   omb::test::TextEncoding encoding = omb::test::TextEncoding::utf8) {
    omb::test::write_strings_table(layout_.resources / folder / "Localizable.strings", entries,
                                   encoding);
  }
  // The English texts in "en.lproj".
  void write_english() {
    write_table("en.lproj", {{QDStartupTitleText, "Startup Failed"},
                             {QDIntelText, "Intel text"},
                             {QDRosettaText, "Rosetta text"},
                             {QDQuitButtonText, "Quit"}});
  }
  Bundle bundle() const { return Bundle::main(); }

  // Declared before `layout_`, whose initialiser uses it.
  omb::test::TempDir dir_;
  omb::test::BundleLayout layout_;
};

// Both tables hold the button text, so the result tells which one was read. The French one is
// UTF-16 with a byte order mark, which covers decoding on the same path.
TEST_F(StartupTextTest, TextComesFromTheChosenLanguageFolder) {
  write_table("fr.lproj", {{QDQuitButtonText, "Quitter"}}, omb::test::TextEncoding::utf16le_bom);
  write_table("", {{QDQuitButtonText, "own table"}});
  store_language("fr");
  EXPECT_EQ(QDStartupText(bundle(), QDQuitButtonText), "Quitter");
  // A folder without the entry shows the key, not the bundle's own table.
  EXPECT_EQ(QDStartupText(bundle(), QDStartupTitleText), QDStartupTitleText);
}

// "ja" is a valid choice without a folder here. The English folder exists but is not used instead:
// the order is the bundle's own table, then the key.
TEST_F(StartupTextTest, WithoutTheLanguageFolderTheBundlesOwnTableServes) {
  write_english();
  write_table("", {{QDStartupTitleText, "own title"}});
  store_language("ja");
  EXPECT_EQ(QDStartupText(bundle(), QDStartupTitleText), "own title");
  EXPECT_EQ(QDStartupText(bundle(), QDIntelText), QDIntelText);
  // Deleting the table shows at the next lookup, so its entries must not be remembered from the
  // earlier calls.
  std::filesystem::remove(layout_.resources / "Localizable.strings");
  EXPECT_EQ(QDStartupText(bundle(), QDStartupTitleText), QDStartupTitleText);
}

// The same key is looked up three times while the settings change, so a language or table
// remembered between calls would fail here.
TEST_F(StartupTextTest, LanguageIsChosenAfreshForEveryText) {
  write_english();
  write_table("de.lproj", {{QDQuitButtonText, "Beenden"}});
  omb::platform::set_preferred_languages_for_testing(std::vector<std::string>{"de-DE"});
  EXPECT_EQ(QDStartupText(bundle(), QDQuitButtonText), "Beenden");
  store_language("en");
  EXPECT_EQ(QDStartupText(bundle(), QDQuitButtonText), "Quit");
  store_language("pt");  // ignored: back to the preferred languages
  EXPECT_EQ(QDStartupText(bundle(), QDQuitButtonText), "Beenden");
}

TEST_F(StartupTextTest, IntelFailureAlert) {
  write_english();
  store_language("en");
  // This only builds the alert. Nothing is shown and no input is read, so the test needs no
  // console.
  const std::unique_ptr<appkit::Alert> alert = QDIntelFailureAlert(bundle());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->alert_style(), appkit::AlertStyle::critical);
  EXPECT_EQ(alert->message_text(), "Startup Failed");
  EXPECT_EQ(alert->informative_text(), "Intel text");
  EXPECT_EQ(alert->button_titles(), std::vector<std::string>{"Quit"});
}

TEST_F(StartupTextTest, RunShowsTheTextOfTheHardwareCaseAndReturnsOne) {
  write_english();
  store_language("en");
  struct Case {
    std::optional<std::int32_t> arm64;  // empty: the query fails
    const char* informative;
  };
  // A failed query and an answer of 0 both end in the Intel text; only 1 leads to the Rosetta
  // text.
  const Case cases[] = {{std::nullopt, "Intel text"}, {0, "Intel text"}, {1, "Rosetta text"}};
  for (const Case& c : cases) {
    omb::platform::sysctl::override_for_testing("hw.optional.arm64", c.arm64);
    // Each case gets fresh streams, so text or input left by one cannot satisfy the next. They
    // must outlive the run, because the console holds only pointers to them.
    std::ostringstream out;
    std::istringstream in("\n");
    // The last field marks the console as interactive, which makes the alert wait for a line.
    appkit::set_console_for_testing(appkit::Console{&out, &in, true});
    EXPECT_EQ(QDRunStartup(bundle()), 1);
    EXPECT_EQ(out.str(), std::string("critical: Startup Failed\n") + c.informative + "\n[Quit]\n");
    // The input held a single newline, so reaching its end shows that the alert consumed it.
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << "Enter was not read";
  }
  // Checked after the runs: showing the alert leaves the shared application regular and active.
  EXPECT_EQ(appkit::Application::shared().activation_policy(), appkit::ActivationPolicy::regular);
  EXPECT_TRUE(appkit::Application::shared().is_active());
}

// The tables the build puts into the launcher's bundle: one per language, each translating the four
// texts (Simplified Chinese keeps the keys).
TEST(ShippedTablesTest, EveryLanguageTranslatesTheFourTexts) {
  // The program is at Contents/MacOS/launcher, so two steps up and "Resources" reach the tables of
  // the built bundle itself, not of a copy.
  const std::filesystem::path resources =
      std::filesystem::path(OMB_LAUNCHER_PATH).parent_path().parent_path() / "Resources";
  const std::string keys[] = {QDStartupTitleText, QDIntelText, QDRosettaText, QDQuitButtonText};
  for (const std::string& language : QDSupportedLanguages) {
    std::ifstream in(resources / (language + ".lproj") / "Localizable.strings", std::ios::binary);
    // Stops the test at the first language without a table, as there would be nothing to parse.
    ASSERT_TRUE(in) << language;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    const auto table = omb::platform::parse_strings_file(bytes, &error);
    ASSERT_TRUE(table.has_value()) << language << ": " << error;
    // The exact count catches an entry left over from a renamed text, which the lookups below
    // would not notice.
    EXPECT_EQ(table->size(), 4u) << language;
    for (const std::string& key : keys) {
      const auto it = table->find(key);
      ASSERT_NE(it, table->end()) << language << " lacks " << key;
      EXPECT_FALSE(it->second.empty()) << language;
      // This checks both directions: Simplified Chinese must equal its key, and any other language
      // must differ from it, so a text copied without translation fails.
      EXPECT_EQ(it->second == key, language == "zh-Hans") << language << ": " << it->second;
    }
  }
}

}  // namespace
