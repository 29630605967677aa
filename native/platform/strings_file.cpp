// Strings-file decoding (UTF-8 / UTF-16 with byte order mark) and parsing.
#include "native/platform/strings_file.h"

#include <cstdint>
#include <stdexcept>

namespace omb::platform {
namespace {

// Thrown inside this file only; parse_strings_file turns it into an empty result.
struct ParseError {
  std::string message;
};

// The value picks a length of one to four bytes; the lead byte takes the top bits and each
// following byte six more. U+00E9 gives C3 A9. The range is not checked here, so callers must
// resolve surrogates first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16 after its byte order mark, to UTF-8. Unpaired surrogates make the file malformed.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  // An even size lets unit() read the byte at i + 1 without a check of its own.
  if (bytes.size() % 2 != 0) throw ParseError{"UTF-16 text with an odd number of bytes"};
  auto unit = [&](std::size_t i) -> char32_t {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (char32_t{b0} << 8 | b1) : (char32_t{b1} << 8 | b0);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (is_high_surrogate(c)) {
      // The size test comes first: both bytes of the second unit must exist before unit(i + 2)
      // reads them.
      if (i + 3 >= bytes.size() || !is_low_surrogate(unit(i + 2))) {
        throw ParseError{"unpaired UTF-16 surrogate"};
      }
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      // Steps over the low half; the loop's own step covers the high one.
      i += 2;
    } else if (is_low_surrogate(c)) {
      throw ParseError{"unpaired UTF-16 surrogate"};
    }
    append_utf8(out, c);
  }
  return out;
}

// Rejects anything that is not well-formed UTF-8 (overlong forms, surrogates, beyond U+10FFFF).
void check_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    // The smallest value that needs this length. C0 AF decodes to 0x2F, below 0x80, so it is
    // refused as overlong.
    char32_t minimum = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2, c = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, c = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, c = b & 0x07, minimum = 0x10000;
    } else {
      throw ParseError{"invalid UTF-8"};
    }
    // Must precede the loop below, which reads the following bytes unchecked.
    if (i + length > text.size()) throw ParseError{"invalid UTF-8"};
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) throw ParseError{"invalid UTF-8"};
      c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      throw ParseError{"invalid UTF-8"};
    }
    i += length;
  }
}

// The file's text in UTF-8, its byte order mark removed.
std::string decode(std::string_view bytes) {
  // substr clamps to the text, so input shorter than the mark compares unequal.
  auto starts_with = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (starts_with("\xFE\xFF")) return utf16_to_utf8(bytes.substr(2), /*big_endian=*/true);
  if (starts_with("\xFF\xFE")) return utf16_to_utf8(bytes.substr(2), /*big_endian=*/false);
  if (starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  check_utf8(bytes);
  return std::string(bytes);
}

// The slash is included, so a//b is one string: comments are recognised only between tokens.
bool is_unquoted_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Returns -1 for anything but a hexadecimal digit, which ends the digit loop in quoted().
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the text in one forward pass with a single cursor. Each method leaves pos_ just after what
// it consumed, and errors leave through fail(). The text is only viewed, so it must outlive the
// parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Reads one entry per turn. Space and comments are skipped before each token and after each
  // entry, so text holding nothing else gives an empty table. The last entry needs its semicolon
  // too.
  StringsTable parse() {
    StringsTable table;
    skip_space();
    while (pos_ < text_.size()) {
      std::string key = string();
      skip_space();
      std::string value;
      if (peek() == '=') {
        ++pos_;
        skip_space();
        value = string();
        skip_space();
      } else {
        // A copy, because key is moved from when the entry is stored.
        value = key;
      }
      if (peek() != ';') fail("expected ';'");
      ++pos_;
      table[std::move(key)] = std::move(value);
      skip_space();
    }
    return table;
  }

 private:
  // The end of the text reads as NUL, which matches no token, so callers report it as an ordinary
  // syntax error.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  // Finds the line by counting newlines before pos_, starting from 1.
  [[noreturn]] void fail(const std::string& what) const {
    int line = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
    throw ParseError{"line " + std::to_string(line) + ": " + what};
  }

  // Skips white space and comments.
  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (at("//")) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (at("/*")) {
        // Searches past the opening mark so that its star cannot also serve as the start of the
        // closing one.
        const auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail("unterminated comment");
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  std::string string() {
    const char c = peek();
    if (c == '"' || c == '\'') return quoted(c);
    // Also reached at the end of the text, for example when nothing follows the equals sign.
    if (!is_unquoted_char(c)) fail("expected a string");
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_unquoted_char(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string quoted(char quote) {
    ++pos_;
    std::string out;
    char32_t pending_high = 0;  // a \U high surrogate waiting for its low half
    // Runs before anything else is appended, so the replacement character lands where the lone
    // high half stood.
    auto flush_pending = [&] {
      if (pending_high != 0) append_utf8(out, 0xFFFD);
      pending_high = 0;
    };
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated string");
      const char c = text_[pos_++];
      // Only the kind of quote that opened the string closes it; the other kind is ordinary text.
      if (c == quote) break;
      if (c != '\\') {
        flush_pending();
        // Copying byte by byte keeps multi-byte characters whole, since none of their bytes can
        // equal a quote or a backslash.
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("unterminated string");
      const char e = text_[pos_++];
      if (e == 'U') {
        char32_t unit = 0;
        int digits = 0;
        // Stops after four digits, so \U00411 is the letter A followed by the digit 1.
        while (digits < 4 && pos_ < text_.size() && hex_value(text_[pos_]) >= 0) {
          unit = unit * 16 + hex_value(text_[pos_++]);
          ++digits;
        }
        if (digits == 0) fail("\\U without hexadecimal digits");
        if (is_low_surrogate(unit) && pending_high != 0) {
          append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
          pending_high = 0;
        } else {
          // A second high half in a row turns the first into U+FFFD and then waits itself.
          flush_pending();
          if (is_high_surrogate(unit)) {
            pending_high = unit;
          } else {
            append_utf8(out, is_low_surrogate(unit) ? 0xFFFD : unit);
          }
        }
        continue;
      }
      flush_pending();
      if (e >= '0' && e <= '7') {
        // Up to three digits are read: \351 is 3 * 64 + 5 * 8 + 1 = 233, appended as the two bytes
        // of U+00E9.
        char32_t value = e - '0';
        for (int digits = 1; digits < 3 && pos_ < text_.size() && text_[pos_] >= '0' &&
                             text_[pos_] <= '7';
             ++digits) {
          value = value * 8 + (text_[pos_++] - '0');
        }
        // Three octal digits can reach 511, so \400 (256) fails here.
        if (value > 0xFF) fail("octal escape above \\377");
        append_utf8(out, value);
        continue;
      }
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default: out += e; break;  // \" \' \\ and any other character stand for themselves
      }
    }
    // The closing quote may come while a high half still waits.
    flush_pending();
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<StringsTable> parse_strings_file(std::string_view bytes, std::string* error) {
  try {
    // Holds the decoded bytes that the parser views; the table owns its strings, so it can outlive
    // this.
    const std::string text = decode(bytes);
    return Parser(text).parse();
  } catch (const ParseError& e) {
    // Written only on failure. Exceptions other than ParseError pass through to the caller.
    if (error != nullptr) *error = e.message;
    return std::nullopt;
  }
}

}  // namespace omb::platform
