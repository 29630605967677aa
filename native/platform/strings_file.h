// Parser of ".strings" files, the key-value tables of a bundle's localised texts:
//
//   /* a comment */  // another comment
//   "key" = "value";
//   "key only";          (the value is the key)
//   unquoted.key = 'single-quoted value';
//
// Strings are double- or single-quoted, or unquoted runs of letters, digits and "_$+/:.-". Quoted
// strings take the escapes \a \b \f \n \r \t \v \" \' \\, \U followed by one to four hexadecimal
// digits (a UTF-16 unit; a surrogate pair written as two escapes makes one character, a lone
// surrogate becomes U+FFFD) and \ followed by one to three octal digits (the Latin-1 character of
// that value); a backslash before any other character stands for that character. The file is UTF-8
// (an optional byte order mark is skipped) or UTF-16 with a byte order mark, either byte order. A
// later entry for a key replaces an earlier one. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace omb::platform {

// Keys and values in UTF-8.
using StringsTable = std::unordered_map<std::string, std::string>;

// Parses the bytes of a strings file. Returns nothing when the file is malformed (bad encoding,
// syntax or escape), and then describes the fault in `*error` when `error` is given.
std::optional<StringsTable> parse_strings_file(std::string_view bytes, std::string* error = nullptr);

}  // namespace omb::platform
