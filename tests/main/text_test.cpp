// The text forms log records and messages are written in.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oi::text {
namespace {

// The UTF-8 form of the replacement character U+FFFD.
const std::string kFffd = "\xEF\xBF\xBD";

// Bytes that are UTF-8 or not, with the two lossy forms of each: one U+FFFD a
// byte, and one a maximal ill-formed subpart.
struct Utf8Case {
  const char* name;
  std::string bytes;
  std::size_t first_length;  // utf8_sequence_length of the whole input
  std::string per_byte;
  std::string per_subpart;
};

// The two lossy forms differ only when a sequence is cut short. "ok" followed by two bytes of a
// three-byte sequence becomes two replacements per byte but one per subpart. Surrogates, overlong
// forms and values past U+10FFFF are replaced byte by byte in both forms. A first_length of 0
// marks both empty input and input that starts with an invalid sequence.
TEST(Text, Utf8ChecksAndLossyForms) {
  const std::string r = kFffd;
  const std::vector<Utf8Case> cases = {
      {"empty", "", 0, "", ""},
      {"ascii with a NUL", std::string("a\0b", 3), 1, std::string("a\0b", 3),
       std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", 2,
       "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, r + r + r + r, r + r + r + r},
      {"lead byte F5", "\xF5\x80\x80\x80", 0, r + r + r + r, r + r + r + r},
      {"lone continuation byte", "a\x80z", 1, "a" + r + "z", "a" + r + "z"},
      {"overlong two bytes", "\xC0\xAF", 0, r + r, r + r},
      {"overlong three bytes", "\xE0\x80\xAF", 0, r + r + r, r + r + r},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0, r + r + r + r, r + r + r + r},
      {"surrogate", "\xED\xA0\x80", 0, r + r + r, r + r + r},
      {"last before the surrogates", "\xED\x9F\xBF", 3, "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"cut short at the end", "ok\xE2\x9C", 1, "ok" + r + r, "ok" + r},
      {"cut short by ascii", "\xF0\x9F\x98z", 0, r + r + r + "z", r + "z"},
      {"cut short by a new lead", "\xE2\x9C\xC3\xA9", 0, r + r + "\xC3\xA9", r + "\xC3\xA9"},
      {"ff", "\xFF", 0, r, r},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.first_length);
    // Input counts as UTF-8 exactly when replacing byte by byte leaves it unchanged.
    EXPECT_EQ(is_utf8(c.bytes), c.per_byte == c.bytes);
    EXPECT_EQ(to_text_lossy(c.bytes), c.per_byte);
    EXPECT_EQ(to_text_lossy_by_subpart(c.bytes), c.per_subpart);
  }
}

TEST(Text, DebugQuotedEscapesQuotesBackslashesAndControls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"/Applications/My App.app", R"("/Applications/My App.app")"},
      {"say \"hi\" C:\\dir\\", R"("say \"hi\" C:\\dir\\")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"esc\x1b del\x7f bell\x07 it's", R"("esc\u{1b} del\u{7f} bell\u{7} it's")"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"c1\xC2\x85\xC2\x9F nbsp\xC2\xA0", "\"c1\\u{85}\\u{9f} nbsp\xC2\xA0\""},
      {"bad\xFF\xED\xA0\x80", "\"bad" + kFffd + kFffd + kFffd + kFffd + "\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(debug_quoted(input), expected) << input;
}

TEST(Text, DebugListQuotesEachItem) {
  // Each item is quoted as debug_quoted does, and items are joined with a comma and a space inside
  // brackets.
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({""}), R"([""])");
  EXPECT_EQ(debug_list({"x", "-y", "a \"b\"", "tab\there"}),
            R"(["x", "-y", "a \"b\"", "tab\there"])");
}

// Letters, digits and the given characters are kept. Every other byte becomes % plus two uppercase
// hex digits, including % itself, NUL, 0xFF and each byte of a multi-byte character.
TEST(Text, PercentEncodeKeepsLettersDigitsAndTheGivenCharacters) {
  EXPECT_EQ(percent_encode("My App-1.0 (b).zip", "-._~()"), "My%20App-1.0%20(b).zip");
  EXPECT_EQ(percent_encode("a/b%c?\xC3\xA9", "/"), "a/b%25c%3F%C3%A9");
  EXPECT_EQ(percent_encode(std::string("\0\x1F\x7F\xFF", 4), ""), "%00%1F%7F%FF");
}

}  // namespace
}  // namespace oi::text
