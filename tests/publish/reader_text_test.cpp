/*
 * Checks how ReaderText turns HTML into a single line of plain text and then cuts it to two limits
 * at once, one in graphemes and one in bytes. Tables of cases feed markup and limits in and
 * compare the exact bytes that come out; a last test does the same for a long Japanese title.
 */
#include "publish/reader_text.h"

#include <gtest/gtest.h>

#include <string>

namespace publish {
namespace {

// Both limits apply to the finished text, and whichever is reached first decides the cut.
struct Case {
  std::string html;
  std::size_t maxGraphemes;
  std::size_t maxBytes;
  std::string want;
};

TEST(ReaderText, RemovesMarkupDecodesReferencesAndCollapsesWhiteSpace) {
  // Paragraph ends separate words, while inline tags such as <b> do not. References are decoded
  // once and after tags are removed, so "&amp;lt;" gives "&lt;" and an escaped "<b>" survives as
  // text. Unknown or unfinished references stay as written; number 0 and numbers beyond Unicode
  // become U+FFFD.
  const Case cases[] = {
      {"Alpha & News <b>Daily</b>", 64, 640, "Alpha & News Daily"},
      {"<p>Tom &amp; Jerry</p><p>Second</p>", 256, 2560, "Tom & Jerry Second"},
      {"Dai<b>ly</b> <a href=\"/x?a=1&amp;b=2\">news</a>", 64, 640, "Daily news"},
      {"Caf&eacute; &#233; &#xE9; &#146;s &NotEqualTilde; &amp;lt;", 64, 640,
       "Caf\xC3\xA9 \xC3\xA9 \xC3\xA9 \xE2\x80\x99s \xE2\x89\x82\xCC\xB8 &lt;"},
      {"AT&T &unknown; &amp &#; &#xZZ; &#0; &#x110000;", 64, 640,
       "AT&T &unknown; &amp &#; &#xZZ; \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"&lt;b&gt;said&lt;/b&gt; 1 < 2 > 0", 64, 640, "<b>said</b> 1 < 2 > 0"},
      {"  a\n\t b&nbsp;&nbsp;c\r\n \x01\x7F", 64, 640, "a b c"},
      {"<script>if (a</b) x();</script>Hi<STYLE>p{}</style><!-- <p>gone</p> -->!<br/>", 64, 640, "Hi!"},
      {"", 64, 640, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReaderText(c.html, c.maxGraphemes, c.maxBytes), c.want) << c.html;
}

TEST(ReaderText, CutsByGraphemesAndBytesWithAnEllipsis) {
  const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // one character of two code points
  const std::string accented = "e\xCC\x81";                          // e and a combining acute
  // The ellipsis takes one grapheme and three bytes of the limits: with 7 bytes, four letters
  // remain. Three thumbs in 10 bytes leave 7 for text, but one thumb needs 8, so the ellipsis
  // stands alone. Where even that doesn't fit, as with 2 bytes or 0 graphemes, the result is
  // empty.
  const Case cases[] = {
      {"abcdefghij", 10, 10, "abcdefghij"},
      {"abcdefghij", 5, 100, "abcd\xE2\x80\xA6"},
      {"abcdefghij", 100, 7, "abcd\xE2\x80\xA6"},
      {"ab cdef", 4, 100, "ab\xE2\x80\xA6"},  // no space before the ellipsis
      {"<b>ab</b>&amp;cd", 5, 5, "ab&cd"},   // limits count the text, not the markup
      {thumbs + thumbs, 2, 100, thumbs + thumbs},
      {thumbs + thumbs + thumbs, 2, 100, thumbs + "\xE2\x80\xA6"},
      {thumbs + thumbs + thumbs, 100, 10, "\xE2\x80\xA6"},  // a character is never split
      {accented + accented + accented, 2, 100, accented + "\xE2\x80\xA6"},
      {"abc", 0, 100, ""},
      {"abc", 100, 2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReaderText(c.html, c.maxGraphemes, c.maxBytes), c.want) << c.html;
}

TEST(ReaderText, JapaneseTitleKeepsItsCharactersUpToTheGraphemeLimit) {
  // 36 characters of three bytes each: over the old 64-byte cut, well within 64 characters.
  const std::string title = "東京発の最新ニュースと地域の話題を毎日お届けする情報サイト総合版ですよね";
  ASSERT_EQ(title.size(), 36u * 3);
  EXPECT_EQ(ReaderText(title, 64, 640), title);

  std::string longer;
  for (int i = 0; i < 3; ++i) longer += title;  // 108 characters
  // The 108 characters are 324 bytes, under 640, so the grapheme limit decides: 63 characters, or
  // 189 bytes, and the ellipsis.
  const std::string cut = ReaderText(longer, 64, 640);
  EXPECT_EQ(cut, longer.substr(0, 63 * 3) + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace publish
