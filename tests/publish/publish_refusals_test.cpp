// An item the PDS refuses as invalid carries its refusal, waits out a back-off of its own and
// never holds back its feed's other items; the feed's error counts such items until they post.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "feeds/item_store.h"
#include "publish_loop_fixture.h"
#include "publish_rows.h"
#include "web/api_publish.h"

namespace publish {
namespace {

using namespace loop_fixture;
using common::Time;
using rows::addFeed;
using rows::addItem;

constexpr const char* kRefusal = R"({"error":"InvalidRecord","message":"Invalid app.bsky.feed.post record"})";

class RefusedItemTest : public PublishLoopTest {
 protected:
  void SetUp() override {
    PublishLoopTest::SetUp();
    // Posts whose text starts with "Bad" are refused as the real PDS refuses a record it
    // cannot validate; every other post lands.
    pds.answer("com.atproto.repo.createRecord", [](const ServedRequest& r, Reply& out) {
      const auto body = nlohmann::json::parse(r.body);
      if (body["record"]["text"].get<std::string>().starts_with("Bad")) return void(out = JsonReply(400, kRefusal));
      out = JsonReply(200, R"({"uri":"at://)" + body["repo"].get<std::string>() + "/app.bsky.feed.post/" +
                               body["rkey"].get<std::string>() + R"(","cid":"bafy"})");
    });
    addFeed(*db, {.url = "news.test/feed", .account = "news.sorvane.test"});
  }

  // The texts of the posts the PDS was sent, in order, refused ones included.
  std::vector<std::string> tried() {
    std::vector<std::string> texts;
    for (const nlohmann::json& r : postedRecords(pds)) texts.push_back(r["record"]["text"]);
    return texts;
  }

  int64_t item(const std::string& title, int minute) {
    return addItem(*db, {"news.test/feed", title, base.Add(std::chrono::minutes(minute)), title, ""});
  }

  std::string refusal(int64_t id) {
    return text("SELECT publish_failures || ' ' || (publish_failed_at IS NOT NULL) || ' ' || "
                "ROUND(EXTRACT(EPOCH FROM publish_retry_at - publish_failed_at) / 3600) || ' ' || publish_failure "
                "FROM items WHERE id = " + std::to_string(id));
  }

  std::string feedError() { return text("SELECT publish_error FROM feeds WHERE url = 'news.test/feed'"); }

  common::Response call(void (*endpoint)(core::Crawler&, const common::Request&, common::Response&),
                        common::Params params) {
    common::Request req;
    req.params = std::move(params);
    common::Response res;
    endpoint(crawler, req, res);
    return res;
  }

