/*
 * Drives feed checks end to end: a local web server plays the sites, a check runs through the
 * crawler, and the assertions read back what landed in the database. A typical test registers a
 * handler for a host, stores a feed row, runs the check and then reloads the row, since the feed
 * passed in does not show what was saved. The web server is shared by the whole process and the
 * tables by the tests, so both are emptied before a test starts. Other tests cover how due feeds
 * are claimed, how feeds are first stored, and how a redirect moves or merges a feed with its
 * items and short links.
 */
#include "feeds/feed_check.h"
#include "feeds/feed_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "node/crawler.h"
#include "feeds/item_store.h"
#include "support/database.h"
#include "support/local_web.h"

namespace {

using support::kRefusingPort;
using support::Reply;
using support::ServedRequest;

// Completes a connect-to rule of the form host:port:connect-host:connect-port, so "dead.test:443"
// plus this sends connections meant for that host and port to a local port that refuses them.
const std::string kRefused = ":127.0.0.1:" + std::to_string(kRefusingPort);
// The rules decide which address variants can answer. For dead.test, https and http are refused
// with and without www, so no reply is possible. For refused-https.test only port 443 of the bare
// host is refused, and plain http still reaches the local server.
support::LocalWeb* const web = support::LocalWebFor({
    "refused-https.test:443" + kRefused,
    "dead.test:443" + kRefused,
    "dead.test:80" + kRefused,
    "www.dead.test:443" + kRefused,
    "www.dead.test:80" + kRefused,
});

// The tests rely on three details here: the language is English, two items have guids, and only
// the first has a date, which is from 2006. That old date is what makes the posting rate come out
// as none in 4 weeks.
const char* const kRSS = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>News of Today</title><link>https://news.test/</link>
<description>Daily news</description><language>en</language>
<item><title>First</title><link>https://news.test/1</link><guid>g1</guid><pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate></item>
<item><title>Second</title><link>https://news.test/2</link><guid>g2</guid></item>
</channel></rss>)";

// Builds a feed with one item per guid, using the guid as the title too. Nothing is escaped, so
// guids must be free of XML special characters. The items carry no dates, so a check that reads
// them schedules the next one by the 100-second step and not by a posting rate.
std::string rss(const std::vector<std::string>& guids) {
  std::string out = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><language>en</language>)";
  for (const auto& g : guids) out += "<item><title>" + g + "</title><guid>" + g + "</guid></item>";
  return out + "</channel></rss>";
}

// Fixture for the tests below. Feeds are keyed by URL without scheme or leading www, as in
// "news.test/rss", and the helpers expect that form.
class FeedCheckTest : public support::DatabaseTest {
 protected:
  // Handlers and recorded requests would otherwise survive from the previous test, because the web
  // server outlives the fixture. The crawler is built anew, so its count of checked feeds and any
  // limit a test changes start fresh.
  void SetUp() override {
    TruncateAll();
    web->http->reset();
    web->https->reset();
    crawler = std::make_unique<core::Crawler>(db);
  }

  // A stored feed as the check loop would hand it out.
  feeds::Feed stored(const std::string& url, int noUpdate = 0, const std::string& publishStatus = "pass") {
    // Starts from a blank feed, so validators, failure counts and errors are unset. Calling this
    // again for the same URL puts the row back to that state, which the tests that loop over cases
    // with one URL depend on.
    feeds::Feed f;
    f.URL = url;
    f.Type = "rss";
    f.Category = "main";
    f.Status = "pass";
    f.DiscoveredAt = common::Time::Now();
    f.NoUpdate = noUpdate;
    f.PublishStatus = publishStatus;
    EXPECT_TRUE(feeds::saveFeed(*crawler->db, f));
    return f;
  }

  // The lookup has two layers: the outer one says whether the query worked, the inner one whether
  // a row exists. If either is empty the test is marked failed and a blank feed is returned, so
  // the caller can go on without dereferencing nothing.
  feeds::Feed reload(const std::string& url) {
    auto f = feeds::getFeed(*crawler->db, url);
    EXPECT_TRUE(f && *f);
    return f && *f ? **f : feeds::Feed{};
  }

  // The claim as the loop runs it, after making every feed's next check due now.
  std::vector<std::string> claimAllDue() {
    // Moves the due time of the whole table, including dead and skipped feeds, so whatever the
    // claim then leaves out was left out for a reason other than its time.
    exec("UPDATE feeds SET next_crawl_at = NOW() - INTERVAL '1 second'");
    auto claimed = feeds::ClaimFeedsDueForCheck(*crawler->db, 100, std::chrono::seconds(300));
    EXPECT_TRUE(claimed) << claimed.error().message;
    std::vector<std::string> urls;
    for (const auto& f : claimed.value_or(std::vector<feeds::Feed>{})) urls.push_back(f.URL);
    // Sorted so that callers compare which feeds were claimed; the order of the claim is tested
    // separately.
    std::sort(urls.begin(), urls.end());
    return urls;
  }

  // Negative for a time in the past. Callers compare with a tolerance of 5 seconds, which absorbs
  // the time between the check's own clock reading and this one.
  static double secondsFromNow(const common::Time& t) {
    return std::chrono::duration<double>(t.instant - common::Time::Now().instant).count();
  }

  std::unique_ptr<core::Crawler> crawler;
};

