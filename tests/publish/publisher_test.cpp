/*
 * Follows a feed item through composePost, which takes the item, a language setting and a clock
 * value and returns a post with its record key, and then through the JSON writer. The compose
 * helper supplies a fixed clock, so results don't depend on when the tests run. Whole JSON strings
 * are compared byte for byte where key order and left-out keys matter; elsewhere single fields are
 * checked. The last test covers the key generator alone and then through composePost.
 */
#include "publish/publisher.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/json_writer.h"
#include "common/settings.h"
#include "publish/graphemes.h"

namespace publish {
namespace {

using common::Time;

// The writer is used up by finish(), hence the move. Its output ends in a newline, which the
// expected strings include.
std::string json(const BskyPost& post) {
  common::json::Writer w;
  w.value(post);
  return std::move(w).finish();
}

// The fraction of a second is deliberately not zero: createdAt must come out as
// "2024-06-01T08:00:00Z", without it.
const Time kNow = Time::FromCivil(2024, 6, 1, 8, 0, 0, 250000, 0);

// A refused item is reported as a non-fatal failure and gives an empty ComposedPost, so the
// calling test runs on. Tests that expect a refusal call composePost directly.
ComposedPost compose(const feeds::Item& item, std::string_view language = "") {
  auto composed = composePost(item, language, kNow);
  EXPECT_TRUE(composed) << composed.error().message;
  return composed.value_or(ComposedPost{});
}

// Four tags become two, because "Machine Learning" and "machine-learning" both give
// machineLearning, and "#AI" and "ai" both give ai. Facet offsets are bytes that include the '#':
// 1 + 15 letters end at 16, a space follows, and "#ai" covers 17 to 20. PubDate wins over
// DiscoveredAt and keeps its own +02:00 offset. The title appears on the card only, not in the
// text.
TEST(ComposePost, FullItemGivesHashtagsCardAndTheItemsOwnTime) {
  feeds::Item item{.ID = 1,
                   .GUID = "https://example.com/posts/1",
                   .Title = "Tom &amp; &lt;Jerry&gt;",
                   .Link = "https://url.example.com/Lc4KTF",
                   .Description = "<p>First &amp; <b>second</b></p>\n<p>third</p>",
                   .PubDate = Time::FromCivil(2024, 3, 15, 14, 30, 45, 123456, 2 * 3600),
                   .DiscoveredAt = Time::FromCivil(2024, 3, 16, 0, 0, 0, 0, 0),
                   .Tags = {"Machine Learning", "machine-learning", "#AI", "ai"}};
  ComposedPost c = compose(item);
  EXPECT_EQ(json(c.Post),
            "{\"$type\":\"app.bsky.feed.post\",\"text\":\"#machineLearning #ai\","
            "\"createdAt\":\"2024-03-15T14:30:45+02:00\","
            "\"facets\":[{\"index\":{\"byteStart\":0,\"byteEnd\":16},"
            "\"features\":[{\"$type\":\"app.bsky.richtext.facet#tag\",\"tag\":\"machineLearning\"}]},"
            "{\"index\":{\"byteStart\":17,\"byteEnd\":20},"
            "\"features\":[{\"$type\":\"app.bsky.richtext.facet#tag\",\"tag\":\"ai\"}]}],"
            "\"embed\":{\"$type\":\"app.bsky.embed.external\",\"external\":{\"uri\":\"https://url.example.com/Lc4KTF\","
            "\"title\":\"Tom \\u0026 \\u003cJerry\\u003e\",\"description\":\"First \\u0026 second third\"}}}\n");
  EXPECT_EQ(c.Rkey, "2222222222322");  // the item's id
}

// A link in the description that isn't on the discussion host gives no card, nor does an image
// enclosure. Facets and embed are then left out of the JSON altogether, while text is written even
// when empty.
TEST(ComposePost, NoTagsNoFacetsAndNoCardWithoutATarget) {
  feeds::Item item{.ID = 1,
                   .GUID = "g",
                   .Description = "Discussed at https://example.com/item?id=1",
                   .PubDate = Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, 0),
                   .Enclosure = feeds::Enclosure{.URL = "https://example.com/photo.jpg", .Type = "image/jpeg"},
                   .ImageURLs = {"https://example.com/photo.jpg"}};
  EXPECT_EQ(json(compose(item).Post),
            "{\"$type\":\"app.bsky.feed.post\",\"text\":\"\",\"createdAt\":\"2024-01-02T03:04:05Z\"}\n");
}

TEST(ComposePost, CardTargetFallsBackToDiscussionPageThenPlayableEnclosure) {
  // Built from the settings, so the test follows whichever discussion host is configured.
  const std::string hn = "https://" + common::Settings::Get().discussionSiteHost + "/item?id=42";
  auto target = [](const feeds::Item& item) {
    ComposedPost c = compose(item);
    return c.Post.Embed ? c.Post.Embed->External->URI : std::string("(none)");
  };
  const std::string base = "https://cdn.example.com/";
  // The base is 24 characters and ".mp3" is 4, so 204 letters make 232 and 205 make 233. These are
  // the longest enclosure URL that still gets a card and the first that doesn't.
  std::string url232 = base + std::string(232 - base.size() - 4, 'a') + ".mp3";
  std::string url233 = base + std::string(233 - base.size() - 4, 'a') + ".mp3";
  ASSERT_EQ(url232.size(), 232u);
  ASSERT_EQ(url233.size(), 233u);
  auto podcast = [](std::string url, std::string type) {
    return feeds::Item{.ID = 1, .GUID = "ep1", .Enclosure = feeds::Enclosure{.URL = std::move(url), .Type = std::move(type)}};
  };

  // The item's own link comes first, even when the description also names a discussion page.
  feeds::Item linked{.ID = 1, .GUID = "g", .Link = "https://example.com/a", .Description = "Comments: " + hn};
  EXPECT_EQ(target(linked), "https://example.com/a");
  // The earlier link to example.com is passed over, and the closing ")." must not become part of
  // the address.
  feeds::Item discussed{.ID = 1, .GUID = "g", .Description = "<a href=\"https://example.com/x\">x</a> (" + hn + ")."};
  EXPECT_EQ(target(discussed), hn);
  // The right host is not enough: "/news" is no item page, so the choice moves on to the
  // enclosure.
  feeds::Item notItem{.ID = 1,
                      .GUID = "g",
                      .Description = "https://" + common::Settings::Get().discussionSiteHost + "/news",
                      .Enclosure = feeds::Enclosure{.URL = url232, .Type = "audio/mpeg"}};
  EXPECT_EQ(target(notItem), url232);
  EXPECT_EQ(target(podcast(url232, "audio/mpeg")), url232);
  // The media type is matched without regard to case, and video counts as playable like audio.
  EXPECT_EQ(target(podcast(url232, "Video/MP4")), url232);
  EXPECT_EQ(target(podcast(url233, "audio/mpeg")), "(none)");
  EXPECT_EQ(target(podcast(url232, "application/pdf")), "(none)");
}

// A feed's link of another scheme is never put on a card under the service's name: the
// post goes out as an item without a link would.
TEST(ComposePost, LinkOfAnotherSchemeGivesNoCard) {
  // With no card to carry the title, it moves into the text on a line of its own. "T" and the
  // newline take bytes 0 and 1, so the facet for "#news" runs from 2 to 7.
  const std::string hn = "https://" + common::Settings::Get().discussionSiteHost + "/item?id=7";
  for (const std::string link : {"javascript:alert(1)", "data:text/html,<b>x</b>", "ftp://example.com/a",
                                 "mailto:a@example.com"}) {
    // A new item for each link, since the description set further down would otherwise give the
    // next round a card.
    feeds::Item item{.ID = 1, .GUID = "g", .Title = "T", .Link = link, .PubDate = Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, 0),
                     .Tags = {"news"}};
    EXPECT_EQ(json(compose(item).Post),
              "{\"$type\":\"app.bsky.feed.post\",\"text\":\"T\\n#news\",\"createdAt\":\"2024-01-02T03:04:05Z\","
              "\"facets\":[{\"index\":{\"byteStart\":2,\"byteEnd\":7},"
              "\"features\":[{\"$type\":\"app.bsky.richtext.facet#tag\",\"tag\":\"news\"}]}]}\n")
        << link;
    // A discussion page still stands in, as for an item without a link.
    item.Description = "Comments: " + hn;
    ComposedPost withDiscussion = compose(item);
    ASSERT_TRUE(withDiscussion.Post.Embed) << link;
    EXPECT_EQ(withDiscussion.Post.Embed->External->URI, hn) << link;
  }
  // Nor does a playable enclosure of another scheme.
  feeds::Item podcast{.ID = 1, .GUID = "ep", .Enclosure = feeds::Enclosure{.URL = "data:audio/mpeg;base64,AAAA", .Type = "audio/mpeg"}};
  EXPECT_FALSE(compose(podcast).Post.Embed);
}

