// The strings-file parser: syntax, comments, escapes, encodings and malformed files.
#include "native/platform/strings_file.h"

#include "tests/support/app_bundle.h"

#include <gtest/gtest.h>

namespace omb::platform {
namespace {

// Feeds small strings files held in literals to parse_strings_file and compares what comes back.
// Well-formed inputs must give an exact table; malformed ones must give no table and an error text
// that contains a known fragment. The cases sit in two parameter lists, and GoogleTest runs the
// matching TEST_P body once per entry, taking the test name from the entry's name field. One
// further test encodes the same text in several ways and expects equal tables. No state passes
// from case to case.
struct ValidCase {
  const char* name;
  // Escapes here are read twice: C++ turns `\\n` into a backslash and an n, and the parser then
  // turns those two bytes into a newline.
  std::string text;
  StringsTable expected;
};

// GoogleTest finds this by argument lookup and prints the case name instead of dumping the struct.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class StringsFileValidTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(StringsFileValidTest, Parses) {
  std::string error;
  const std::optional<StringsTable> table = parse_strings_file(GetParam().text, &error);
  // ASSERT leaves the test on failure, so the dereference below never meets an empty optional.
  ASSERT_TRUE(table.has_value()) << error;
  EXPECT_EQ(*table, GetParam().expected);
}

// Names must be unique and made of letters, digits or underscores, since they become test names.
// In OctalEscapes, `\351` is 3*64 + 5*8 + 1 = 233, or U+00E9, stored as C3 A9; the explicit length
// 4 keeps the NUL in the expected value. In UnicodeEscapes the literal is split before "A" because
// C++ would otherwise read `\xADA` as one hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringsFileValidTest,
    ::testing::Values(
        ValidCase{"Empty", "", {}},
        ValidCase{"OnlyComments", "/* a */\n// b\n  /* c\n d */", {}},
        ValidCase{"Plain", "\"a\" = \"1\";\n\"b\"=\"2\";", {{"a", "1"}, {"b", "2"}}},
        ValidCase{"CommentsEverywhere",
                  "/*x*/\"a\"/*y*/=// z\n\"1\"/**/;// end", {{"a", "1"}}},
        ValidCase{"CommentMarkersInsideStrings",
                  "\"/* not */\" = \"// kept\";", {{"/* not */", "// kept"}}},
        ValidCase{"KeyOnly", "\"same\";", {{"same", "same"}}},
        ValidCase{"Unquoted", "key.one = value-1;\nk2=v/2:$+_;", {{"key.one", "value-1"},
                                                                   {"k2", "v/2:$+_"}}},
        ValidCase{"SingleQuotes", "'say \"hi\"' = 'it\\'s';", {{"say \"hi\"", "it's"}}},
        ValidCase{"LaterEntryWins", "\"a\" = \"1\"; \"a\" = \"2\";", {{"a", "2"}}},
        ValidCase{"SimpleEscapes", "\"k\" = \"\\a\\b\\f\\n\\r\\t\\v\\\"\\'\\\\\\q\";",
                  {{"k", "\a\b\f\n\r\t\v\"'\\q"}}},
        ValidCase{"UnicodeEscapes", "\"k\" = \"\\U00e9\\U4E2D\\U41\";",
                  {{"k", "\xC3\xA9\xE4\xB8\xAD" "A"}}},
        ValidCase{"SurrogatePairEscape", "\"k\" = \"\\UD83D\\UDE00\";", {{"k", "\xF0\x9F\x98\x80"}}},
        ValidCase{"LoneSurrogatesBecomeReplacement", "\"k\" = \"\\UD83Dx\\UDE00\";",
                  {{"k", "\xEF\xBF\xBDx\xEF\xBF\xBD"}}},
        ValidCase{"OctalEscapes", "\"k\" = \"\\101\\0\\351\";", {{"k", std::string("A\0\xC3\xA9", 4)}}},
        ValidCase{"RawUtf8AndMultiline", "\"启动失败\" = \"Échec\ndu démarrage\";",
                  {{"启动失败", "Échec\ndu démarrage"}}},
        ValidCase{"CurlyQuotesAreText", "\"关闭“使用 Rosetta 打开”后\" = \"„x“\";",
                  {{"关闭“使用 Rosetta 打开”后", "„x“"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringsFileTest, EveryEncodingGivesTheSameTable) {
  const std::string text =
      "/* 注释 */\n\"启动失败\" = \"Start fehlgeschlagen 😀\";\n\"退出\" = \"终了\";\n";
  // One UTF-8 table serves all encodings: the parser's output does not depend on how the file was
  // stored. The emoji lies above U+FFFF, so the UTF-16 rounds also cover surrogate pairs.
  const StringsTable expected = {{"启动失败", "Start fehlgeschlagen 😀"}, {"退出", "终了"}};
  for (test::TextEncoding encoding :
       {test::TextEncoding::utf8, test::TextEncoding::utf8_bom, test::TextEncoding::utf16le_bom,
        test::TextEncoding::utf16be_bom}) {
    std::string error;
    const auto table = parse_strings_file(test::encode_text(text, encoding), &error);
    ASSERT_TRUE(table.has_value()) << static_cast<int>(encoding) << ": " << error;
    EXPECT_EQ(*table, expected) << static_cast<int>(encoding);
  }
}

struct MalformedCase {
  const char* name;
  // A std::string with an explicit length where needed, because the UTF-16 cases contain NUL bytes
  // that would end a plain literal.
  std::string bytes;
  // Only a fragment of the message, so the wording around it may change freely.
  const char* error_part;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class StringsFileMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(StringsFileMalformedTest, IsRejected) {
  std::string error;
  EXPECT_FALSE(parse_strings_file(GetParam().bytes, &error).has_value());
  EXPECT_NE(error.find(GetParam().error_part), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringsFileMalformedTest,
    ::testing::Values(
        MalformedCase{"MissingSemicolon", "\"a\" = \"1\"\n\"b\" = \"2\";", "line 2: expected ';'"},
        MalformedCase{"MissingValue", "\"a\" = ;", "expected a string"},
        MalformedCase{"StrayCharacter", "\"a\" = \"1\"; #", "expected a string"},
        MalformedCase{"UnterminatedString", "\"a\" = \"1;", "unterminated string"},
        MalformedCase{"BackslashAtEnd", "\"a\" = \"1\\", "unterminated string"},
        MalformedCase{"UnterminatedComment", "\"a\" = \"1\"; /* open", "unterminated comment"},
        MalformedCase{"EmptyUnicodeEscape", "\"a\" = \"\\Ux\";", "\\U without"},
        MalformedCase{"OctalOutOfRange", "\"a\" = \"\\777\";", "octal"},
        MalformedCase{"OverlongUtf8", "\"a\" = \"\xC0\xAF\";", "invalid UTF-8"},
        MalformedCase{"LoneContinuationByte", "\"a\" = \"\x80\";", "invalid UTF-8"},
        MalformedCase{"EncodedSurrogate", "\"a\" = \"\xED\xA0\x80\";", "invalid UTF-8"},
        MalformedCase{"TruncatedUtf8", "\"a\" = \"\xE4\xB8", "invalid UTF-8"},
        MalformedCase{"Utf16OddLength", std::string("\xFF\xFE\"\0a", 5), "odd number"},
        MalformedCase{"Utf16UnpairedHigh", std::string("\xFF\xFE\x3D\xD8\"\0", 6), "surrogate"},
        MalformedCase{"Utf16UnpairedLow", std::string("\xFE\xFF\xDE\x00\x00\"", 6), "surrogate"},
        MalformedCase{"Utf16WithoutByteOrderMark", std::string("\"\0a\0\"\0;\0", 8),
                      "expected ';'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace omb::platform