// The back-off is 100 seconds times one more than the count of checks without news: the count goes
// from 3 to 4, so the next check is due in 100 * 5 = 500 seconds.
TEST_F(FeedCheckTest, NotModifiedBacksOffAndSendsTheValidators) {
  // The reply carries no ETag of its own, so the stored one has to survive the check.
  web->https->on("cond.test", "GET", "/feed.xml", [](const ServedRequest&, Reply& out) { out.status = 304; });
  feeds::Feed f = stored("cond.test/feed.xml", 3);
  f.ETag = "\"v1\"";
  f.LastModified = "Mon, 02 Jan 2006 15:04:05 GMT";
  f.LastError = "old failure";
  // The validators were set after stored() had saved the row, so it is saved again to make the
  // database agree with the feed handed to the check.
  ASSERT_TRUE(feeds::saveFeed(*crawler->db, f));

  auto result = feeds::CheckFeed(*crawler, f);
  ASSERT_TRUE(result);
  // The value inside the result says whether the check brought news. False is still a successful
  // check, unlike a result that holds an error.
  EXPECT_FALSE(*result);
  auto requests = web->https->requests();
  // An answer from the first address ends the search; one request shows that no other variant of
  // the address was tried.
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

// A document that was read sets the count from 7 back to 0. The next check then follows the
// posting rate and not the back-off, which is why it can be a day away even though the feed has
// just changed.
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
  // Its one dated item is from 2006: no post in the last 4 weeks, so checked at the ceiling.
  EXPECT_NEAR(secondsFromNow(after.NextCrawlAt), 86400, 5);
  EXPECT_EQ(after.PostsPerDay, 0);
  EXPECT_EQ(after.CheckReason, "posting rate: none in 4 weeks");
  EXPECT_EQ(after.Title, "News of Today");
  EXPECT_EQ(after.ETag, "\"v2\"");
  EXPECT_EQ(after.LastModified, "Tue, 03 Jan 2006 00:00:00 GMT");
  auto items = feeds::GetItemsByFeed(*crawler->db, "news.test/rss", 10);
  ASSERT_TRUE(items);
  // The undated item is stored as well; lacking a date only keeps it out of the posting rate.
  EXPECT_EQ(items->size(), 2u);
}

TEST_F(FeedCheckTest, EveryCheckGoesIntoTheFeedsRingOfItsLastChecks) {
  // A document, then the same version unchanged, then a failure, then nothing new for a while.
  std::atomic<int> served{0};
  // The handler picks its reply by request number: 0 gets the document, 1 gets 304, 2 gets 500,
  // and later ones would get 304 again. The counter is atomic because the handler need not run on
  // the test's thread.
  web->https->on("ring.test", "GET", "/feed", [&](const ServedRequest&, Reply& out) {
    const int n = served++;
    if (n == 0) {
      out.headers = {{"ETag", "\"v1\""}};
      out.body = rss({"a", "b", "c"});
    } else if (n == 2) {
      out.status = 500;
    } else {
      out.status = 304;
    }
  });
  feeds::Feed f = stored("ring.test/feed");
  // The feed is reloaded for each check so that the ETag saved by the first one is sent by the
  // second. Passing f again would send no validator, and a 304 to such a request is treated as an
  // error.
  for (int i = 0; i < 3; ++i) (void)feeds::CheckFeed(*crawler, reload("ring.test/feed"));
  auto first = feeds::GetFeedChecks(*crawler->db, "ring.test/feed");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 3u);
  // Records come back newest first, so the first check of the three sits at index 2.
  const feeds::CheckRecord& failed = (*first)[0];
  const feeds::CheckRecord& unchanged = (*first)[1];
  const feeds::CheckRecord& read = (*first)[2];
  EXPECT_EQ(read.HttpStatus, 200);
  EXPECT_FALSE(read.Conditional);
  EXPECT_EQ(read.ItemsWritten, 3);
  EXPECT_EQ(read.Error, "");
  EXPECT_GE(read.DurationMs, 0);
  EXPECT_EQ(unchanged.HttpStatus, 304);
  EXPECT_TRUE(unchanged.Conditional);
  EXPECT_EQ(unchanged.ItemsWritten, 0);
  EXPECT_EQ(failed.HttpStatus, 500);
  EXPECT_EQ(failed.Error, "500 Internal Server Error");
  // Not strictly less, since two checks may carry the same time if the clock is coarse.
  EXPECT_LE(read.At.instant, unchanged.At.instant);
  EXPECT_LE(unchanged.At.instant, failed.At.instant);

  // Past the ring's size the oldest checks give way; the feed keeps exactly its last ones (saved
  // as the check saves them: the host's gap between checks would only make this slow).
  for (int i = 0; i < feeds::kChecksKept; ++i) {
    // DurationMs serves as a serial number here, and the times lie 1, 2, 3 and more seconds ahead
    // so that these records sort after the three real checks.
    feeds::CheckRecord later = unchanged;
    later.At = common::Time::Now().Add(std::chrono::seconds(i + 1));
    later.DurationMs = i;
    ASSERT_TRUE(feeds::saveCheckedFeed(*crawler->db, reload("ring.test/feed"), false, later));
  }
  auto last = feeds::GetFeedChecks(*crawler->db, "ring.test/feed");
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), size_t(feeds::kChecksKept));
  // Newest first means index 0 holds the highest serial number, kChecksKept - 1, and the last
  // index holds 0. With that range filled exactly, none of the three earlier checks can be left.
  for (int i = 0; i < feeds::kChecksKept; ++i) EXPECT_EQ((*last)[i].DurationMs, feeds::kChecksKept - 1 - i);
  // Counts the table itself, which shows that old records are really deleted and not just cut off
  // by the read.
  EXPECT_EQ(text("SELECT COUNT(*) FROM feed_checks"), std::to_string(feeds::kChecksKept));

  // The checks go with their feed.
  exec("UPDATE feeds SET url = 'moved.test/feed' WHERE url = 'ring.test/feed'");
  // The statement above changed only the feeds table, so it is the database that carries the check
  // records to the new URL, and likewise removes them with the row below.
  EXPECT_EQ(feeds::GetFeedChecks(*crawler->db, "moved.test/feed")->size(), size_t(feeds::kChecksKept));
  exec("DELETE FROM feeds WHERE url = 'moved.test/feed'");
  EXPECT_EQ(text("SELECT COUNT(*) FROM feed_checks"), "0");
}

