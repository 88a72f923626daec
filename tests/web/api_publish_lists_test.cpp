// The approved, denied and candidate lists, a feed's unpublished items and the handle preview.
#include "publish_api_fixture.h"

#include <sys/stat.h>

#include "handle/handle.h"

namespace webtest {
namespace {

using publish::rows::addFeed;
using publish::rows::addItem;

const common::Time kT = common::Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);

// Adds bulk rows straight in SQL, since the limits under test need more than 200 of them. The feed
// address is pasted into the statement, so it must not contain a quote.
class PublishListsTest : public PublishApiTest {
 protected:
  // n held feeds with items whose checks pass: candidates, those with most items first.
  void addCandidates(int n) {
    // The item count is the row's number, so the order is known beforehand: of three candidates,
    // c3 with its 3 items comes first and c1 last.
    exec("INSERT INTO feeds (url, type, discovered_at, status, publish_status, item_count, category) "
         "SELECT 'c' || i || '.example/feed', 'rss', NOW(), 'pass', 'hold', i, 'main' "
         "FROM generate_series(1, " + std::to_string(n) + ") AS i");
  }
  void addItems(const std::string& feed, int n) {
    exec("INSERT INTO items (feed_url, guid, discovered_at) SELECT '" + feed +
         "', 'g' || i, NOW() FROM generate_series(1, " + std::to_string(n) + ") AS i");
  }
};

// No rows must still give a JSON array, not null, so a client can loop over the reply. An unknown
// feed is treated the same way and isn't an error.
TEST_F(PublishListsTest, EmptyListsAreEmptyArrays) {
  for (const std::string target : {"/api/publishEnabled", "/api/publishDenied", "/api/publishCandidates",
                                   "/api/unpublishedItems?url=none.example/feed"}) {
    Answer a = get(target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.body, "[]\n") << target;
  }
}

TEST_F(PublishListsTest, ApprovedAndDeniedFeedsWithTheirFields) {
  addFeed(*db, {.url = "a.example/feed", .publishStatus = "pass", .account = "a.example.test", .title = "A <News>"});
  addFeed(*db, {.url = "b.example/feed", .publishStatus = "pass"});
  addFeed(*db, {.url = "d.example/feed", .publishStatus = "skip", .title = "Denied", .sourceHost = "d.example"});
  addFeed(*db, {.url = "h.example/feed", .publishStatus = "hold"});
  addItem(*db, {"a.example/feed", "1", kT, "", ""});
  addItem(*db, {"a.example/feed", "2", kT, "", ""});
  addItem(*db, {"a.example/feed", "3", kT, "", ""});
  // One of the three items is published, which leaves the 2 expected as unpublished_count.
  exec("UPDATE items SET published_at = NOW() WHERE guid = '3'");

  EXPECT_EQ(get("/api/publishEnabled").body,
            R"([{"url":"a.example/feed","title":"A \u003cNews\u003e","account":"a.example.test","unpublished_count":2},)"
            R"({"url":"b.example/feed","title":"","account":"","unpublished_count":0}])" "\n");
  EXPECT_EQ(get("/api/publishDenied").body,
            R"([{"url":"d.example/feed","title":"Denied","source_host":"d.example"}])" "\n");

  // A failing feed says why and since when.
  exec("UPDATE feeds SET publish_error = 'failed to sign in to b: auth failed', publish_error_at = "
       "'2024-05-01 12:00:00+00' WHERE url = 'b.example/feed'");
  const nlohmann::json enabled = nlohmann::json::parse(get("/api/publishEnabled").body);
  // A feed without a failure has no such key at all, rather than an empty one.
  EXPECT_FALSE(enabled[0].contains("publish_error"));
  EXPECT_EQ(enabled[1]["publish_error"], "failed to sign in to b: auth failed");
  // The comparison stops before the last digit of the day, because noon UTC may already be 2 May
  // if the time is written in another zone.
  EXPECT_TRUE(enabled[1]["publish_error_at"].get<std::string>().starts_with("2024-05-0")) << enabled[1];
}

TEST_F(PublishListsTest, CandidatesCarryTheirDerivedHandleAndAreCapped) {
  addCandidates(3);
  exec("UPDATE feeds SET title = 'Third', source_host = 'c3.example', category = 'podcast', language = 'de' "
       "WHERE url = 'c3.example/feed'");
  nlohmann::json list = getJson("/api/publishCandidates?limit=2");
  ASSERT_EQ(list.size(), 2u);
  // Parsed objects keep their keys sorted, so this comparison covers names and values but can't
  // see the order in which they were sent. The raw text is checked for that below.
  EXPECT_EQ(list[0].dump(), nlohmann::json({{"url", "c3.example/feed"},
                                            {"title", "Third"},
                                            {"category", "podcast"},
                                            {"source_host", "c3.example"},
                                            {"item_count", 3},
                                            {"derived_handle", handle::DeriveHandleFromFeed("c3.example/feed")},
                                            {"language", "de"}})
                                .dump());
  // Field order is the record's.
  EXPECT_TRUE(get("/api/publishCandidates?limit=1").body.starts_with(R"([{"url":"c3.example/feed","title")"));

  TruncateAll();
  // More rows than the cap of 200, so a page of 200 shows the cap at work and not the end of the
  // data.
  addCandidates(230);
  struct Case {
    std::string limit;
    size_t count;
  };
  // An empty limit or one without a number falls back to 50, leading digits count even with
  // letters behind them, so 20abc is 20, and anything above 200 is cut to 200.
  for (const Case& c : std::vector<Case>{{"", 50}, {"abc", 50}, {"20abc", 20}, {"500", 200}, {"100000", 200}}) {
    nlohmann::json page = getJson("/api/publishCandidates?limit=" + c.limit);
    EXPECT_EQ(page.size(), c.count) << c.limit;
  }
  Answer negative = get("/api/publishCandidates?limit=-1");
  EXPECT_EQ(negative.status, 500);
  EXPECT_EQ(negative.body, "database error\n");
}

TEST_F(PublishListsTest, UnpublishedItemsUseTheUrlAsGivenAndAreCapped) {
  EXPECT_EQ(get("/api/unpublishedItems").body, "url parameter required\n");
  addFeed(*db, {.url = "example.com/feed"});
  addItem(*db, {"example.com/feed", "old", kT, "Old", "https://example.com/old", kT});
  // Published an hour after the item called old, though discovered at the same moment. The oldest
  // must come first, and the item already published is left out.
  addItem(*db, {"example.com/feed", "new", kT, "New", "https://example.com/new", kT.Add(std::chrono::hours(1))});
  addItem(*db, {"example.com/feed", "done", kT, "Done", "", kT});
  exec("UPDATE items SET published_at = NOW() WHERE guid = 'done'");

  nlohmann::json items = getJson("/api/unpublishedItems?url=example.com/feed");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["guid"], "old");
  EXPECT_EQ(items[0]["link"], "https://example.com/old");
  EXPECT_EQ(items[1]["guid"], "new");
  // Not normalized: the stored key has no scheme.
  EXPECT_EQ(get("/api/unpublishedItems?url=https://example.com/feed").body, "[]\n");

