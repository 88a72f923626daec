// Posts written to the real local PDS and read back with its public
// getRecord and listRecords (there is no AppView).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "common/json_writer.h"
#include "publish/graphemes.h"
#include "images/image_codec.h"
#include "publish/publisher.h"
#include "support/local_pds.h"
#include "support/local_web.h"

namespace publish {
namespace {

// Calls the publishing functions directly, without the service or its database, and checks what a
// real PDS then holds. Each test makes an account of its own, builds feed items in memory, passes
// them to PublishItem and reads the records back through an unauthenticated client. Some tests
// also write records straight to the PDS first, to set up a key that is already taken. The PDS and
// the web server are shared by all tests, so the tests rely on separate accounts and on the web
// server being reset before each one.
support::LocalPds* const pds = support::LocalPds::Register();
support::LocalWeb* const web = support::LocalWebFor();

using common::Time;

// A small opaque JPEG, as a feed's picture would be.
std::string thumbJpeg() {
  // 64 by 48 gives 3072 pixels of four bytes each. The casts wrap at 256, so the green of pixel 37
  // is 259 - 256 = 3.
  Picture p{.width = 64, .height = 48, .rgba = {}};
  for (int i = 0; i < p.width * p.height; ++i) p.rgba.insert(p.rgba.end(), {uint8_t(i), uint8_t(i * 7), 90, 255});
  return encodeJpeg(p, 85).value_or("");
}

class PublishLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pds->url().empty()) << "the local PDS did not start";
    // The count of requests in the hashtag and thumbnail test holds only if nothing is left from
    // an earlier test.
    web->http->reset();
  }

  // The label becomes both the handle and the mail address, so each test needs a different one on
  // the shared PDS. A failure is recorded but does not stop the test; the caller then gets an
  // empty session.
  PDSSession newAccount(const std::string& label) {
    auto code = publisher.CreateInviteCode(pds->adminPassword(), 1);
    EXPECT_TRUE(code) << code.error().message;
    auto session = publisher.CreateAccount(label + "." + support::LocalPds::kHandleDomain, label + "@sorvane.test",
                                           "feed-pass-1", code.value_or(""));
    EXPECT_TRUE(session) << session.error().message;
    return session.value_or(PDSSession{});
  }

  // The record's value as getRecord gives it to anyone; null when it is not there.
  nlohmann::json stored(const std::string& uri) const {
    // at://<did>/<collection>/<rkey>
    const std::string path = uri.substr(5);
    const std::size_t a = path.find('/'), b = path.rfind('/');
    auto response = client.Get(pds->url() + "/xrpc/com.atproto.repo.getRecord?repo=" + path.substr(0, a) +
                               "&collection=" + path.substr(a + 1, b - a - 1) + "&rkey=" + path.substr(b + 1));
    EXPECT_TRUE(response) << response.error().message;
    // A status other than 200 is not a test failure here; callers notice the null through their
    // own checks.
    if (!response || response->status != 200) return nullptr;
    return nlohmann::json::parse(response->body)["value"];
  }

  // Reads a single page, so the count is right up to 100 posts; the tests here write far fewer.
  // Without a response it gives 0.
  size_t postCount(const PDSSession& s) const {
    auto response = client.Get(pds->url() + "/xrpc/com.atproto.repo.listRecords?repo=" + s.DID +
                               "&collection=app.bsky.feed.post&limit=100");
    EXPECT_TRUE(response && response->status == 200);
    return response ? nlohmann::json::parse(response->body)["records"].size() : 0;
  }

  Publisher publisher{pds->url()};
  polite::HostGate hosts;
  common::http::Client client;
};