TEST(ComposePost, CardTextIsReaderTextCutAt300Graphemes) {
  auto card = [](const std::string& title, const std::string& html) {
    ComposedPost c =
        compose(feeds::Item{.ID = 1, .GUID = "g", .Title = title, .Link = "https://example.com/", .Description = html});
    // Embed is read without a check because the https link above always gives these items a card.
    return std::pair(c.Post.Embed->External->Title, c.Post.Embed->External->Description);
  };
  // Script content disappears together with its tags, and references in both title and description
  // are decoded.
  EXPECT_EQ(card("Café &amp; <b>Bold</b> \"quotes\" ’ <script>alert(1)</script> &hellip;", "&#8217; &eacute;"),
            (std::pair<std::string, std::string>("Café & Bold \"quotes\" ’ …", "’ é")));
  EXPECT_EQ(card("t", std::string(300, 'x')).second, std::string(300, 'x'));
  // The ellipsis counts towards the limit: 299 characters and "…" make 300.
  EXPECT_EQ(card("t", std::string(301, 'x')).second, std::string(299, 'x') + "…");
  // The limit counts the plain text, in graphemes: 300 of "é" are 600 bytes.
  EXPECT_EQ(card("t", "<p>" + std::string(300, 'y') + "</p>").second, std::string(300, 'y'));
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(card("t", accents).second, accents);
  EXPECT_EQ(card(std::string(301, 'z'), "").first, std::string(299, 'z') + "…");
}