  // With the two from above, 232 items now wait: enough to show the default of 50, the cap of 200
  // and a smaller limit taken as it is.
  addItems("example.com/feed", 230);
  EXPECT_EQ(getJson("/api/unpublishedItems?url=example.com/feed").size(), 50u);
  EXPECT_EQ(getJson("/api/unpublishedItems?url=example.com/feed&limit=1000").size(), 200u);
  EXPECT_EQ(getJson("/api/unpublishedItems?url=example.com/feed&limit=7").size(), 7u);
}

TEST_F(PublishListsTest, DeriveHandleEchoesTheUrlUnchanged) {
  EXPECT_EQ(get("/api/deriveHandle").body, "url parameter required\n");
  const std::string url = "https://www.example.com/rss/politics";
  EXPECT_EQ(get("/api/deriveHandle?url=" + url).body,
            R"({"handle":")" + handle::DeriveHandleFromFeed(url) + R"(","url":")" + url + R"("})" "\n");
  EXPECT_EQ(handle::DeriveHandleFromFeed(url), "example-politics." + domain());
}

}  // namespace
}  // namespace webtest

namespace webtest {
namespace {

TEST_F(PublishListsTest, PdsHostsShowEachHostsAccountsAndRoomWithoutItsPassword) {
  const std::string file = ::testing::TempDir() + "pds-hosts-fleet";
  std::FILE* out = std::fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  // After the comment line, each line holds a host, its password and, if wanted, its own account
  // limit. The second host has none and takes the 5 of PDS_ACCOUNT_LIMIT.
  std::fputs("# fleet\nhttps://one.example SECRET-ONE 2\nhttps://two.example SECRET-TWO\n", out);
  // Closing writes out the buffered text, which must be in the file before the server reads it.
  std::fclose(out);
  // Readable by the owner alone, as a file with passwords should be.
  chmod(file.c_str(), 0600);
  setenv("PDS_FLEET_FILE", file.c_str(), 1);
  setenv("PDS_ACCOUNT_LIMIT", "5", 1);
  addFeed(*db, {.url = "a.example/feed"});
  addFeed(*db, {.url = "b.example/feed"});
  addFeed(*db, {.url = "c.example/feed"});
  addFeed(*db, {.url = "d.example/feed"});
  exec("UPDATE feeds SET publish_pds = 'https://one.example' WHERE url IN ('a.example/feed', 'b.example/feed')");
  exec("UPDATE feeds SET publish_pds = 'https://old.example' WHERE url = 'c.example/feed'");
  const Answer a = get("/api/pdsHosts");
  // The environment belongs to the whole process, so both variables are removed as soon as the
  // answer is in, before later tests could see them.
  unsetenv("PDS_FLEET_FILE");
  unsetenv("PDS_ACCOUNT_LIMIT");
  EXPECT_EQ(a.status, 200);
  // Room is the limit less the accounts: 2 - 2 = 0 for the first host and 5 - 0 = 5 for the
  // second. The host of c.example/feed isn't in the file, so it is listed apart with its count and
  // no limit. The feed d.example/feed has been given no host and is counted nowhere.
  EXPECT_EQ(a.body, R"({"hosts":[{"accounts":2,"limit":2,"room":0,"url":"https://one.example"},)"
                    R"({"accounts":0,"limit":5,"room":5,"url":"https://two.example"}],)"
                    R"("other_hosts":[{"accounts":1,"url":"https://old.example"}]})" "\n");
  // Both passwords in the file contain this word, so one search covers them.
  EXPECT_EQ(a.body.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace webtest