TEST_F(PublishLive, PostWithHashtagsCardAndThumbnailReadsBackAsComposed) {
  const PDSSession feed = newAccount("postcard");
  const std::string jpeg = thumbJpeg();
  ASSERT_FALSE(jpeg.empty());
  web->http->on("images.test", "GET", "/thumb.jpg", [jpeg](const support::ServedRequest&, support::Reply& out) {
    out.headers = {{"Content-Type", "image/jpeg"}};
    out.body = jpeg;
  });
  const feeds::Item item{.ID = 1,
                         .GUID = "https://example.com/posts/1",
                         .Title = "Tom &amp; &lt;Jerry&gt;",
                         .Link = "https://url.sorvane.test/Lc4KTF",
                         .Description = "<p>First &amp; <b>second</b></p>",
                         .PubDate = Time::FromCivil(2024, 3, 15, 14, 30, 45, 123456, 2 * 3600),
                         .ImageURLs = {"http://images.test/thumb.jpg", "http://images.test/other.jpg"},
                         .Tags = {"Machine Learning", "machine-learning", "#AI", "Café Crème"}};

  auto uri = PublishItem(publisher, hosts, feed, item, "");
  ASSERT_TRUE(uri) << uri.error().message;
  // The key follows from the item's ID. In the PDS's sortable base 32 the digit 2 stands for zero
  // and 3 for one, so this is 1 x 32 x 32 = 1024, which is ID 1 moved up by ten bits.
  EXPECT_EQ(*uri, "at://" + feed.DID + "/app.bsky.feed.post/2222222222322");

  const nlohmann::json post = stored(*uri);
  ASSERT_TRUE(post.is_object());
  EXPECT_EQ(post["$type"], "app.bsky.feed.post");
  // Four tags give three hashtags, because "Machine Learning" and "machine-learning" both become
  // machineLearning.
  EXPECT_EQ(post["text"], "#machineLearning #ai #caféCrème");
  // The fraction of the second is dropped, while the feed's own offset of two hours is kept.
  EXPECT_EQ(post["createdAt"], "2024-03-15T14:30:45+02:00");
  // Facet ranges count UTF-8 bytes and exclude the end. "#caféCrème" has 10 characters, but é and
  // è take two bytes each, so it spans 12 bytes, from 21 to 33.
  EXPECT_EQ(post["facets"], nlohmann::json::parse(R"([
    {"index": {"byteStart": 0, "byteEnd": 16}, "features": [{"$type": "app.bsky.richtext.facet#tag", "tag": "machineLearning"}]},
    {"index": {"byteStart": 17, "byteEnd": 20}, "features": [{"$type": "app.bsky.richtext.facet#tag", "tag": "ai"}]},
    {"index": {"byteStart": 21, "byteEnd": 33}, "features": [{"$type": "app.bsky.richtext.facet#tag", "tag": "caféCrème"}]}
  ])"));
  EXPECT_EQ(post["embed"]["$type"], "app.bsky.embed.external");
  const nlohmann::json& card = post["embed"]["external"];
  EXPECT_EQ(card["uri"], "https://url.sorvane.test/Lc4KTF");
  // Entities are decoded after any tags are removed, so the escaped <Jerry> survives as text while
  // the real <b> in the description is gone.
  EXPECT_EQ(card["title"], "Tom & <Jerry>");
  EXPECT_EQ(card["description"], "First & second");
  EXPECT_EQ(card["thumb"]["$type"], "blob");
  EXPECT_EQ(card["thumb"]["mimeType"], "image/jpeg");
  EXPECT_EQ(card["thumb"]["size"], jpeg.size());
  EXPECT_TRUE(card["thumb"]["ref"]["$link"].is_string());
  // Only the first picture is fetched.
  EXPECT_EQ(web->http->requests().size(), 1u);
}