// The cases the PDS refused or a lexicon check rejected: each post now keeps to the record's
// rules (text, tags, card URI) and says what it did with the rest.
TEST(ComposePost, EveryItemGivesAValidPost) {
  // Each family is four emoji held together by three joiners, 4 × 4 + 3 × 3 = 25 bytes yet one
  // visible character. Thirty of them are 750 bytes, and the tag is expected to be left out.
  std::string families;
  for (int i = 0; i < 30; ++i) families += "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  // With its '#' each of these tags takes 64 characters. Four and their three spaces make 259; a
  // fifth would bring the text to 324, over 300, so it is left out whole.
  const std::string a63(63, 'a'), b63(63, 'b'), c63(63, 'c'), d63(63, 'd'), e63(63, 'e');
  struct Case {
    std::string name;
    feeds::Item item;
    std::string language;
    std::string text;
    std::string cardURI;  // empty: no card
    std::vector<std::string> langs;
  };
  // An overlong tag is dropped, not shortened, and the other tags stay. Card addresses are
  // percent-encoded and their hosts put in ASCII form. A title of 320 letters is cut to 299 and
  // "…", which fills the text and leaves no room for "#news". A language value that is no valid
  // tag gives no langs entry and doesn't fail the post.
  const Case cases[] = {
      {"long tag", {.ID = 1, .Link = "https://example.com/1", .Tags = {std::string(80, 'x'), "news"}}, "", "#news",
       "https://example.com/1", {}},
      {"emoji tag", {.ID = 2, .Link = "https://example.com/2", .Tags = {families, "ok"}}, "", "#ok",
       "https://example.com/2", {}},
      {"many tags", {.ID = 3, .Link = "https://example.com/3", .Tags = {a63, b63, c63, d63, e63}}, "",
       "#" + a63 + " #" + b63 + " #" + c63 + " #" + d63, "https://example.com/3", {}},
      {"enclosure with spaces and ü",
       {.ID = 4, .Enclosure = feeds::Enclosure{.URL = "https://cdn.example.com/Folge 1 über.mp3", .Type = "audio/mpeg"}},
       "", "", "https://cdn.example.com/Folge%201%20%C3%BCber.mp3", {}},
      {"IDN host", {.ID = 5, .Link = "https://bücher.example/neu"}, "", "", "https://xn--bcher-kva.example/neu", {}},
      {"no link", {.ID = 6, .Title = "Only a <i>title</i> &amp; tags", .Tags = {"news"}}, "",
       "Only a title & tags\n#news", "", {}},
      {"no link, long title", {.ID = 7, .Title = std::string(320, 't'), .Tags = {"news"}}, "",
       std::string(299, 't') + "…", "", {}},
      {"langs", {.ID = 8, .Link = "https://example.com/8"}, "en_us", "", "https://example.com/8", {"en-US"}},
      {"bad language", {.ID = 9, .Link = "https://example.com/9"}, "english", "", "https://example.com/9", {}},
  };
  for (const Case& c : cases) {
    ComposedPost post = compose(c.item, c.language);
    EXPECT_EQ(post.Post.Text, c.text) << c.name;
    // Checked apart from the expected text, so a case added with a wrong expectation can't hide a
    // post over the limit.
    EXPECT_LE(CountGraphemes(post.Post.Text), 300u) << c.name;
    EXPECT_EQ(post.Post.Embed ? post.Post.Embed->External->URI : "", c.cardURI) << c.name;
    EXPECT_EQ(post.Post.Langs, c.langs) << c.name;
  }
  // Index 7 is the "langs" case, so a case inserted before it shifts this one. A comma-separated
  // setting gives several languages, each put in its usual letter case. The card keeps empty title
  // and description keys, and createdAt falls back to kNow.
  EXPECT_EQ(json(compose(cases[7].item, "EN-us, fr").Post),
            "{\"$type\":\"app.bsky.feed.post\",\"text\":\"\",\"createdAt\":\"2024-06-01T08:00:00Z\","
            "\"embed\":{\"$type\":\"app.bsky.embed.external\",\"external\":{\"uri\":\"https://example.com/8\","
            "\"title\":\"\",\"description\":\"\"}},\"langs\":[\"en-US\",\"fr\"]}\n");
}