TEST_F(FeedCheckTest, AnErrorReplyEndsTheSearchAndHoldsTheFeed) {
  // https is refused (a transport error, not recorded), http answers 404: www variants are never tried.
  web->http->onHost("refused-https.test", [](const ServedRequest&, Reply& out) { out.status = 404; });
  feeds::Feed f = stored("refused-https.test/feed");
  auto result = feeds::CheckFeed(*crawler, f);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // The refused https attempt never reaches a server, so the 404 is the only request on record.
  EXPECT_EQ(web->http->requests().size(), 1u);
  feeds::Feed after = reload("refused-https.test/feed");
  EXPECT_EQ(after.Status, "hold");
  EXPECT_EQ(after.LastError, "404 Not Found");
  EXPECT_FALSE(after.LastErrorAt.IsZero());
  // A failed check also counts as one without news.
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

// Both feeds go from 999 to 1000, and only the one whose publishing status is "pass" is put on
// hold. No validator is stored for either, so the 304 counts as an error reply, yet it raises the
// count all the same.
TEST_F(FeedCheckTest, AutoHoldAtAThousandChecksWithoutNewsOnlyForPublishingFeeds) {
  web->https->onHost("quiet.test", [](const ServedRequest&, Reply& out) { out.status = 304; });
  // Both checks run inside the capture, so the exact comparison below also proves that the skipped
  // feed printed nothing.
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
  // Drops the feed handler so that the same path can answer with a web page.
  web->https->reset();
  web->https->on("news.test", "GET", "/rss", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/html"}};
    out.body = "<html><body>Moved elsewhere</body></html>";
  });
  auto result = feeds::CheckFeed(*crawler, reload("news.test/rss"));
  ASSERT_TRUE(result);
  // True although nothing could be parsed: a new body was read, and the parse error is reported
  // through LastError while the status stays "pass".
  EXPECT_TRUE(*result);
  feeds::Feed after = reload("news.test/rss");
  EXPECT_EQ(after.Type, "rss");
  EXPECT_EQ(after.LastError, "parse error: not a feed document");
  EXPECT_EQ(after.Status, "pass");
  EXPECT_EQ(after.Title, "News of Today");
  EXPECT_EQ(feeds::GetItemsByFeed(*crawler->db, "news.test/rss", 10)->size(), 2u);
}

TEST_F(FeedCheckTest, ItemsThatCouldNotBeStoredAreReadAgainFromTheSameDocument) {
  web->https->on("news.test", "GET", "/rss", [](const ServedRequest&, Reply& out) {
    out.headers = {{"ETag", "\"v1\""}};
    out.body = kRSS;
  });
  feeds::Feed f = stored("news.test/rss");
  // The items' writes fail as they would when the node died between the feed and its items.
  exec("CREATE FUNCTION refuse_items() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; END$$");
  // The trigger blocks inserts into items only, so the feed row can still be saved. That separates
  // the two writes and shows what the check leaves behind when just the second fails.
  exec("CREATE TRIGGER refuse_items BEFORE INSERT ON items FOR EACH ROW EXECUTE FUNCTION refuse_items()");
  auto result = feeds::CheckFeed(*crawler, f);
  // Removed before the first assertion that can leave the test, or the trigger would go on
  // refusing items in later tests. The trigger goes first because it depends on the function.
  exec("DROP TRIGGER refuse_items ON items");
  exec("DROP FUNCTION refuse_items()");
  // Items that could not be written do not turn the check into an error; the empty ETag below is
  // what makes the next check fetch the document in full.
  ASSERT_TRUE(result);
  feeds::Feed unsaved = reload("news.test/rss");
  EXPECT_EQ(unsaved.Title, "News of Today");
  EXPECT_EQ(unsaved.ETag, "");  // the document read is not named, so it is not skipped as known
  EXPECT_EQ(feeds::GetItemsByFeed(*crawler->db, "news.test/rss", 10)->size(), 0u);

  result = feeds::CheckFeed(*crawler, unsaved);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(web->https->requests().back().header("If-None-Match"), "");
  EXPECT_EQ(feeds::GetItemsByFeed(*crawler->db, "news.test/rss", 10)->size(), 2u);
  // The ETag is stored only now that the items are in, so from here on a 304 is welcome again.
  EXPECT_EQ(reload("news.test/rss").ETag, "\"v1\"");
}

// The feed in memory says "hold" throughout. If the check wrote that copy back whole, it would
// undo the update made while the request was running. The count of 1 shows that the check's own
// fields are still saved.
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
  // Goes by pointer so that the due time is set on the feeds themselves before they are saved, 10
  // seconds in the past.
  for (feeds::Feed* f : {&a, &b}) {
    f->NextCrawlAt = common::Time::Now().Add(-std::chrono::seconds(10));
    ASSERT_TRUE(feeds::saveFeed(*crawler->db, *f));
  }
  auto first = feeds::ClaimFeedsDueForCheck(*crawler->db, 100, std::chrono::seconds(300));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].URL, "b.test/feed");  // most checks without news first
  // Comes right after the first claim, well within the 300 seconds passed to it, so both feeds are
  // still taken.
  auto second = feeds::ClaimFeedsDueForCheck(*crawler->db, 100, std::chrono::seconds(300));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
}

