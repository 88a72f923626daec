/*
 * Drives the manual check of one feed through /api/checkFeed, from the HTTP request over the fetch
 * to the stored row. Each test stores a feed on hold, sends the request and compares the JSON
 * reply with the feed reloaded from the database. What the feed's host answers comes from a
 * LocalWeb shared by the whole file: its scripted replies are reset before each test, while the
 * hosts that refuse connections are fixed when it is created. The time zone is also set once, up
 * front, because the reply gives item dates in local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "feeds/feed_store.h"
#include "feeds_api_server.h"
#include "support/local_web.h"

namespace {

using support::Reply;
using support::ServedRequest;
using webtest::ApiReply;

// The POSIX sign is reversed: IST-5:30 lies 5 hours 30 minutes ahead of UTC, so the item dated
// 15:04 GMT is expected as 20:34. As an initialiser it runs before any test.
const bool kLocalZone = [] {
  setenv("TZ", "IST-5:30", 1);
  tzset();
  return true;
}();

const std::string kRefused = ":127.0.0.1:" + std::to_string(support::kRefusingPort);
support::LocalWeb* const web = support::LocalWebFor({
    "dead.test:443" + kRefused,
    "dead.test:80" + kRefused,
    "www.dead.test:443" + kRefused,
    "www.dead.test:80" + kRefused,
});

const char* const kRSS = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>News &amp; Views</title><link>https://news.test/</link><language>en</language>
<item><title>First</title><link>https://news.test/1</link><guid>g1</guid><author>ann@news.test (Ann)</author>
<pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate></item>
<item><title>Undated</title><link>https://news.test/2</link><guid>g2</guid></item>
</channel></rss>)";

class CheckFeedTest : public webtest::FeedsApiTest {
 protected:
  void SetUp() override {
    FeedsApiTest::SetUp();
    web->http->reset();
    web->https->reset();
  }

  // A feed whose last check failed: out of the schedule until checked by hand.
  void storeHeld(const std::string& url, const std::string& etag = "") {
    feeds::Feed f;
    f.URL = url;
    f.Type = "rss";
    f.Category = "main";
    f.Status = "hold";
    f.LastError = "503 Service Unavailable";
    f.ETag = etag;
    f.DiscoveredAt = common::Time::Now();
    // Not zero, so that a test can see it either reset to 0 or raised to 5.
    f.NoUpdate = 4;
    f.PublishStatus = "hold";
    // A failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(feeds::saveFeed(*crawler->db, f));
  }

  feeds::Feed reload(const std::string& url) {
    auto f = feeds::getFeed(*crawler->db, url);
    EXPECT_TRUE(f && *f);
    return f && *f ? **f : feeds::Feed{};
  }
};

TEST_F(CheckFeedTest, AHeldFeedThatAnswersAgainIsBackInTheSchedule) {
  web->https->on("news.test", "GET", "/rss", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "application/rss+xml"}, {"ETag", "\"v2\""}};
    out.body = kRSS;
  });
  storeHeld("news.test/rss");

  // Any stored form of the URL is accepted; the reply names the normalized one.
  testing::internal::CaptureStdout();
  ApiReply r = get("/api/checkFeed?url=https%3A%2F%2Fwww.news.test%2Frss");
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_NE(log.find("Force check feed: news.test/rss (force=false)\n"), std::string::npos) << log;
  EXPECT_EQ(r.body,
            R"({"category":"main","changed":true,"itemCount":2,"items":[)"
            R"({"title":"Undated","link":"https://news.test/2"},)"
            R"x({"title":"First","link":"https://news.test/1","pub_date":"2006-01-02 20:34","author":"ann@news.test (Ann)"}],)x"
            R"("status":"pass","title":"News \u0026 Views","type":"rss","url":"news.test/rss"})"
            "\n");

  feeds::Feed after = reload("news.test/rss");
  EXPECT_EQ(after.Status, "pass");
  EXPECT_EQ(after.LastError, "");
  EXPECT_EQ(after.NoUpdate, 0);
  // The expected 86400 seconds are one day; the tolerance of 10 covers the time between the check
  // and this line.
  double due = std::chrono::duration<double>(after.NextCrawlAt.instant - common::Time::Now().instant).count();
  // Back on its cadence: its one dated item is from 2006, so it is checked at the ceiling.
  EXPECT_NEAR(due, 86400, 10);
  EXPECT_EQ(after.CheckReason, "posting rate: none in 4 weeks");
}

TEST_F(CheckFeedTest, ForceFetchesTheWholeDocumentInsteadOfNotModified) {
  storeHeld("cond.test/rss", "\"v1\"");

  struct Case {
    std::string query;
    bool changed;
    std::string sentETag, storedETag;
  };
  // The rows share one stored feed and build on each other: the forced check must come last,
  // because it replaces the stored v1 that the other two send.
  const Case cases[] = {
      {"", false, "\"v1\"", "\"v1\""},
      {"&force=TRUE", false, "\"v1\"", "\"v1\""},  // only the exact text "true" forces
      {"&force=true", true, "", "\"v2\""},
  };
  for (const Case& c : cases) {
    // Not modified for the stored validator, the whole document otherwise.
    web->https->reset();
    web->https->on("cond.test", "GET", "/rss", [](const ServedRequest& req, Reply& out) {
      if (req.header("If-None-Match") == "\"v1\"") {
        out.status = 304;
        return;
      }
      out.headers = {{"ETag", "\"v2\""}};
      out.body = kRSS;
    });
    testing::internal::CaptureStdout();
    ApiReply r = get("/api/checkFeed?url=cond.test/rss" + c.query);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    // In this table the document changes exactly when the check is forced, so changed also tells
    // the logged flag.
    std::string line = std::string("Force check feed: cond.test/rss (force=") + (c.changed ? "true" : "false") + ")\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    auto reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply.at("changed"), c.changed) << c.query;
    EXPECT_EQ(reply.at("status"), "pass") << c.query;  // 304 too brings the feed back
    auto requests = web->https->requests();
    ASSERT_EQ(requests.size(), 1u) << c.query;
    // Forcing works by leaving the validator out of the request, so the host has nothing to answer
    // 304 to.
    EXPECT_EQ(requests[0].header("If-None-Match"), c.sentETag) << c.query;
    EXPECT_EQ(reload("cond.test/rss").ETag, c.storedETag) << c.query;
  }
}

TEST_F(CheckFeedTest, AFailedCheckStillReplies200WithTheFailure) {
  web->https->onHost("gone.test", [](const ServedRequest&, Reply& out) { out.status = 404; });
  storeHeld("gone.test/feed");
  storeHeld("dead.test/feed");

  // An error reply is recorded on the feed; the check itself did not fail.
  ApiReply gone = get("/api/checkFeed?url=gone.test/feed");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body,
            R"({"category":"main","changed":false,"itemCount":0,"items":null,"lastError":"404 Not Found",)"
            R"("status":"hold","title":"","type":"rss","url":"gone.test/feed"})"
            "\n");

  // No address answers: the check's error and the stored one.
  ApiReply dead = get("/api/checkFeed?url=dead.test/feed");
  ASSERT_EQ(dead.status, 200) << dead.body;
  auto reply = nlohmann::json::parse(dead.body);
  EXPECT_EQ(reply.at("changed"), false);
  EXPECT_EQ(reply.at("status"), "hold");
  ASSERT_TRUE(reply.contains("error")) << dead.body;
  // The error names the plain http address with www, though the feed is stored as dead.test/feed.
  EXPECT_TRUE(reply.at("error").get<std::string>().starts_with("Get \"http://www.dead.test/feed\": ")) << dead.body;
  EXPECT_EQ(reply.at("lastError"), reply.at("error"));
  // One more than the 4 that storeHeld wrote.
  EXPECT_EQ(reload("dead.test/feed").NoUpdate, 5);
}

TEST_F(CheckFeedTest, ADocumentThatCannotBeReadIsStoredAndShownAsTheFeedsError) {
  // Its declared entities would expand to gigabytes, which even the lenient reading refuses.
  std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">)";
  // Each of the 8 levels from b to i refers ten times to the level before it, so the single
  // reference to i in the title stands for 100 million copies of a.
  for (char level = 'b'; level <= 'i'; ++level) {
    bomb += std::string("<!ENTITY ") + level + " \"";
    for (int i = 0; i < 10; ++i) bomb += std::string("&") + char(level - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><rss><channel><title>&i;</title><item><guid>1</guid></item></channel></rss>";
  web->https->on("bomb.test", "GET", "/rss", [&](const ServedRequest&, Reply& out) { out.body = bomb; });
  storeHeld("bomb.test/rss");

  ApiReply check = get("/api/checkFeed?url=bomb.test/rss");
  ASSERT_EQ(check.status, 200) << check.body;
  feeds::Feed after = reload("bomb.test/rss");
  EXPECT_EQ(after.Status, "pass");  // the fetch itself worked
  EXPECT_TRUE(after.LastError.starts_with("parse error: ")) << after.LastError;
  EXPECT_LT(std::abs(std::chrono::duration<double>(after.LastErrorAt.instant - common::Time::Now().instant).count()), 60);

  ApiReply info = get("/api/feedInfo?url=bomb.test/rss");
  ASSERT_EQ(info.status, 200) << info.body;
  auto shown = nlohmann::json::parse(info.body);
  EXPECT_EQ(shown.at("lastError"), after.LastError);
  EXPECT_EQ(shown.at("status"), "pass");
  EXPECT_FALSE(shown.contains("itemCount")) << info.body;
}

}  // namespace
