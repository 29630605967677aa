// Bundles (layouts, information file, resources, strings tables) and user defaults files.
#include "native/platform/bundle.h"
#include "native/platform/user_defaults.h"

#include "tests/support/app_bundle.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace omb::platform {
namespace {

using test::TempDir;

// The main bundle and the defaults folder are overridden for the whole process. TearDown removes
// both overrides, or a later test would look into a temporary folder that is already gone.
class BundleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Bundle::set_main_resources_for_testing(std::nullopt);
    UserDefaults::set_directory_for_testing(std::nullopt);
  }

  TempDir dir_;
};

TEST_F(BundleTest, LayoutsAndIdentifier) {
  // With a "Contents" folder the bundle's resources are found below it, and the identifier is read
  // from the information file.
  const test::BundleLayout layout = test::make_bundle(dir_.path(), "org.example.one", "One.app");
  const std::optional<Bundle> app = Bundle::at_path(dir_ / "One.app");
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->resource_path(), layout.resources);
  EXPECT_EQ(app->identifier(), "org.example.one");

  // A folder without "Contents" is its own resources folder.
  std::filesystem::create_directories(layout.resources / "fr.lproj");
  // The language folder is opened as a bundle of its own. It has no information file, so it is
  // valid but has no identifier.
  const std::optional<Bundle> flat = Bundle::at_path(layout.resources / "fr.lproj");
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->resource_path(), layout.resources / "fr.lproj");
  EXPECT_EQ(flat->identifier(), std::nullopt);

  // Only an existing folder can be a bundle; a plain file and a missing path both give no value.
  test::write_bytes(dir_ / "file", "x");
  EXPECT_FALSE(Bundle::at_path(dir_ / "file").has_value());
  EXPECT_FALSE(Bundle::at_path(dir_ / "missing").has_value());
}

TEST_F(BundleTest, IdentifierNeedsAStringInAnObject) {
  // In turn: text that does not parse, a root that is no object, a value that is no string, and a
  // missing key.
  const std::string infos[] = {"not json", "[1]", "{\"CFBundleIdentifier\": 7}", "{}"};
  for (const std::string& info : infos) {
    test::write_bytes(dir_ / "B" / "Info.json", info);
    // The dereference holds because the folder alone makes a bundle; a bad information file costs
    // it only the identifier.
    EXPECT_EQ(Bundle::at_path(dir_ / "B")->identifier(), std::nullopt) << info;
  }
}

TEST_F(BundleTest, PathForResource) {
  const test::BundleLayout layout = test::make_bundle(dir_.path(), "id");
  std::filesystem::create_directories(layout.resources / "de.lproj");
  // `contents` is the "Contents" folder, so its parent is the bundle, whatever name make_bundle
  // chose by default.
  const Bundle bundle = *Bundle::at_path(layout.contents.parent_path());
  EXPECT_EQ(bundle.path_for_resource("de", "lproj"), layout.resources / "de.lproj");
  // The path is returned only if the item exists, so callers can use the result as the test for a
  // language folder.
  EXPECT_EQ(bundle.path_for_resource("ja", "lproj"), std::nullopt);
}

// The table's entry comes first, then the given value, then the key. An empty value counts as
// none: "b" with "default" gives "default", while "b" with "" gives "b".
TEST_F(BundleTest, LocalizedStringFallsBackToValueThenKey) {
  const test::BundleLayout layout = test::make_bundle(dir_.path(), "id");
  test::write_strings_table(layout.resources / "Localizable.strings", {{"a", "A"}},
                            test::TextEncoding::utf16be_bom);
  // The same key has another text in this table, so the result shows which table was asked.
  test::write_strings_table(layout.resources / "Other.strings", {{"a", "other A"}});
  const Bundle bundle = *Bundle::at_path(layout.contents.parent_path());
  EXPECT_EQ(bundle.localized_string("a", "default", "Localizable"), "A");
  EXPECT_EQ(bundle.localized_string("a", "", ""), "A");  // the default table
  EXPECT_EQ(bundle.localized_string("a", "", "Other"), "other A");
  EXPECT_EQ(bundle.localized_string("b", "default", "Localizable"), "default");
  EXPECT_EQ(bundle.localized_string("b", "", "Localizable"), "b");
  // A missing table behaves like one without entries and is no error.
  EXPECT_EQ(bundle.localized_string("a", "", "Missing"), "a");

  test::write_bytes(layout.resources / "Broken.strings", "\"a\" = \"A\"");  // no ';'
  // One syntax error discards the table, so even the entry before it is not used.
  EXPECT_EQ(bundle.localized_string("a", "", "Broken"), "a");
}