TEST_F(FeedCheckTest, ProcessFeedStoresAPageThatIsAFeed) {
  // The address comes with scheme and www, and the row is found under "news.test/rss": the URL is
  // normalized before it is stored.
  feeds::processFeed(*crawler, "https://www.news.test/rss", "news.test", kRSS, {{"ETag", "\"e\""}});
  feeds::Feed f = reload("news.test/rss");
  EXPECT_EQ(f.Type, "rss");
  EXPECT_EQ(f.PublishStatus, "hold");  // English and of a known type: waits for approval
  EXPECT_EQ(f.ETag, "\"e\"");
  EXPECT_EQ(f.SourceHost, "news.test");
  EXPECT_EQ(f.TLD, "test");
  // A newly found feed starts with one schedule step, even though its only dated item is old; the
  // posting rate plays no part in this first time.
  EXPECT_NEAR(secondsFromNow(f.NextCrawlAt), 100, 5);
  EXPECT_EQ(feeds::GetItemsByFeed(*crawler->db, "news.test/rss", 10)->size(), 2u);
}

TEST_F(FeedCheckTest, AddFeedStoresALinkOnceDueAtOnce) {
  EXPECT_EQ(feeds::addFeed(*crawler, "https://www.blog.test/feed", "atom", "blog.test", "https://blog.test/about"),
            true);
  feeds::Feed f = reload("blog.test/feed");
  EXPECT_EQ(f.Type, "atom");
  // The page that linked to the feed is normalized in the same way as the feed's own URL.
  EXPECT_EQ(f.SourceURL, "blog.test/about");
  EXPECT_EQ(f.PublishStatus, "skip");  // no language known yet
  EXPECT_LE(secondsFromNow(f.NextCrawlAt), 1);
  // The same feed again, spelled with and without scheme and www: nothing changes.
  EXPECT_EQ(feeds::addFeed(*crawler, "http://blog.test/feed", "rss", "other.test", "https://other.test/"), false);
  // Type and source host are still those of the first call, so a repeated link does not overwrite
  // what is known.
  EXPECT_EQ(reload("blog.test/feed").Type, "atom");
  EXPECT_EQ(reload("blog.test/feed").SourceHost, "blog.test");
}

TEST_F(FeedCheckTest, AFailingFeedIsRetriedWithDoublingGapsUntilItIsDead) {
  // Nothing ever answers; the test moves the failures back in time by each gap instead of waiting.
  feeds::Feed f = stored("dead.test/feed");
  std::vector<double> gaps;
  double failingFor = 0;
  // The bound only stops a runaway loop. The first seven gaps add up to 114,300 seconds, and after
  // that it is a day per check, so 30 days are passed after 36 gaps, about the 37th check.
  for (int check = 0; check < 100; ++check) {
    ASSERT_FALSE(feeds::CheckFeed(*crawler, f));
    f = reload("dead.test/feed");
    EXPECT_EQ(f.PublishStatus, "pass");  // the publishing decision is not the check's business
    if (f.Status == "dead") break;
    ASSERT_EQ(f.Status, "hold");
    double gap = secondsFromNow(f.NextCrawlAt);
    gaps.push_back(gap);
    failingFor += gap;
    // Shifts the start of the failures back by the gap just granted, as if that time had passed.
    // The change is made in memory only; the next check gets this copy, and its save carries the
    // shifted time into the row that is reloaded.
    f.FailingSince = f.FailingSince.Add(-std::chrono::microseconds(int64_t(gap * 1e6)));
  }
  ASSERT_EQ(f.Status, "dead");
  // Death can only be noticed at a check, and checks are up to a day apart, so the total may miss
  // 30 days by one such gap.
  EXPECT_GE(failingFor, 30 * 86400 - 86400);
  EXPECT_LT(failingFor, 30 * 86400 + 86400);
  ASSERT_GE(gaps.size(), 8u);
  // Starts at 15 minutes and doubles: 900, 1800 and so on to 57,600. The next doubling would be
  // 115,200, which is cut to a day and stays there.
  const double want[] = {900, 1800, 3600, 7200, 14400, 28800, 57600, 86400, 86400};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_NEAR(gaps[i], want[i], 5) << "failure " << i + 1;
  // The failure that made the feed dead ended the loop before its gap was recorded, hence one more
  // failure than gaps.
  EXPECT_EQ(f.Failures, int(gaps.size()) + 1);

  // Dead feeds are not claimed; failure-held ones are, skipped ones are not.
  stored("held.test/feed");
  exec("UPDATE feeds SET status = 'hold', failing_since = NOW() WHERE url = 'held.test/feed'");
  stored("skipped.test/feed");
  exec("UPDATE feeds SET status = 'skip' WHERE url = 'skipped.test/feed'");
  stored("fine.test/feed");
  // claimAllDue() made the dead and the skipped feed due as well, so it is their status that keeps
  // them out.
  EXPECT_EQ(claimAllDue(), (std::vector<std::string>{"fine.test/feed", "held.test/feed"}));
}