// The discovery time is no substitute for a missing PubDate: createdAt takes the clock value
// passed in. The key depends on the id, so it is unaffected.
TEST(ComposePost, UndatedItemIsDatedNowAndAnItemNotStoredIsRefused) {
  feeds::Item item{.ID = 7, .GUID = "undated", .Link = "https://example.com/u",
                   .DiscoveredAt = Time::FromCivil(2023, 12, 24, 18, 0, 0, 1, 0)};
  ComposedPost c = compose(item);
  EXPECT_EQ(c.Post.CreatedAt, "2024-06-01T08:00:00Z");
  EXPECT_EQ(c.Rkey, GenerateRkey(7));

  // No ID is given, and an item without a stored id has no record key to be published under, so an
  // error comes back in place of a post.
  auto nothing = composePost(feeds::Item{.GUID = "g", .Title = "t", .Tags = {"x"}}, "", kNow);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "item is not stored, cannot publish");
}

// An image's alt key is written even when empty, whereas aspectRatio appears only when set. The
// embed has no external part, and that key is left out too.
TEST(PostRecordJson, ImageEmbedKeysAndOmissions) {
  // Never written by this service, but part of the embed record the PDS knows.
  BlobRef blob{.Type = "blob", .Ref = {.Link = "bafk"}, .MimeType = "image/png", .Size = 9};
  BskyPost post{.Text = "t",
                .CreatedAt = "2024-01-01T00:00:00Z",
                .Embed = BskyEmbed{.Type = "app.bsky.embed.images",
                                   .Images = {BskyImage{.Alt = "a", .Image = blob},
                                              BskyImage{.Image = blob, .AspectRatio = BskyAspectRatio{4, 3}}}}};
  EXPECT_EQ(
      json(post),
      "{\"$type\":\"app.bsky.feed.post\",\"text\":\"t\",\"createdAt\":\"2024-01-01T00:00:00Z\","
      "\"embed\":{\"$type\":\"app.bsky.embed.images\",\"images\":["
      "{\"alt\":\"a\",\"image\":{\"$type\":\"blob\",\"ref\":{\"$link\":\"bafk\"},\"mimeType\":\"image/"
      "png\",\"size\":9}},"
      "{\"alt\":\"\",\"image\":{\"$type\":\"blob\",\"ref\":{\"$link\":\"bafk\"},\"mimeType\":\"image/png\",\"size\":9},"
      "\"aspectRatio\":{\"width\":4,\"height\":3}}]}}\n");
}

TEST(GenerateRkey, ValidTidsThatGrowWithTheItemsId) {
  // Thirteen characters of five bits would hold 65 bits; limiting the first to 16 letters keeps
  // the value within 64.
  const RE2 tid("[234567abcdefghij][234567abcdefghijklmnopqrstuvwxyz]{12}");
  // The digits run from '2' for 0 to 'z' for 31, and the last two stay "22", so the id starts at
  // the third from the end. Id 1 puts a '3' there, and id 32 carries into the next place. The
  // largest id, 53 one bits, fills ten places with 'z' and leaves three bits for the first, 7 or
  // 'b'.
  EXPECT_EQ(GenerateRkey(1), "2222222222322");
  EXPECT_EQ(GenerateRkey(32), "2222222223222");
  EXPECT_EQ(GenerateRkey((int64_t(1) << 53) - 1), "bzzzzzzzzzz22");
  // Ids that no stored item has give an empty key, not an encoded one.
  EXPECT_EQ(GenerateRkey(0), "");
  EXPECT_EQ(GenerateRkey(-5), "");

  // 64 items of one feed sharing a pubDate: 64 distinct keys, increasing, the same on a retry.
  const Time shared = Time::FromCivil(2024, 3, 15, 12, 0, 0, 0, 0);
  // An empty string sorts before any key, so the first comparison holds. Plain string order works
  // because the digits are in ASCII order.
  std::string previous;
  for (int64_t id = 1000; id < 1064; ++id) {
    // Only three GUIDs and a single date are shared by all the items, so neither could keep the
    // keys apart.
    feeds::Item item{.ID = id, .GUID = "g" + std::to_string(id % 3), .Link = "https://example.com/", .PubDate = shared};
    const std::string key = compose(item).Rkey;
    EXPECT_TRUE(RE2::FullMatch(key, tid)) << key;
    EXPECT_GT(key, previous) << id;
    EXPECT_EQ(compose(item).Rkey, key);
    previous = key;
  }
}

}  // namespace
}  // namespace publish
