/*
 * Checks how tags become the hashtag text and facets of a post, and how URLs are pulled out of
 * free text. Raw tags go through camel-casing, are dropped when empty, repeated or too long, and
 * are then joined after an optional lead. The facet offsets are compared with the bytes of the
 * finished text, so a change to separators, lead or casing shifts the expected numbers too. The
 * camel-casing and URL rules are also tested alone, in tables of input and expected result.
 */
#include "publish/post_text.h"

#include <gtest/gtest.h>

#include <utility>

#include "publish/graphemes.h"

namespace publish {
namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// The pairs are half-open byte ranges: the end is the offset just past the hashtag, so the next
// one starts at end + 1, after the space.
Ranges ranges(const TagText& t) {
  Ranges out;
  for (const auto& f : t.Facets) out.emplace_back(f.Index.ByteStart, f.Index.ByteEnd);
  return out;
}

// Besides collecting the names, this checks the facet's shape: a single tag feature with no URI.
// The names carry no "#", although the byte ranges include it.
std::vector<std::string> facetTags(const TagText& t) {
  std::vector<std::string> out;
  for (const auto& f : t.Facets) {
    EXPECT_EQ(f.Features.size(), 1u);
    EXPECT_EQ(f.Features[0].Type, "app.bsky.richtext.facet#tag");
    EXPECT_EQ(f.Features[0].URI, "");
    out.push_back(f.Features[0].Tag);
  }
  return out;
}

TEST(FormatTags, DuplicateSpellingsCollapseAndFacetsCoverEachHashtag) {
  // Duplicates are recognised after camel-casing, not by raw spelling: the first two inputs both
  // become machineLearning and the last two both become ai.
  TagText t = formatTagsForPost({"Machine Learning", "machine-learning", "#AI", "ai"}, "");
  EXPECT_EQ(t.Text, "#machineLearning #ai");
  EXPECT_EQ(ranges(t), (Ranges{{0, 16}, {17, 20}}));
  EXPECT_EQ(facetTags(t), (std::vector<std::string>{"machineLearning", "ai"}));
}

TEST(FormatTags, OffsetsCountBytesOfMultiByteHashtags) {
  TagText t = formatTagsForPost({"Café Crème", "日本語", "x"}, "");
  EXPECT_EQ(t.Text, "#caféCrème #日本語 #x");
  // "#caféCrème" is 12 bytes, "#日本語" 10.
  EXPECT_EQ(ranges(t), (Ranges{{0, 12}, {13, 23}, {24, 26}}));
  EXPECT_EQ(facetTags(t), (std::vector<std::string>{"caféCrème", "日本語", "x"}));

  // After a lead the hashtags start a line of their own and the offsets count the lead's bytes.
  TagText led = formatTagsForPost({"Café Crème", "日本語"}, "Titré");
  EXPECT_EQ(led.Text, "Titré\n#caféCrème #日本語");
  // "Titré" takes 6 bytes and the newline 1, so the first hashtag starts at 7 and ends at 7 + 12 =
  // 19.
  EXPECT_EQ(ranges(led), (Ranges{{7, 19}, {20, 30}}));
}

TEST(FormatTags, FiveHashtagsAtMostCountedAfterEmptyOnesAreSkipped) {
  TagText seven = formatTagsForPost({"one", "two", "three", "four", "five", "six", "seven"}, "");
  EXPECT_EQ(seven.Text, "#one #two #three #four #five");
  EXPECT_EQ(seven.Facets.size(), 5u);

  // The first three tags camel-case to nothing and "A" repeats "a", so none of them uses up one of
  // the five places; "f" is the sixth left and is dropped.
  TagText skipped = formatTagsForPost({"#", "---", " _ ", "a", "A", "b", "c", "d", "e", "f"}, "");
  EXPECT_EQ(skipped.Text, "#a #b #c #d #e");
  EXPECT_EQ(ranges(skipped), (Ranges{{0, 2}, {3, 5}, {6, 8}, {9, 11}, {12, 14}}));
}

TEST(FormatTags, NoTagsOrOnlyEmptyOnesGiveNothing) {
  for (const auto& tags : {std::vector<std::string>{}, std::vector<std::string>{"#", "- -", ""}}) {
    TagText t = formatTagsForPost(tags, "");
    EXPECT_EQ(t.Text, "");
    EXPECT_TRUE(t.Facets.empty());
    // With no hashtag to follow it, the lead comes back without a trailing newline.
    EXPECT_EQ(formatTagsForPost(tags, "lead").Text, "lead");
  }
}

// The PDS refuses a post with a tag over 64 graphemes or 640 bytes and a text over 300
// graphemes or 3,000 bytes: such tags are passed over and the others kept.
TEST(FormatTags, TagsKeepToTheNetworksLimits) {
  // Four emoji of 4 bytes and three joiners of 3 make 25 bytes but one grapheme, so 30 families
  // break the byte limit while staying well under 64 graphemes.
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  std::string families;
  for (int i = 0; i < 30; ++i) families += family;  // 30 graphemes, 750 bytes
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "e\u0301";  // 64 graphemes, 192 bytes
  // The letters differ so that these tags are not collapsed as duplicates.
  const std::string a63(63, 'a'), b63(63, 'b'), c63(63, 'c'), d63(63, 'd'), e63(63, 'e');
  struct Case {
    std::vector<std::string> tags;
    std::string lead;
    std::vector<std::string> want;
  };
  // A tag that does not fit is skipped without ending the search, so "short" still follows four
  // long ones. The lead counts towards the limit: 293 letters, a newline and "#news" make 299
  // graphemes, and " #more" would make 305.
  const Case cases[] = {
      {{std::string(80, 'x'), "kept"}, "", {"kept"}},
      {{std::string(64, 'y'), std::string(65, 'z')}, "", {std::string(64, 'y')}},
      {{families, "after"}, "", {"after"}},
      {{accents}, "", {accents}},
      // Four of them are 259 graphemes, a fifth would make 323.
      {{a63, b63, c63, d63, e63}, "", {a63, b63, c63, d63}},
      {{a63, b63, c63, d63, e63, "short"}, "", {a63, b63, c63, d63, "short"}},
      {{"news", "more"}, std::string(293, 'l'), {"news"}},
      {{"news"}, std::string(300, 'l'), {}},
  };
  for (const auto& c : cases) {
    TagText t = formatTagsForPost(c.tags, c.lead);
    EXPECT_EQ(facetTags(t), c.want) << c.tags.front().substr(0, 10);
    EXPECT_LE(CountGraphemes(t.Text), 300u);
    // The lead must survive whole, even when it leaves no room for a hashtag.
    EXPECT_TRUE(t.Text.starts_with(c.lead));
    for (const auto& f : t.Facets)
      EXPECT_EQ(t.Text.substr(size_t(f.Index.ByteStart), size_t(f.Index.ByteEnd - f.Index.ByteStart)),
                "#" + f.Features[0].Tag);
  }
}

// The first word is lower-cased and later ones keep only their initial as a capital, so "OPS"
// becomes "Ops". A run of separators counts as one, and just one leading "#" is removed.
TEST(CamelCaseTag, SplitsAtSpacesHyphensAndUnderscores) {
  const std::pair<const char*, const char*> cases[] = {
      {"Machine Learning", "machineLearning"},
      {"machine-learning", "machineLearning"},
      {"  #AI  ", "ai"},
      {"#machine_learning", "machineLearning"},
      {"web__dev--OPS  x", "webDevOpsX"},
      {"-leading and trailing-", "leadingAndTrailing"},
      {"C++", "c++"},
      {"AT&T news", "at&tNews"},
      {"Node.js", "node.js"},
      {"2024 Olympics", "2024Olympics"},
      {"ÉCOLE normale", "écoleNormale"},
      {"über ärger", "überÄrger"},
      {"Москва новости", "москваНовости"},
      {"\u00a0News\u3000", "news"},  // Unicode spaces are trimmed
      {"a\tB", "a\tb"},              // a tab is no separator
      {"##double", "#double"},
      {"caf\xE9", "caf\uFFFD"},  // a stray Latin-1 byte becomes U+FFFD, keeping the text valid
      {"#", ""},
      {"- _ -", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(toCamelCaseTag(tag), want) << tag;
}

// The scheme is matched in lower case only, even in the middle of a word, and needs something
// after it. Repeated URLs are all returned, in text order; a "?" inside a URL stays, while one at
// its end is dropped.
TEST(ExtractURLs, StopsAtDelimitersAndDropsTrailingPunctuation) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Read https://example.com/a.", {"https://example.com/a"}},
      {"(see http://example.com/b)", {"http://example.com/b"}},
      {"<a href=\"https://example.com/c?x=1&y=2\">x</a> and 'https://example.com/d'",
       {"https://example.com/c?x=1&y=2", "https://example.com/d"}},
      {"https://a.example/x?!,;:. https://a.example/x", {"https://a.example/x", "https://a.example/x"}},
      {"line\nhttps://a.example/1\thttps://a.example/2\rhttps://a.example/3\fend",
       {"https://a.example/1", "https://a.example/2", "https://a.example/3"}},
      {"https://news.ycombinator.com/item?id=42", {"https://news.ycombinator.com/item?id=42"}},
      {"glued:https://a.example/x", {"https://a.example/x"}},
      {"httphttps://a.example/y", {"https://a.example/y"}},
      {"https:// nothing, https://", {}},
      {"ftp://a.example HTTP://A.EXAMPLE httpx://a.example", {}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(extractURLs(text), want) << text;
}

}  // namespace
}  // namespace publish