TEST_F(FeedCheckTest, ARateLimitedFeedComesBackAtTheTimeItWasGivenAndEndsPassWithItsItems) {
  std::atomic<int> calls{0};
  web->https->on("busy.test", "GET", "/feed", [&](const ServedRequest&, Reply& out) {
    // The first request is turned away with a wait of 120 seconds; from the second on the feed is
    // served.
    if (calls++ == 0) {
      out.status = 503;
      out.headers = {{"Retry-After", "120"}};
      return;
    }
    out.body = rss({"one", "two"});
  });
  feeds::Feed f = stored("busy.test/feed");
  ASSERT_TRUE(feeds::CheckFeed(*crawler, f));
  f = reload("busy.test/feed");
  EXPECT_EQ(f.Status, "pass");  // not a failure
  EXPECT_EQ(f.Failures, 0);
  EXPECT_EQ(f.LastError, "503 Service Unavailable");
  EXPECT_NEAR(secondsFromNow(f.NextCrawlAt), 120, 5);
  // Stands in for waiting out the 120 seconds, and shows that the feed can be claimed once it is
  // due.
  EXPECT_EQ(claimAllDue(), std::vector<std::string>{"busy.test/feed"});
  auto result = feeds::CheckFeed(*crawler, reload("busy.test/feed"));
  ASSERT_TRUE(result && *result);
  f = reload("busy.test/feed");
  EXPECT_EQ(f.Status, "pass");
  EXPECT_EQ(f.LastError, "");
  EXPECT_EQ(feeds::GetItemsByFeed(*crawler->db, "busy.test/feed", 10)->size(), 2u);
}

