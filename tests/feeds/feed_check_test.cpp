#include "feeds/feed_check.h"

#include <gtest/gtest.h>

#include "core/crawler.h"
#include "feeds/item.h"
#include "support/database.h"
#include "support/local_web.h"

namespace {

using support::kRefusingPort;
using support::Reply;
using support::ServedRequest;

const std::string kRefused = ":127.0.0.1:" + std::to_string(kRefusingPort);
support::LocalWeb* const web = support::LocalWebFor({
    "refused-https.test:443" + kRefused,
    "dead.test:443" + kRefused,
    "dead.test:80" + kRefused,
    "www.dead.test:443" + kRefused,
    "www.dead.test:80" + kRefused,
});

const char* const kRSS = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>News of Today</title><link>https://news.test/</link>
<description>Daily news</description><language>en</language>
<item><title>First</title><link>https://news.test/1</link><guid>g1</guid><pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate></item>
<item><title>Second</title><link>https://news.test/2</link><guid>g2</guid></item>
</channel></rss>)";

class FeedCheckTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    web->http->reset();
    web->https->reset();
    crawler = std::make_unique<core::Crawler>(db);
  }

  // A stored feed as the check loop would hand it out.
  feeds::Feed stored(const std::string& url, int noUpdate = 0, const std::string& publishStatus = "pass") {
    feeds::Feed f;
    f.URL = url;
    f.Type = "rss";
    f.Category = "main";
    f.Status = "pass";
    f.DiscoveredAt = common::Time::Now();
    f.NoUpdate = noUpdate;
    f.PublishStatus = publishStatus;
    EXPECT_TRUE(feeds::saveFeed(*crawler, f));
    return f;
  }

  feeds::Feed reload(const std::string& url) {
    auto f = feeds::getFeed(*crawler, url);
    EXPECT_TRUE(f && *f);
    return f && *f ? **f : feeds::Feed{};
  }

  static double secondsFromNow(const common::Time& t) {
    return std::chrono::duration<double>(t.instant - common::Time::Now().instant).count();
  }

  std::unique_ptr<core::Crawler> crawler;
};

TEST_F(FeedCheckTest, NotModifiedBacksOffAndSendsTheValidators) {
  web->https->on("cond.test", "GET", "/feed.xml", [](const ServedRequest&, Reply& out) { out.status = 304; });
  feeds::Feed f = stored("cond.test/feed.xml", 3);
  f.ETag = "\"v1\"";
  f.LastModified = "Mon, 02 Jan 2006 15:04:05 GMT";
  f.LastError = "old failure";
  ASSERT_TRUE(feeds::saveFeed(*crawler, f));

  auto result = feeds::CheckFeed(*crawler, f);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  auto requests = web->https->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(requests[0].header("If-Modified-Since"), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(requests[0].header("User-Agent"), "Sorvane/1.0 (+https://sorvane.com/bot)");

  feeds::Feed after = reload("cond.test/feed.xml");
  EXPECT_EQ(after.NoUpdate, 4);
  EXPECT_NEAR(secondsFromNow(after.NextCrawlAt), 500, 5);
  EXPECT_EQ(after.LastError, "");
  EXPECT_EQ(after.Status, "pass");
  EXPECT_EQ(after.ETag, "\"v1\"");
  EXPECT_EQ(crawler->feedsChecked.load(), 1);
}

TEST_F(FeedCheckTest, ContentResetsTheScheduleAndStoresItems) {
  web->https->on("news.test", "GET", "/rss", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "application/rss+xml"}, {"ETag", "\"v2\""}, {"Last-Modified", "Tue, 03 Jan 2006 00:00:00 GMT"}};
    out.body = kRSS;
  });
  feeds::Feed f = stored("news.test/rss", 7);
  auto result = feeds::CheckFeed(*crawler, f);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(*result);
  feeds::Feed after = reload("news.test/rss");
  EXPECT_EQ(after.NoUpdate, 0);
  EXPECT_NEAR(secondsFromNow(after.NextCrawlAt), 100, 5);
  EXPECT_EQ(after.Title, "News of Today");
  EXPECT_EQ(after.ETag, "\"v2\"");
  EXPECT_EQ(after.LastModified, "Tue, 03 Jan 2006 00:00:00 GMT");
  auto items = feeds::GetItemsByFeed(*crawler, "news.test/rss", 10);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
}

TEST_F(FeedCheckTest, AnErrorReplyEndsTheSearchAndHoldsTheFeed) {
  // https is refused (a transport error, not recorded), http answers 404: www variants are never tried.
  web->http->onHost("refused-https.test", [](const ServedRequest&, Reply& out) { out.status = 404; });
  feeds::Feed f = stored("refused-https.test/feed");
  auto result = feeds::CheckFeed(*crawler, f);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(web->http->requests().size(), 1u);
  feeds::Feed after = reload("refused-https.test/feed");
  EXPECT_EQ(after.Status, "hold");
  EXPECT_EQ(after.LastError, "404 Not Found");
  EXPECT_FALSE(after.LastErrorAt.IsZero());
  EXPECT_EQ(after.NoUpdate, 1);
}

TEST_F(FeedCheckTest, NoReplyFromAnyVariantKeepsTheLastError) {
  feeds::Feed f = stored("dead.test/feed");
  auto result = feeds::CheckFeed(*crawler, f);
  ASSERT_FALSE(result);
  feeds::Feed after = reload("dead.test/feed");
  EXPECT_EQ(after.Status, "hold");
  EXPECT_TRUE(after.LastError.starts_with("Get \"http://www.dead.test/feed\": ")) << after.LastError;
  EXPECT_EQ(result.error().message, after.LastError);
  EXPECT_FALSE(after.LastCrawledAt.IsZero());
}

