#include "publish/publisher.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/json_writer.h"
#include "common/settings.h"

namespace publish {
namespace {

using common::Time;

std::string json(const BskyPost& post) {
  common::json::Writer w;
  w.value(post);
  return std::move(w).finish();
}

const Time kNow = Time::FromCivil(2024, 6, 1, 8, 0, 0, 250000, 0);

ComposedPost compose(const feeds::Item& item) {
  auto composed = composePost(item, kNow);
  EXPECT_TRUE(composed) << composed.error().message;
  return composed.value_or(ComposedPost{});
}

TEST(ComposePost, FullItemGivesHashtagsCardAndTheItemsOwnTime) {
  feeds::Item item{.GUID = "https://example.com/posts/1",
                   .Title = "Tom & <Jerry>",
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
  EXPECT_EQ(c.Rkey, "3knqcqolug2g2");  // the GUID and 12:30:45.123456 UTC
}

TEST(ComposePost, NoTagsNoFacetsAndNoCardWithoutATarget) {
  feeds::Item item{.GUID = "g",
                   .Description = "Discussed at https://example.com/item?id=1",
                   .PubDate = Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, 0),
                   .Enclosure = feeds::Enclosure{.URL = "https://example.com/photo.jpg", .Type = "image/jpeg"},
                   .ImageURLs = {"https://example.com/photo.jpg"}};
  EXPECT_EQ(json(compose(item).Post),
            "{\"$type\":\"app.bsky.feed.post\",\"text\":\"\",\"createdAt\":\"2024-01-02T03:04:05Z\"}\n");
}

TEST(ComposePost, CardTargetFallsBackToDiscussionPageThenPlayableEnclosure) {
  const std::string hn = "https://" + common::Settings::Get().discussionSiteHost + "/item?id=42";
  auto target = [](const feeds::Item& item) {
    ComposedPost c = compose(item);
    return c.Post.Embed ? c.Post.Embed->External->URI : std::string("(none)");
  };
  const std::string base = "https://cdn.example.com/";
  std::string url232 = base + std::string(232 - base.size() - 4, 'a') + ".mp3";
  std::string url233 = base + std::string(233 - base.size() - 4, 'a') + ".mp3";
  ASSERT_EQ(url232.size(), 232u);
  ASSERT_EQ(url233.size(), 233u);
  auto podcast = [](std::string url, std::string type) {
    return feeds::Item{.GUID = "ep1", .Enclosure = feeds::Enclosure{.URL = std::move(url), .Type = std::move(type)}};
  };

  feeds::Item linked{.GUID = "g", .Link = "https://example.com/a", .Description = "Comments: " + hn};
  EXPECT_EQ(target(linked), "https://example.com/a");
  feeds::Item discussed{.GUID = "g", .Description = "<a href=\"https://example.com/x\">x</a> (" + hn + ")."};
  EXPECT_EQ(target(discussed), hn);
  feeds::Item notItem{.GUID = "g",
                      .Description = "https://" + common::Settings::Get().discussionSiteHost + "/news",
                      .Enclosure = feeds::Enclosure{.URL = url232, .Type = "audio/mpeg"}};
  EXPECT_EQ(target(notItem), url232);
  EXPECT_EQ(target(podcast(url232, "audio/mpeg")), url232);
  EXPECT_EQ(target(podcast(url232, "Video/MP4")), url232);
  EXPECT_EQ(target(podcast(url233, "audio/mpeg")), "(none)");
  EXPECT_EQ(target(podcast(url232, "application/pdf")), "(none)");
}

// A feed's link of another scheme is never put on a card under the service's name: the
// post goes out as an item without a link would.
TEST(ComposePost, LinkOfAnotherSchemeGivesNoCard) {
  const std::string hn = "https://" + common::Settings::Get().discussionSiteHost + "/item?id=7";
  for (const std::string link : {"javascript:alert(1)", "data:text/html,<b>x</b>", "ftp://example.com/a",
                                 "mailto:a@example.com"}) {
    feeds::Item item{.GUID = "g", .Title = "T", .Link = link, .PubDate = Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, 0),
                     .Tags = {"news"}};
    EXPECT_EQ(json(compose(item).Post),
              "{\"$type\":\"app.bsky.feed.post\",\"text\":\"#news\",\"createdAt\":\"2024-01-02T03:04:05Z\","
              "\"facets\":[{\"index\":{\"byteStart\":0,\"byteEnd\":5},"
              "\"features\":[{\"$type\":\"app.bsky.richtext.facet#tag\",\"tag\":\"news\"}]}]}\n")
        << link;
    // A discussion page still stands in, as for an item without a link.
    item.Description = "Comments: " + hn;
    ComposedPost withDiscussion = compose(item);
    ASSERT_TRUE(withDiscussion.Post.Embed) << link;
    EXPECT_EQ(withDiscussion.Post.Embed->External->URI, hn) << link;
  }
  // Nor does a playable enclosure of another scheme.
  feeds::Item podcast{.GUID = "ep", .Enclosure = feeds::Enclosure{.URL = "data:audio/mpeg;base64,AAAA", .Type = "audio/mpeg"}};
  EXPECT_FALSE(compose(podcast).Post.Embed);
}

TEST(ComposePost, DescriptionOver300BytesIsCutOnACharacterAndMarked) {
  auto description = [](const std::string& html) {
    ComposedPost c = compose(feeds::Item{.GUID = "g", .Link = "https://example.com/", .Description = html});
    return c.Post.Embed->External->Description;
  };
  EXPECT_EQ(description(std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(description(std::string(301, 'x')), std::string(297, 'x') + "...");
  // 301 bytes once the tags are gone; the limit counts the plain text.
  EXPECT_EQ(description("<p>" + std::string(300, 'y') + "</p>"), std::string(300, 'y'));
  EXPECT_EQ(description("<p>" + std::string(301, 'y') + "</p>"), std::string(297, 'y') + "...");
  // Byte 297 falls inside "é": the cut keeps the character whole or not at all.
  EXPECT_EQ(description(std::string(296, 'z') + "\xC3\xA9" + std::string(10, 'z')), std::string(296, 'z') + "...");
}

TEST(ComposePost, UndatedItemIsDatedNowWithItsKeyFromDiscovery) {
  const Time discovered = Time::FromCivil(2023, 12, 24, 18, 0, 0, 1, 0);
  feeds::Item item{.GUID = "undated", .Link = "https://example.com/u", .DiscoveredAt = discovered};
  ComposedPost c = compose(item);
  EXPECT_EQ(c.Post.CreatedAt, "2024-06-01T08:00:00Z");
  EXPECT_EQ(c.Rkey, GenerateRkey("undated", discovered));

  feeds::Item linkOnly{.Link = "https://example.com/l", .PubDate = discovered};
  EXPECT_EQ(compose(linkOnly).Rkey, GenerateRkey("https://example.com/l", discovered));

  auto nothing = composePost(feeds::Item{.Title = "t", .Tags = {"x"}}, kNow);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "item has no GUID or link, cannot publish");
}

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

TEST(GenerateRkey, StableValidTidsWithTheTimeInFrontAndTheGuidBehind) {
  const Time t = Time::FromCivil(2024, 3, 15, 12, 30, 45, 123456, 0);
  const RE2 tid("[234567abcdefghij][234567abcdefghijklmnopqrstuvwxyz]{12}");
  EXPECT_EQ(GenerateRkey("https://example.com/posts/1", t), "3knqcqolug2g2");
  EXPECT_EQ(GenerateRkey("https://example.com/posts/1", t), GenerateRkey("https://example.com/posts/1", t));
  EXPECT_EQ(GenerateRkey("guid-2", t), "3knqcqolug2s2");
  EXPECT_EQ(GenerateRkey("https://example.com/posts/1", t.Add(std::chrono::microseconds(1))), "3knqcqolug3g2");
  // The same instant shown in another zone is the same key.
  EXPECT_EQ(GenerateRkey("guid-2", Time{t.instant, 5 * 3600}), "3knqcqolug2s2");
  for (const auto& guid : {"a", "guid-2", "日本", "https://example.com/posts/1"}) {
    std::string key = GenerateRkey(guid, t);
    EXPECT_TRUE(RE2::FullMatch(key, tid)) << key;
    EXPECT_EQ(key.substr(0, 11), "3knqcqolug2") << guid;
  }
  // Before 1970 (the zero time among them) the time part is 0.
  EXPECT_EQ(GenerateRkey("a", Time{}).substr(0, 11), "22222222222");
  EXPECT_TRUE(RE2::FullMatch(GenerateRkey("a", Time{}), tid));
  EXPECT_EQ(GenerateRkey("", t), "");
}

}  // namespace
}  // namespace publish