TEST_F(PublishLive, PictureThatCannotBeFetchedLeavesTheCardWithoutThumbnail) {
  const PDSSession feed = newAccount("nothumb");
  const feeds::Item item{.ID = 2,
                         .GUID = "g-nothumb",
                         .Title = "T",
                         .Link = "https://example.com/a",
                         .Description = "D",
                         .PubDate = Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0),
                         .ImageURLs = {"http://images.test/missing.jpg"}};
  auto uri = PublishItem(publisher, hosts, feed, item, "");
  ASSERT_TRUE(uri) << uri.error().message;
  const nlohmann::json post = stored(*uri);
  EXPECT_EQ(post["text"], "");
  EXPECT_FALSE(post.contains("facets"));
  // Comparing the whole object also proves that no thumb field is present, not even an empty one.
  EXPECT_EQ(post["embed"]["external"],
            nlohmann::json::parse(R"({"uri":"https://example.com/a","title":"T","description":"D"})"));
}

TEST_F(PublishLive, ItemPostedBeforeIsPublishedWithItsExistingPost) {
  const PDSSession feed = newAccount("republish");
  const feeds::Item dated{.ID = 3,
                          .GUID = "g-dated",
                          .Title = "Dated",
                          .Link = "https://example.com/dated",
                          .PubDate = Time::FromCivil(2024, 2, 2, 2, 2, 2, 0, 0),
                          .Tags = {"news"}};
  auto first = PublishItem(publisher, hosts, feed, dated, "");
  ASSERT_TRUE(first) << first.error().message;
  auto again = PublishItem(publisher, hosts, feed, dated, "");
  ASSERT_TRUE(again) << again.error().message;
  // The second call meets its own earlier record at the same key and returns that record's URI
  // instead of an error.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(postCount(feed), 1u);

  // An undated item is dated when it is written, so its earlier post has another createdAt.
  const feeds::Item undated{.ID = 4,
                            .GUID = "g-undated",
                            .Link = "https://example.com/undated",
                            .DiscoveredAt = Time::FromCivil(2024, 2, 3, 0, 0, 0, 0, 0)};
  BskyPost earlier = composePost(undated, "", Time::FromCivil(2024, 2, 3, 1, 0, 0, 0, 0))->Post;
  // The key is taken from a composition at the current time and the record from one at 01:00; this
  // works because the key does not depend on the time.
  auto written = publisher.CreateRecord(feed, "app.bsky.feed.post", composePost(undated, "", Time::Now())->Rkey, earlier);
  ASSERT_TRUE(written) << written.error().message;
  auto undatedAgain = PublishItem(publisher, hosts, feed, undated, "");
  ASSERT_TRUE(undatedAgain) << undatedAgain.error().message;
  EXPECT_EQ(*undatedAgain, written->uri);
  // The earlier time is still there, so the existing post was left as it was and not overwritten.
  EXPECT_EQ(stored(written->uri)["createdAt"], "2024-02-03T01:00:00Z");
}

TEST_F(PublishLive, AnotherPostAtTheItemsKeyIsStillARefusal) {
  const PDSSession feed = newAccount("collision");
  const feeds::Item item{.ID = 5,
                         .GUID = "g-collide",
                         .Link = "https://example.com/mine",
                         .PubDate = Time::FromCivil(2024, 4, 4, 4, 4, 4, 0, 0),
                         .Tags = {"mine"}};
  ComposedPost mine = *composePost(item, "", Time::Now());
  const std::string rkey = mine.Rkey;

  // Each differs from the item's post in one of the fields that identify it.
  BskyPost otherText = mine.Post;
  otherText.Text = "#other";
  // The facets' byte ranges belong to the old text "#mine" and would not fit "#other".
  otherText.Facets.clear();
  BskyPost otherTime = mine.Post;
  // One second later than the item's own 04:04:04.
  otherTime.CreatedAt = "2024-04-04T04:04:05Z";
  BskyPost otherCard = mine.Post;
  otherCard.Embed->External->URI = "https://example.com/theirs";
  BskyPost noCard = mine.Post;
  noCard.Embed.reset();
  for (const BskyPost* other : {&otherText, &otherTime, &otherCard, &noCard}) {
    auto written = publisher.CreateRecord(feed, "app.bsky.feed.post", rkey, *other);
    ASSERT_TRUE(written) << written.error().message;
    auto refused = PublishItem(publisher, hosts, feed, item, "");
    ASSERT_FALSE(refused) << common::json::Quote(other->Text);
    EXPECT_TRUE(refused.error().message.starts_with("create record failed: 500 Internal Server Error - "))
        << refused.error().message;
    // Frees the key; otherwise the next variant could not be created there.
    ASSERT_TRUE(publisher.DeleteRecord(feed, "app.bsky.feed.post", rkey));
  }
}

// Items the PDS used to refuse, every try again: a tag over its limits, a text over 300
// graphemes, a card URI with spaces and "ü", and items of one feed sharing a pubDate, whose
// keys were equal. All are accepted now, each under its own key.
TEST_F(PublishLive, ItemsOnceRefusedArePostedAndReadBackValid) {
  const PDSSession feed = newAccount("refused");
  std::string families;
  // Each family is one grapheme of 25 bytes: four emoji of 4 bytes and three joiners of 3. Thirty
  // of them make 750 bytes, over the 640 a tag may have, though 30 graphemes are well under its
  // limit of 64.
  for (int i = 0; i < 30; ++i) families += "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  const Time shared = Time::FromCivil(2024, 5, 5, 5, 5, 5, 0, 0);
  // The 80 x's exceed the 64 graphemes of a tag. The five tags of 63 letters are each allowed, but
  // with their # signs and four spaces they come to 324 graphemes, over the 300 of a post.
  std::vector<feeds::Item> items = {
      {.ID = 11, .GUID = "long-tag", .Link = "https://example.com/1", .PubDate = shared,
       .Tags = {std::string(80, 'x'), "news"}},
      {.ID = 12, .GUID = "emoji-tag", .Link = "https://example.com/2", .PubDate = shared, .Tags = {families}},
      {.ID = 13, .GUID = "many-tags", .Link = "https://example.com/3", .PubDate = shared,
       .Tags = {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(63, 'd'),
                std::string(63, 'e')}},
      {.ID = 14, .GUID = "enclosure", .Title = "Caf\u00e9 &amp; <b>Bold</b> &hellip;", .PubDate = shared,
       .Enclosure = feeds::Enclosure{.URL = "https://cdn.example.com/Folge 1 \u00fcber.mp3", .Type = "audio/mpeg"}},
      {.ID = 15, .GUID = "no-link", .Title = "Only a title", .PubDate = shared, .Tags = {"news"}},
  };
  int refused = 0;
  std::set<std::string> keys;
  for (const auto& item : items) {
    auto uri = PublishItem(publisher, hosts, feed, item, "en_us");
    if (!uri) {
      ++refused;
      ADD_FAILURE() << item.GUID << ": " << uri.error().message;
      // Going on to the next item reports every refusal in one run.
      continue;
    }
    keys.insert(uri->substr(uri->rfind('/') + 1));
    const nlohmann::json post = stored(*uri);
    EXPECT_LE(CountGraphemes(post["text"].get<std::string>()), 300u) << item.GUID;
    EXPECT_EQ(post["langs"], nlohmann::json::array({"en-US"})) << item.GUID;
  }
  EXPECT_EQ(refused, 0);
  // Equal keys would collapse in the set and make it smaller than the list of items.
  EXPECT_EQ(keys.size(), items.size());
  EXPECT_EQ(postCount(feed), items.size());
  // With no link, the card takes the enclosure's URL, with the space escaped as %20 and ü as its
  // two UTF-8 bytes, %C3%BC.
  EXPECT_EQ(stored("at://" + feed.DID + "/app.bsky.feed.post/" + GenerateRkey(14))["embed"]["external"],
            nlohmann::json::parse(R"({"uri":"https://cdn.example.com/Folge%201%20%C3%BCber.mp3",)"
                                  R"("title":"Caf\u00e9 & Bold \u2026","description":""})"));
  // This item has neither link nor enclosure, so its title goes into the text, on a line above the
  // hashtag.
  EXPECT_EQ(stored("at://" + feed.DID + "/app.bsky.feed.post/" + GenerateRkey(15))["text"], "Only a title\n#news");
}

}  // namespace
}  // namespace publish
