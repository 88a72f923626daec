#include "publish/reader_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "publish/graphemes.h"

namespace publish {
namespace {

TEST(ReaderText, MarkupGoesEntitiesAreDecodedAndSpaceCollapses) {
  const std::pair<std::string, std::string> cases[] = {
      {"Café &amp; <b>Bold</b> \"quotes\" ’ <script>alert(1)</script> &hellip;", "Café & Bold \"quotes\" ’ …"},
      {"It&#8217;s &eacute;t&eacute; &#x1F600; &copy; &NotEqualTilde;", "It’s été 😀 © ≂̸"},
      {"Alpha & News <b>Daily</b>", "Alpha & News Daily"},
      {"<p>First &amp; second</p><p>third</p>\n", "First & second third"},
      {"<STYLE>p { color: red }</STYLE><Script type=x>if (a<b) x()</SCRIPT>kept", "kept"},
      {"a<!-- <b>hidden</b> -->b", "ab"},
      {"line<br>break<br/>here", "line break here"},
      {"x < y and a <3 b", "x < y and a <3 b"},
      {"&lt;b&gt;shown&lt;/b&gt; &amp;amp;", "<b>shown</b> &amp;"},
      {"AT&T &unknown; &#xZZ; & ;", "AT&T &unknown; &#xZZ; & ;"},
      {"&#0; &#xD800; &#1114112;", "\uFFFD \uFFFD \uFFFD"},
      {"tab\tnew\nline&nbsp;nbsp\u3000ideographic\u2003em", "tab new line nbsp ideographic em"},
      {"bell\x07 and\x1b esc", "bell and esc"},
      {"caf\xE9", "caf\uFFFD"},
      {"unfinished <b tag", "unfinished"},
      {"  ", ""},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(ReaderText(html, 300), want) << html;
}

TEST(ReaderText, LongTextIsCutOnAGraphemeWithAnEllipsis) {
  // A 36-character Japanese title (108 bytes) stays whole under a display name's 64 graphemes.
  const std::string japanese = "東京都は本日、新しい交通計画を発表しました。市民の反応は様々で、今後の議";
  ASSERT_EQ(CountGraphemes(japanese), 36u);
  EXPECT_EQ(ReaderText(japanese, 64), japanese);
  EXPECT_EQ(ReaderText(japanese, 10), "東京都は本日、新し…");

  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // one cluster, 25 bytes
  const std::pair<std::string, std::string> cases[] = {
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::string(63, 'a') + "…"},
      {"word " + std::string(70, 'b'), "word " + std::string(58, 'b') + "…"},
      {std::string(62, 'c') + " dd", std::string(62, 'c') + "…"},  // no space before the ellipsis
      {"e\u0301" + std::string(64, 'f'), "e\u0301" + std::string(62, 'f') + "…"},
      {"\U0001F1EF\U0001F1F5" + std::string(64, 'g'), "\U0001F1EF\U0001F1F5" + std::string(62, 'g') + "…"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ReaderText(text, 64), want) << text;
    EXPECT_LE(CountGraphemes(ReaderText(text, 64)), 64u) << text;
  }
  // 30 family clusters are 750 bytes: within 64 clusters but over 640 bytes.
  std::string families;
  for (int i = 0; i < 30; ++i) families += family;
  const std::string cut = ReaderText(families, 64);
  EXPECT_LE(cut.size(), 640u);
  EXPECT_EQ(cut, families.substr(0, 25 * 25) + "…");
}

TEST(Graphemes, CountsWhatAReaderSeesAsOneCharacter) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\u0301", 1},                                              // combining accent
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1},  // ZWJ family
      {"\U0001F44D\U0001F3FD", 1},                                 // skin tone
      {"\u2764\uFE0F", 1},                                         // variation selector
      {"\U0001F1EF\U0001F1F5\U0001F1FA\U0001F1F8", 2},             // two flags
      {"\u1100\u1161\u11A8", 1},                                   // Hangul jamo
      {"日本語", 3},
      {"\r\n", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CountGraphemes(text), want) << text;
  EXPECT_EQ(CutGraphemes("e\u0301e\u0301e\u0301", 2, 100), "e\u0301e\u0301");
  EXPECT_EQ(CutGraphemes("e\u0301e\u0301e\u0301", 5, 4), "e\u0301");
  EXPECT_EQ(CutGraphemes("abc", 0, 10), "");
}

}  // namespace
}  // namespace publish