TEST_F(BundleTest, MainBundleSitsBesideTheProgram) {
  // No override is set yet, so this follows the running test program: up from its folder, then
  // "Resources".
  EXPECT_EQ(Bundle::main().resource_path(),
            executable_path().parent_path().parent_path() / "Resources");
  const test::BundleLayout layout = test::make_bundle(dir_.path(), "org.example.main");
  Bundle::set_main_resources_for_testing(layout.resources);
  EXPECT_EQ(Bundle::main().resource_path(), layout.resources);
  // Only the resources folder was given, so the identifier has to be found from there.
  EXPECT_EQ(Bundle::main().identifier(), "org.example.main");
}

TEST_F(BundleTest, UserDefaultsReadStringsOfTheirDomain) {
  UserDefaults::set_directory_for_testing(dir_.path());
  // The number and the list are stored on purpose: string_for_key does not convert them but treats
  // them as absent.
  test::write_user_defaults(dir_.path(), "org.example.one",
                            {{"appLanguage", "fr"}, {"count", 3}, {"list", {"a"}}});
  const UserDefaults one("org.example.one");
  EXPECT_EQ(one.string_for_key("appLanguage"), "fr");
  EXPECT_EQ(one.string_for_key("count"), std::nullopt);
  EXPECT_EQ(one.string_for_key("list"), std::nullopt);
  EXPECT_EQ(one.string_for_key("missing"), std::nullopt);
  // The file belongs to one domain, so another domain sees none of its keys.
  EXPECT_EQ(UserDefaults("org.example.two").string_for_key("appLanguage"), std::nullopt);

  // The closing brace is missing. A file that does not parse yields nothing, even for a key that
  // is readable in it.
  test::write_bytes(dir_ / "broken.json", "{\"appLanguage\": \"fr\"");
  EXPECT_EQ(UserDefaults("broken").string_for_key("appLanguage"), std::nullopt);
  test::write_bytes(dir_ / "array.json", "[\"appLanguage\"]");
  EXPECT_EQ(UserDefaults("array").string_for_key("appLanguage"), std::nullopt);
}

TEST_F(BundleTest, UserDefaultsDomainsStayInTheirFolder) {
  UserDefaults::set_directory_for_testing(dir_ / "config");
  // These three files lie exactly where joining folder, domain and ".json" would lead for "sub/x",
  // "../outside" and "". The lookups below therefore fail because the domain is refused, not
  // because the file is missing.
  test::write_user_defaults(dir_ / "config" / "sub", "x", {{"k", "v"}});
  test::write_user_defaults(dir_.path(), "outside", {{"k", "v"}});
  test::write_user_defaults(dir_ / "config", "", {{"k", "v"}});  // ".json"
  for (const std::string domain : {"sub/x", "../outside", "", ".", ".."}) {
    EXPECT_EQ(UserDefaults(domain).string_for_key("k"), std::nullopt) << domain;
  }
}

TEST_F(BundleTest, StandardUserDefaultsUseTheMainBundleIdentifier) {
  UserDefaults::set_directory_for_testing(dir_.path());
  // Without an identifier, the program's name.
  Bundle::set_main_resources_for_testing(dir_ / "nowhere" / "Resources");
  // No folder exists at the overridden place, so the main bundle has no identifier and the name
  // falls back to the program's.
  EXPECT_EQ(UserDefaults::standard().domain(), executable_path().filename().string());

  const test::BundleLayout layout = test::make_bundle(dir_.path(), "org.example.main");
  Bundle::set_main_resources_for_testing(layout.resources);
  test::write_user_defaults(dir_.path(), "org.example.main", {{"appLanguage", "ja"}});
  // The domain follows the main bundle of the moment, so a changed override takes effect at the
  // next call to standard().
  EXPECT_EQ(UserDefaults::standard().domain(), "org.example.main");
  EXPECT_EQ(UserDefaults::standard().string_for_key("appLanguage"), "ja");
}

// Sets or unsets an environment variable for one scope.
class ScopedVariable {
 public:
  // Only the pointer to the name is kept, so the name must outlive this object; the tests pass
  // literals.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, as the pointer from getenv may not survive
    // setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Scopes nested on one variable end in reverse order, so each restores what it found. A variable
  // that was unset before is unset again.
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDefaultsDirectoryTest, ConfigFolderFromTheEnvironment) {
  // Declared first and so restored last; the inner scopes all run with this home folder.
  const ScopedVariable home("HOME", "/home/someone");
  {
    const ScopedVariable config("XDG_CONFIG_HOME", "/etc/xdg-user");
    EXPECT_EQ(UserDefaults::directory(), "/etc/xdg-user");
  }
  {
    const ScopedVariable config("XDG_CONFIG_HOME", "relative/config");  // ignored
    EXPECT_EQ(UserDefaults::directory(), "/home/someone/.config");
  }
  const ScopedVariable config("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(UserDefaults::directory(), "/home/someone/.config");
  // Overrides the same variable as `home` above. On leaving, "/home/someone" comes back first and
  // then the real value.
  const ScopedVariable no_home("HOME", nullptr);
  // With neither variable there is no folder to name, and the result is an empty path.
  EXPECT_EQ(UserDefaults::directory(), "");
}

}  // namespace
}  // namespace omb::platform
