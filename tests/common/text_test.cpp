#include "common/text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

struct CutCase {
  std::string in;
  std::size_t maxBytes;
  std::string out;
};

TEST(CutUTF8, NeverEndsInsideACharacter) {
  const CutCase cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"", 3, ""},
      {"aé", 2, "a"},  // é is two bytes: cut inside it
      {"aé", 3, "aé"},
      {"a€b", 2, "a"},  // € is three bytes
      {"a€b", 3, "a"},
      {"a€b", 4, "a€"},
      {"a😀b", 2, "a"},  // four bytes
      {"a😀b", 4, "a"},
      {"a😀b", 5, "a😀"},
      {"éé", 1, ""},
      {"日本語テキスト", 10, "日本語"},               // 9 bytes; the fourth character would end at 12
      {"\xE2\x82", 1, ""},                            // a lone lead byte is a partial character too
      {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},  // not UTF-8: a plain byte cut
      {"\x80\x80", 1, "\x80"},
  };
  for (const CutCase& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.maxBytes), c.out) << c.in << " at " << c.maxBytes;
  }
}

TEST(StripNUL, RemovesEveryNULAndNothingElse) {
  EXPECT_EQ(StripNUL(std::string("\0a\0\0b\0", 6)), "ab");
  EXPECT_EQ(StripNUL("é \x01\x7f"), "é \x01\x7f");
  EXPECT_EQ(StripNUL(std::string(3, '\0')), "");
}

// Blanks are the spaces and tabs of HTTP fields; space is all of ASCII's white space. Neither
// touches other bytes, a no-break space (U+00A0) among them.
TEST(Trim, BlanksAndSpaceTakeTheirOwnCharactersFromBothEnds) {
  EXPECT_EQ(TrimBlanks(" \t a b\t "), "a b");
  EXPECT_EQ(TrimBlanks("\r\na\n"), "\r\na\n");
  EXPECT_EQ(TrimSpace(" \t\n\v\f\ra b\r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0" "a\x01"), "\xC2\xA0" "a\x01");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimBlanks(""), "");
}

TEST(ToValidUTF8, ReplacesEachBadByteAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é 新", "plain é 新"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                       // cut-off sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ToValidUTF8(in), out);
}

TEST(QueryEscape, KeepsUnreservedBytesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice.example-1_~", "alice.example-1_~"},
      {"a b", "a+b"},
      {"x&admin=1#y", "x%26admin%3D1%23y"},
      {"https://a/b?c", "https%3A%2F%2Fa%2Fb%3Fc"},
      {"é+%", "%C3%A9%2B%25"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QueryEscape(in), out) << in;
}

TEST(EscapeControls, KeepsOutsideTextOnOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/a?b=1", "https://example.com/a?b=1"},
      {"x\r\nPublish: forged", "x\\r\\nPublish: forged"},
      {"a\nb", "a\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred", "\\x1b[31mred"},  // a terminal's escape sequence
      {"\x01\x1f", "\\x01\\x1f"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},  // so a literal "\n" in the text is not read as a newline
      {"héllo 日本", "héllo 日本"},      // UTF-8 passes unchanged
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(EscapeControls(in), out) << out;
    EXPECT_EQ(EscapeControls(in).find_first_of("\r\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace common