TEST_F(FeedCheckTest, AutoHoldAtAThousandChecksWithoutNewsOnlyForPublishingFeeds) {
  web->https->onHost("quiet.test", [](const ServedRequest&, Reply& out) { out.status = 304; });
  testing::internal::CaptureStdout();
  (void)feeds::CheckFeed(*crawler, stored("quiet.test/pass", 999, "pass"));
  (void)feeds::CheckFeed(*crawler, stored("quiet.test/skip", 999, "skip"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Feed auto-held after 1000 no-updates: quiet.test/pass\n");
  EXPECT_EQ(reload("quiet.test/pass").PublishStatus, "hold");
  EXPECT_EQ(reload("quiet.test/pass").NoUpdate, 1000);
  EXPECT_EQ(reload("quiet.test/skip").PublishStatus, "skip");
}

TEST_F(FeedCheckTest, ABodyThatIsNoLongerAFeedKeepsTitleAndItems) {
  web->https->on("news.test", "GET", "/rss", [](const ServedRequest&, Reply& out) { out.body = kRSS; });
  feeds::Feed f = stored("news.test/rss");
  ASSERT_TRUE(feeds::CheckFeed(*crawler, f));
  web->https->reset();
  web->https->on("news.test", "GET", "/rss", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/html"}};
    out.body = "<html><body>Moved elsewhere</body></html>";
  });
  auto result = feeds::CheckFeed(*crawler, reload("news.test/rss"));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  feeds::Feed after = reload("news.test/rss");
  EXPECT_EQ(after.Type, "unknown");
  EXPECT_EQ(after.Status, "pass");
  EXPECT_EQ(after.Title, "News of Today");
  EXPECT_EQ(feeds::GetItemsByFeed(*crawler, "news.test/rss", 10)->size(), 2u);
}

TEST_F(FeedCheckTest, AChangeOfPublishingDuringTheCheckIsKept) {
  feeds::Feed f = stored("busy.test/feed", 0, "hold");
  // The operator approves the feed while its check is on the wire.
  web->https->onHost("busy.test", [this](const ServedRequest&, Reply& out) {
    EXPECT_TRUE(db->Exec("UPDATE feeds SET publish_status = 'pass', publish_account = 'busy.sorvane.com' WHERE url = 'busy.test/feed'"));
    out.status = 304;
  });
  ASSERT_TRUE(feeds::CheckFeed(*crawler, f));
  feeds::Feed after = reload("busy.test/feed");
  EXPECT_EQ(after.PublishStatus, "pass");
  EXPECT_EQ(after.PublishAccount, "busy.sorvane.com");
  EXPECT_EQ(after.NoUpdate, 1);
}

TEST_F(FeedCheckTest, ClaimedFeedsAreNotHandedOutTwice) {
  feeds::Feed a = stored("a.test/feed", 1);
  feeds::Feed b = stored("b.test/feed", 5);
  for (feeds::Feed* f : {&a, &b}) {
    f->NextCrawlAt = common::Time::Now().Add(-std::chrono::seconds(10));
    ASSERT_TRUE(feeds::saveFeed(*crawler, *f));
  }
  auto first = feeds::ClaimFeedsDueForCheck(*crawler, 100, std::chrono::seconds(300));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].URL, "b.test/feed");  // most checks without news first
  auto second = feeds::ClaimFeedsDueForCheck(*crawler, 100, std::chrono::seconds(300));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
}

TEST_F(FeedCheckTest, ProcessFeedStoresAPageThatIsAFeed) {
  feeds::processFeed(*crawler, "https://www.news.test/rss", "news.test", kRSS, {{"ETag", "\"e\""}});
  feeds::Feed f = reload("news.test/rss");
  EXPECT_EQ(f.Type, "rss");
  EXPECT_EQ(f.PublishStatus, "hold");  // English and of a known type: waits for approval
  EXPECT_EQ(f.ETag, "\"e\"");
  EXPECT_EQ(f.SourceHost, "news.test");
  EXPECT_EQ(f.TLD, "test");
  EXPECT_NEAR(secondsFromNow(f.NextCrawlAt), 100, 5);
  EXPECT_EQ(feeds::GetItemsByFeed(*crawler, "news.test/rss", 10)->size(), 2u);
}

TEST_F(FeedCheckTest, AddFeedStoresALinkOnceDueAtOnce) {
  feeds::addFeed(*crawler, "https://www.blog.test/feed", "atom", "blog.test", "https://blog.test/about");
  feeds::Feed f = reload("blog.test/feed");
  EXPECT_EQ(f.Type, "atom");
  EXPECT_EQ(f.SourceURL, "blog.test/about");
  EXPECT_EQ(f.PublishStatus, "skip");  // no language known yet
  EXPECT_LE(secondsFromNow(f.NextCrawlAt), 1);
  // The same feed again, spelled with and without scheme and www: nothing changes.
  feeds::addFeed(*crawler, "http://blog.test/feed", "rss", "other.test", "https://other.test/");
  EXPECT_EQ(reload("blog.test/feed").Type, "atom");
  EXPECT_EQ(reload("blog.test/feed").SourceHost, "blog.test");
}

}  // namespace