TEST_F(FeedCheckTest, RetryAfterSetsTheNextCheckWithinADay) {
  // An empty retryAfter means that the header is not sent. The wait asked for is held between 100
  // and 86,400 seconds: "0" and a date in 1970 give 100, "9999999" and a date in 2100 give a day.
  // Without the header a 429 waits an hour, and a 500 takes the first failure gap of 900.
  const struct {
    int status;
    std::string retryAfter;
    double want;  // seconds from now
    std::string checkStatus;
  } cases[] = {
      {429, "", 3600, "pass"},
      {429, "600", 600, "pass"},
      {503, "9999999", 86400, "pass"},
      {503, "Fri, 01 Jan 2100 00:00:00 GMT", 86400, "pass"},
      {503, "Thu, 01 Jan 1970 00:00:00 GMT", 100, "pass"},  // never sooner than one schedule step
      {429, "0", 100, "pass"},
      {500, "300", 300, "hold"},  // a failure, retried when the site asked
      {500, "", 900, "hold"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's handler. The row is stored afresh below, so a failure in one case
    // does not lengthen the gap of the next: the last 500 still gets 900 and not 1800.
    web->https->reset();
    web->https->onHost("limit.test", [&](const ServedRequest&, Reply& out) {
      out.status = c.status;
      if (!c.retryAfter.empty()) out.headers = {{"Retry-After", c.retryAfter}};
    });
    (void)feeds::CheckFeed(*crawler, stored("limit.test/feed"));
    feeds::Feed f = reload("limit.test/feed");
    EXPECT_NEAR(secondsFromNow(f.NextCrawlAt), c.want, 5) << c.status << " " << c.retryAfter;
    EXPECT_EQ(f.Status, c.checkStatus) << c.status << " " << c.retryAfter;
  }
}

TEST_F(FeedCheckTest, AReplyEndsTheRunOfFailuresAlsoOfADeadFeedCheckedByHand) {
  web->https->onHost("back.test", [](const ServedRequest&, Reply& out) { out.body = rss({"a"}); });
  // The check is called directly because the claim would not hand out a dead feed. The failures
  // began 40 days ago, beyond the 30 after which a feed is given up, and one good reply still
  // clears them.
  for (const char* status : {"hold", "dead"}) {
    feeds::Feed f = stored("back.test/feed");
    f.Status = status;
    f.Failures = 5;
    f.FailingSince = common::Time::Now().Add(-std::chrono::hours(24 * 40));
    ASSERT_TRUE(feeds::saveFeed(*crawler->db, f));
    ASSERT_TRUE(feeds::CheckFeed(*crawler, reload("back.test/feed")));
    f = reload("back.test/feed");
    EXPECT_EQ(f.Status, "pass") << status;
    EXPECT_EQ(f.Failures, 0);
    EXPECT_TRUE(f.FailingSince.IsZero());
    // One schedule step, the interval for a count of 0. The second round serves the same body, but
    // to a feed saved afresh, so it counts as news again.
    EXPECT_NEAR(secondsFromNow(f.NextCrawlAt), 100, 5);
  }
}

// The server names a new version each time, so validators cannot show that nothing changed; the
// check has to notice it from the body and then back off as it would after a 304.
TEST_F(FeedCheckTest, AnUnchangedBodyUnderANewETagIsNoNewsAndItsItemsAreNotRewritten) {
  std::atomic<int> version{0};
  web->https->onHost("etag.test", [&](const ServedRequest&, Reply& out) {
    out.headers = {{"ETag", "\"v" + std::to_string(version++) + "\""}};
    out.body = rss({"a", "b"});
  });
  ASSERT_TRUE(*feeds::CheckFeed(*crawler, stored("etag.test/feed")));
  // xmin is PostgreSQL's record of the transaction that wrote a row version. Any update of an
  // item, even to equal values, would change it, so equal lists before and after prove that no row
  // was rewritten.
  std::string rowVersions = text("SELECT string_agg(xmin::text, ',' ORDER BY guid) FROM items");
  for (int check = 1; check <= 3; ++check) {
    auto result = feeds::CheckFeed(*crawler, reload("etag.test/feed"));
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    feeds::Feed f = reload("etag.test/feed");
    EXPECT_EQ(f.NoUpdate, check);
    // The three checks give 200, 300 and 400 seconds.
    EXPECT_NEAR(secondsFromNow(f.NextCrawlAt), 100 * (check + 1), 5);
    EXPECT_EQ(f.ETag, "\"v" + std::to_string(check) + "\"");  // the latest validator is sent next
  }
  EXPECT_EQ(text("SELECT string_agg(xmin::text, ',' ORDER BY guid) FROM items"), rowVersions);
}

TEST_F(FeedCheckTest, NotModifiedBackOffIsCappedAndAnUnaskedNotModifiedIsAnError) {
  web->https->onHost("quiet.test", [](const ServedRequest&, Reply& out) { out.status = 304; });
  feeds::Feed f = stored("quiet.test/feed");
  f.ETag = "\"e\"";
  // Uncapped, the next count of 5001 would give 100 * 5002 = 500,200 seconds, nearly six days; the
  // default limit cuts that to a day.
  f.NoUpdate = 5000;
  ASSERT_TRUE(feeds::saveFeed(*crawler->db, f));
  ASSERT_TRUE(feeds::CheckFeed(*crawler, f));
  EXPECT_NEAR(secondsFromNow(reload("quiet.test/feed").NextCrawlAt), 86400, 5);
  // The cap is a setting of the crawler and is read at each check, so the lower value applies to
  // the very next one.
  crawler->FeedNotModifiedMax = std::chrono::seconds(3600);
  ASSERT_TRUE(feeds::CheckFeed(*crawler, reload("quiet.test/feed")));
  EXPECT_NEAR(secondsFromNow(reload("quiet.test/feed").NextCrawlAt), 3600, 5);

  // No validator was sent, so "not modified" cannot be true.
  ASSERT_TRUE(feeds::CheckFeed(*crawler, stored("quiet.test/other")));
  feeds::Feed other = reload("quiet.test/other");
  EXPECT_EQ(other.Status, "hold");
  EXPECT_EQ(other.LastError, "304 Not Modified");
}

// Two permanent redirects in a row, 301 and then 308, lead to the final address, and the feed
// takes that one with scheme and www removed: "new.test/rss.xml". The 302 leads to the same
// document, but its feed keeps its own URL.
TEST_F(FeedCheckTest, APermanentRedirectMovesTheFeedAndATemporaryOneDoesNot) {
  web->https->on("old.test", "GET", "/feed", [](const ServedRequest&, Reply& out) {
    out.status = 301;
    out.headers = {{"Location", "https://mid.test/feed"}};
  });
  web->https->on("mid.test", "GET", "/feed", [](const ServedRequest&, Reply& out) {
    out.status = 308;
    out.headers = {{"Location", "https://www.new.test/rss.xml"}};
  });
  web->https->on("www.new.test", "GET", "/rss.xml", [](const ServedRequest&, Reply& out) { out.body = rss({"a", "b"}); });
  web->https->on("temp.test", "GET", "/feed", [](const ServedRequest&, Reply& out) {
    out.status = 302;
    out.headers = {{"Location", "https://www.new.test/rss.xml"}};
  });

  stored("old.test/feed");
  exec("UPDATE feeds SET publish_account = 'old.example' WHERE url = 'old.test/feed'");
  // Item "a" also appears in the document at the new address, while "old" does not. After the move
  // "a" must not be doubled and "old" must not be lost, which makes three rows together with the
  // new "b".
  ASSERT_TRUE(feeds::saveItems(*crawler->db, {{.FeedURL = "old.test/feed", .GUID = "a", .DiscoveredAt = common::Time::Now()},
                                          {.FeedURL = "old.test/feed", .GUID = "old", .DiscoveredAt = common::Time::Now()}}));
  // A short link points to its item by id and to its feed by URL, so the move has to rewrite the
  // URL while the id stays valid.
  exec("INSERT INTO short_urls (code, original_url, item_id, feed_url) "
       "SELECT 'c1', 'https://x', id, feed_url FROM items WHERE guid = 'old'");
  // Reloaded because the account was set by SQL after the feed was stored.
  ASSERT_TRUE(*feeds::CheckFeed(*crawler, reload("old.test/feed")));
  EXPECT_FALSE(*feeds::getFeed(*crawler->db, "old.test/feed"));
  feeds::Feed moved = reload("new.test/rss.xml");
  EXPECT_EQ(moved.PublishStatus, "pass");
  EXPECT_EQ(moved.PublishAccount, "old.example");
  EXPECT_EQ(text("SELECT string_agg(guid, ',' ORDER BY guid) FROM items WHERE feed_url = 'new.test/rss.xml'"), "a,b,old");
  EXPECT_EQ(text("SELECT COUNT(*) FROM items"), "3");
  EXPECT_EQ(text("SELECT s.feed_url || ' ' || i.guid FROM short_urls s JOIN items i ON i.id = s.item_id"),
            "new.test/rss.xml old");

  stored("temp.test/feed");
  ASSERT_TRUE(*feeds::CheckFeed(*crawler, reload("temp.test/feed")));
  EXPECT_EQ(reload("temp.test/feed").Title, "T");
  EXPECT_EQ(text("SELECT COUNT(*) FROM items WHERE feed_url = 'temp.test/feed'"), "2");
}

// Both feeds exist and both have the item "shared", so renaming the first is not possible: its
// items move over where the target lacks them, and where both have one, the two rows become one.
TEST_F(FeedCheckTest, APermanentRedirectToAStoredFeedMergesIntoIt) {
  web->https->on("a.test", "GET", "/feed", [](const ServedRequest&, Reply& out) {
    out.status = 301;
    out.headers = {{"Location", "https://b.test/feed"}};
  });
  web->https->on("b.test", "GET", "/feed", [](const ServedRequest&, Reply& out) { out.body = rss({"shared", "new"}); });
  stored("a.test/feed");
  stored("b.test/feed", 0, "hold");
  common::Time now = common::Time::Now();
  ASSERT_TRUE(feeds::saveItems(*crawler->db, {{.FeedURL = "a.test/feed", .GUID = "shared", .DiscoveredAt = now},
                                          {.FeedURL = "a.test/feed", .GUID = "only-a", .DiscoveredAt = now},
                                          {.FeedURL = "b.test/feed", .GUID = "shared", .DiscoveredAt = now}}));
  // Only the copy under a.test is marked as published. The mark has to pass to the copy that
  // stays, or the item would look unpublished there.
  exec("UPDATE items SET published_at = NOW(), published_uri = 'at://post' WHERE feed_url = 'a.test/feed' AND guid = 'shared'");
  exec("INSERT INTO short_urls (code, original_url, item_id, feed_url) "
       "SELECT 'c1', 'https://x', id, feed_url FROM items WHERE feed_url = 'a.test/feed' AND guid = 'shared'");
  // The row of the target feed is the one that survives. The short link above points to the other
  // row, so it must end up with this id.
  std::string keptID = text("SELECT id FROM items WHERE feed_url = 'b.test/feed' AND guid = 'shared'");

  ASSERT_TRUE(*feeds::CheckFeed(*crawler, reload("a.test/feed")));
  EXPECT_FALSE(*feeds::getFeed(*crawler->db, "a.test/feed"));
  EXPECT_EQ(reload("b.test/feed").PublishStatus, "pass");  // the approval follows the feed
  EXPECT_EQ(text("SELECT string_agg(guid, ',' ORDER BY guid) FROM items"), "new,only-a,shared");
  EXPECT_EQ(text("SELECT published_uri FROM items WHERE guid = 'shared'"), "at://post");  // not posted twice
  EXPECT_EQ(text("SELECT item_id::text || ' ' || feed_url FROM short_urls"), keptID + " b.test/feed");
}

// A permanent redirect to an internal address moves nothing: the check fails with the reason.
// (Port 8080: the local web's connect-to rules would lead ports 80 and 443 of any host to it.)
TEST_F(FeedCheckTest, APermanentRedirectToAnInternalAddressIsRefusedAndStoredAsTheError) {
  // Two servers and two host names give the four variants of the address. All of them redirect to
  // the same place, so whichever is tried last leaves the same error.
  for (support::HttpServer* server : {web->http.get(), web->https.get()}) {
    for (const char* host : {"hostile.test", "www.hostile.test"}) {
      server->on(host, "GET", "/feed.xml", [](const ServedRequest&, Reply& out) {
        out.status = 301;
        out.headers = {{"Location", "http://169.254.169.254:8080/moved-feed.xml"}};
      });
    }
  }
  stored("hostile.test/feed.xml");
  auto result = feeds::CheckFeed(*crawler, reload("hostile.test/feed.xml"));
  ASSERT_FALSE(result);
  feeds::Feed after = reload("hostile.test/feed.xml");
  EXPECT_EQ(after.LastError,
            "Get \"http://169.254.169.254:8080/moved-feed.xml\": destination not allowed: 169.254.169.254 is a link-local "
            "address");
  EXPECT_EQ(after.Status, "hold");
  // No feed may have been stored under the target's address either.
  EXPECT_FALSE(*feeds::getFeed(*crawler->db, "169.254.169.254:8080/moved-feed.xml"));
  // A refused redirect is handled like a connection that failed: the search goes on to the next
  // variant, while a 404 would have ended it at once.
  EXPECT_EQ(web->https->requests().size() + web->http->requests().size(), 4u);  // each address variant once
}

TEST_F(FeedCheckTest, AHugeFeedIsStoredInBoundedWritesWhileOtherQueriesGoOn) {
  // 200,000 dated items: the newest MAX_ITEMS_PER_FEED are kept, written in batches.
  constexpr int kItems = 200000;
  std::string body = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Huge</title>)";
  for (int i = 0; i < kItems; ++i) {
    // The dates rise by one second per item, so the newest items are the last ones in the document
    // and keeping the first thousand read would be wrong.
    body += "<item><title>Item " + std::to_string(i) + "</title><guid>g" + std::to_string(i) +
            "</guid><pubDate>" + common::FormatWallClock(common::Time::FromUnix(1700000000 + i).InUtc(), "%Y-%m-%dT%H:%M:%SZ") +
            "</pubDate></item>";
  }
  body += "</channel></rss>";
  web->https->onHost("huge.test", [&](const ServedRequest&, Reply& out) { out.body = body; });
  stored("huge.test/feed");

  // Set by the checking thread as its last step, and polled below to know when to stop querying.
  std::atomic<bool> done{false};
  std::thread check([&] {
    auto result = feeds::CheckFeed(*crawler, reload("huge.test/feed"));
    EXPECT_TRUE(result && *result);
    done = true;
  });
  // The statistics' kind of query keeps answering at once while the feed is stored.
  double slowest = 0;
  int queries = 0;
  while (!done) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(db->Exec("SELECT status, COUNT(*) FROM feeds GROUP BY status"));
    ASSERT_TRUE(db->Exec("SELECT COUNT(*) FROM items"));
    // One measurement covers both queries, so the limit of one second below is for the pair.
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ++queries;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The thread uses the crawler and, through the handler, the body of this function, so it has to
  // end before the results are read and those go away.
  check.join();
  EXPECT_GT(queries, 0);
  EXPECT_LT(slowest, 1.0);
  feeds::Feed f = reload("huge.test/feed");
  // ItemCount is the number of items in the document, not the number kept, which is 1000.
  EXPECT_EQ(f.ItemCount, kItems);
  EXPECT_EQ(text("SELECT COUNT(*) FROM items"), "1000");
  // MIN and MAX compare text, which matches the numeric order here because the guids expected to
  // remain all have six digits.
  EXPECT_EQ(text("SELECT MIN(guid) || ' ' || MAX(guid) FROM items"), "g199000 g199999");
}