  const Time base = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  const std::string reason = std::string("create record failed: 400 Bad Request - ") + kRefusal;
};

TEST_F(RefusedItemTest, ARefusedItemIsMarkedOnceAndLeftAloneWhileItsFeedGoesOn) {
  const int64_t bad = item("Bad one", 0);
  const int64_t good = item("Good one", 1);
  std::string out = run([&] { loop.RunCycle(); });
  EXPECT_EQ(tried(), (std::vector<std::string>{"Bad one", "Good one"})) << out;
  EXPECT_TRUE(publishedUri(good));
  EXPECT_FALSE(publishedUri(bad));
  EXPECT_EQ(refusal(bad), "1 true 24 " + reason);
  EXPECT_NE(out.find("Publish: failed item " + std::to_string(bad) + ": " + reason + "\n"), std::string::npos) << out;
  // The later success of the feed does not hide the refusal, and the line counts it.
  EXPECT_NE(out.find("Publish: 1 posted, 1 failed, 1 feeds with errors\n"), std::string::npos) << out;
  EXPECT_EQ(feedError(), "1 item refused; last: " + reason);
  // The feed itself is not backed off.
  EXPECT_EQ(text("SELECT publish_failures || ' ' || (publish_retry_at IS NULL) FROM feeds"), "0 true");

  // The next cycles post the feed's newer items and do not ask the PDS about the refused one.
  const int64_t later = item("Later one", 2);
  out = run([&] { loop.RunCycle(); });
  EXPECT_EQ(tried(), (std::vector<std::string>{"Bad one", "Good one", "Later one"})) << out;
  EXPECT_TRUE(publishedUri(later));
  EXPECT_EQ(run([&] { loop.RunCycle(); }), "");
  EXPECT_EQ(tried().size(), 3u);
  EXPECT_EQ(refusal(bad), "1 true 24 " + reason);
  EXPECT_EQ(feedError(), "1 item refused; last: " + reason);

  // The dashboard lists it with its reason and attempts.
  common::Response listed = call(web::handleAPIPublishFailures, {{"url", "news.test/feed"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto list = nlohmann::json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u) << listed.body;
  EXPECT_EQ(list[0]["id"], bad);
  EXPECT_EQ(list[0]["title"], "Bad one");
  EXPECT_EQ(list[0]["reason"], reason);
  EXPECT_EQ(list[0]["attempts"], 1);
  EXPECT_TRUE(list[0].contains("last_attempt") && list[0].contains("retry_at")) << listed.body;
}

TEST_F(RefusedItemTest, ARetryByTheOperatorOrAChangeOfTheItemTriesItAgain) {
  const int64_t bad = item("Bad one", 0);
  (void)run([&] { loop.RunCycle(); });
  ASSERT_EQ(tried().size(), 1u);

  // Retried and refused again: two attempts, the back-off doubled.
  EXPECT_EQ(call(web::handleAPIRetryItem, {{"itemId", "abc"}}).status, 400);
  EXPECT_EQ(call(web::handleAPIRetryItem, {{"itemId", std::to_string(bad + 1)}}).status, 404);
  common::Response retried = call(web::handleAPIRetryItem, {{"itemId", std::to_string(bad)}});
  EXPECT_EQ(retried.status, 200) << retried.body;
  (void)run([&] { loop.RunCycle(); });
  EXPECT_EQ(tried().size(), 2u);
  EXPECT_EQ(refusal(bad), "2 true 48 " + reason);
  EXPECT_EQ(call(web::handleAPIRetryItem, {{"itemId", std::to_string(bad)}}).status, 200);

  // A later check finds the item changed: it is tried at once, posts, and its feed's error goes.
  exec("UPDATE items SET publish_retry_at = NOW() + INTERVAL '1 day'");
  feeds::Item changed{.FeedURL = "news.test/feed", .GUID = "Bad one", .Title = "Fixed one",
                      .DiscoveredAt = base};
  ASSERT_TRUE(feeds::saveItems(*db, {changed}));
  std::string out = run([&] { loop.RunCycle(); });
  EXPECT_EQ(tried().back(), "Fixed one") << out;
  EXPECT_TRUE(publishedUri(bad));
  EXPECT_EQ(text("SELECT publish_failures || ' ' || COALESCE(publish_failure, 'none') FROM items"), "0 none");
  EXPECT_EQ(feedError(), "NULL");
  EXPECT_EQ(call(web::handleAPIPublishFailures, {{"url", "news.test/feed"}}).body, "[]\n");

  // An unchanged item written again by a later check is no change: a refused one stays backed off.
  feeds::Item same{.FeedURL = "news.test/feed", .GUID = "Bad two", .Title = "Bad two",
                   .DiscoveredAt = base.Add(std::chrono::minutes(5))};
  ASSERT_TRUE(feeds::saveItems(*db, {same}));
  (void)run([&] { loop.RunCycle(); });
  const size_t sent = tried().size();
  EXPECT_EQ(tried().back(), "Bad two");
  ASSERT_TRUE(feeds::saveItems(*db, {same}));
  (void)run([&] { loop.RunCycle(); });
  EXPECT_EQ(tried().size(), sent);
  EXPECT_EQ(text("SELECT publish_failures FROM items WHERE guid = 'Bad two'"), "1");
}

TEST_F(RefusedItemTest, MoreRefusedItemsAtAFeedsHeadThanItsShareDoNotStallItsNewerOnes) {
  // Three feeds share a cycle of 50: 17 items each at most. Twenty refused items wait at the
  // head of this one.
  addFeed(*db, {.url = "b.test/feed", .account = "b.sorvane.test"});
  addFeed(*db, {.url = "c.test/feed", .account = "c.sorvane.test"});
  for (int i = 0; i < 20; ++i) item("Bad " + std::to_string(i), i);
  for (const char* f : {"b.test/feed", "c.test/feed"})
    addItem(*db, {f, "x", base.Add(std::chrono::hours(2)), "Other", ""});
  const int64_t fresh = item("Fresh", 60);

  (void)run([&] { loop.RunCycle(); });
  EXPECT_EQ(tried().size(), 17u + 2);  // the feed's share, and the two others' items
  EXPECT_FALSE(publishedUri(fresh));
  std::string out = run([&] { loop.RunCycle(); });
  // The three refused items left and then the newer one; the 17 refused before are not asked for.
  EXPECT_EQ(tried().size(), 17u + 2 + 3 + 1) << out;
  EXPECT_EQ(tried().back(), "Fresh");
  EXPECT_TRUE(publishedUri(fresh));
  EXPECT_EQ(feedError(), "20 items refused; last: " + reason);
  EXPECT_EQ(text("SELECT COUNT(*) FROM items WHERE publish_failures = 1"), "20");

  // Nothing is left to try.
  const int64_t newer = item("Newer", 61);
  (void)run([&] { loop.RunCycle(); });
  EXPECT_EQ(tried().back(), "Newer");
  EXPECT_EQ(tried().size(), 17u + 2 + 3 + 1 + 1);
  EXPECT_TRUE(publishedUri(newer));
}

TEST_F(RefusedItemTest, ItemsSharingAGuidInOneDocumentAreKeptApartUnlessTheyAreTheSame) {
  auto entry = [&](std::string guid, std::string title, std::string link) {
    return feeds::Item{.FeedURL = "news.test/feed", .GUID = std::move(guid), .Title = std::move(title),
                       .Link = std::move(link), .DiscoveredAt = base};
  };
  const std::vector<feeds::Item> document = {
      entry("same", "First", "https://news.test/1"),
      entry("same", "Second", "https://news.test/2"),
      entry("same", "Third", "https://news.test/2"),  // the second's link too: told apart by its fields
      entry("same", "First", "https://news.test/1"),  // the first again
      entry("twin", "Twin", "https://news.test/t"),
      entry("twin", "Twin", "https://news.test/t"),
  };
  ASSERT_TRUE(feeds::saveItems(*db, document));
  const std::string stored = "SELECT string_agg(title || '=' || (guid = 'same' OR guid = 'twin' OR guid LIKE 'same#%'), "
                             "',' ORDER BY id) FROM items";
  EXPECT_EQ(text(stored), "First=true,Second=true,Third=true,Twin=true");
  EXPECT_EQ(text("SELECT guid FROM items WHERE title = 'Second'"), "same#https://news.test/2");
  // The next check of the same document stores nothing new.
  ASSERT_TRUE(feeds::saveItems(*db, document));
  EXPECT_EQ(text("SELECT COUNT(*) FROM items"), "4");

  std::string out = run([&] { loop.RunCycle(); });
  std::vector<std::string> titles;
  for (const nlohmann::json& r : postedRecords(pds)) titles.push_back(r["record"]["embed"]["external"]["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"First", "Second", "Third", "Twin"})) << out;
  EXPECT_EQ(text("SELECT COUNT(*) FROM items WHERE published_at IS NULL"), "0");
}

}  // namespace
}  // namespace publish