// The claim takes the due feeds with most checks without news first (a feed without a count
// before all), the longest due first among equal counts; feeds not yet due are left, however
// many checks they had; held feeds fill the room left.
TEST_F(FeedCheckTest, TheClaimTakesTheFeedsWithMostChecksWithoutNewsFirst) {
  exec("INSERT INTO feeds (url, discovered_at, status, next_crawl_at, no_update) VALUES "
       "('a.test/feed', NOW(), 'pass', NOW() - INTERVAL '1 minute', 2), "
       "('b.test/feed', NOW(), 'pass', NOW() - INTERVAL '5 minutes', 2), "
       "('c.test/feed', NOW(), 'pass', NOW() - INTERVAL '1 minute', 9), "
       "('d.test/feed', NOW(), 'pass', NOW() + INTERVAL '1 hour', 40), "
       "('e.test/feed', NOW(), 'pass', NOW() - INTERVAL '1 minute', 0), "
       "('f.test/feed', NOW(), 'pass', NOW() - INTERVAL '1 minute', NULL), "
       "('g.test/feed', NOW(), 'pass', NOW() - INTERVAL '9 minutes', 2), "
       "('h.test/feed', NOW(), 'hold', NOW() - INTERVAL '1 minute', 50)");
  // Returns the first letters of the claimed URLs in alphabetical order, so the expectations show
  // which feeds were taken in a call. Priority shows through the limit: what does not fit is left
  // for the next call.
  auto claim = [&](int limit) {
    auto claimed = feeds::ClaimFeedsDueForCheck(*crawler->db, limit, std::chrono::seconds(300));
    EXPECT_TRUE(claimed) << claimed.error().message;
    std::string urls;
    for (const auto& f : claimed.value_or(std::vector<feeds::Feed>{})) urls += f.URL.substr(0, 1);
    std::sort(urls.begin(), urls.end());
    return urls;
  };
  // First f, which has no count, then c with 9, then two of the three feeds with a count of 2: g,
  // due for 9 minutes, and b, due for 5. That leaves a, due for just one.
  EXPECT_EQ(claim(4), "bcfg");
  // The two passing feeds still due fill the limit, so h has to wait in spite of its count of 50.
  EXPECT_EQ(claim(2), "ae");
  EXPECT_EQ(claim(5), "h");
  // What is left is d, due in an hour; the others are still taken by the claims above.
  EXPECT_EQ(claim(5), "");
}

TEST_F(FeedCheckTest, TheClaimReadsItsTwoIndexesNotTheTable) {
  // 200,000 feeds: most pass and due later, some held by failures, a few of each due now.
  exec("INSERT INTO feeds (url, discovered_at, status, next_crawl_at, no_update, fail_count) "
       "SELECT 'f' || i || '.test/feed', NOW(), CASE WHEN i % 20 = 0 THEN 'hold' WHEN i % 50 = 1 THEN 'skip' ELSE 'pass' END, "
       "NOW() + (CASE WHEN i % 1000 = 0 THEN -1 ELSE 1 END) * (i % 997) * INTERVAL '1 minute', i % 37, "
       "CASE WHEN i % 20 = 0 THEN 3 ELSE 0 END FROM generate_series(1, 200000) AS i");
  // Another node leases many sites, a tenth of these feeds' among them.
  exec("INSERT INTO check_hosts SELECT 'f' || i || '.test', 'other', NOW() + INTERVAL '1 hour' "
       "FROM generate_series(10, 200000, 10) AS i");
  // As the server keeps them: statistics of every table the claim reads.
  exec("ANALYZE feeds");
  // Without fresh statistics the planner would estimate the freshly filled tables by guesswork,
  // and the plan would say little about the one used in practice.
  exec("ANALYZE feed_schedule");
  exec("ANALYZE check_hosts");
  // EXPLAIN plans the statement without running it, so nothing is claimed. The parameters are the
  // limit and seconds used by the other claims, and a node name different from the one holding the
  // leases.
  auto plan = db->Query("EXPLAIN " + feeds::kClaimFeedsSQL, 100, 300, "node");
  ASSERT_TRUE(plan) << plan.error().message;
  std::string text;
  for (const storage::Row row : *plan) {
    std::string line;
    ASSERT_TRUE(row.Scan(&line));
    text += line + "\n";
  }
  // The leases are few (sites in flight), so hashing them all is a fair plan; the feeds are not.
  EXPECT_EQ(text.find("Seq Scan on feeds"), std::string::npos) << text;
  EXPECT_EQ(text.find("Seq Scan on feed_schedule"), std::string::npos) << text;
  // Passing feeds and those held by failures are found through separate indexes, so the plan has
  // to name both.
  EXPECT_NE(text.find("idx_feeds_due_pass"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_feeds_due_retry"), std::string::npos) << text;
}

}  // namespace
