/*
 * Checks, against a real database, how a domain row moves between crawl states. A test inserts
 * rows with a chosen crawled_at, runs the claim or one of the two mark functions, and reads the
 * rows back. The crawled_at column holds state and schedule together: two sentinel values mean
 * unchecked and live, a real time with an error is a retry due at that time, and a real time
 * without one is a finished crawl. Real times are stored as local wall clock, so the process zone
 * is set before the tests run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "node/crawler.h"
#include "domains/domain_store.h"
#include "support/database.h"

namespace domains {
namespace {

using namespace std::chrono_literals;
using storage::WallClock;

// A zone far from UTC, so a real time written as UTC instead of local wall clock shows.
const bool kLocalZone = [] {
  // POSIX gives the offset as what is added to local time to reach UTC, so this zone lies five and
  // a half hours ahead: 12:00 UTC reads 17:30. Mixing up the two would shift a time by far more
  // than the one hour the retry tests measure.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  return true;
}();

// The wall clock of a moment as the zone-less column holds it, read back as UTC.
common::Time wallClock(const common::Time& t) { return *common::ParsePgWallClock(common::ToPgWallClock(t)); }

// The optional fields tell NULL apart from zero or empty text, which the tests need because a
// success must clear last_error to NULL.
struct Row {
  std::string status;
  common::Time crawledAt;
  std::optional<int> feedsFound;
  std::optional<std::string> lastError;
  int missCount = 0;
};

class CrawlState : public support::DatabaseTest {
 protected:
  void SetUp() override { TruncateAll(); }

  // The TLD is fixed to com, so a host alone identifies a row in these tests. A failed ASSERT here
  // leaves just this helper, and the calling test goes on.
  void add(const std::string& host, const std::string& status, const WallClock& crawledAt,
           const std::optional<std::string>& lastError = std::nullopt, int missCount = 0, int feedsFound = 0) {
    auto r = db->Exec(
        "INSERT INTO domains (host, tld, status, crawled_at, last_error, miss_count, feeds_found) "
        "VALUES ($1, 'com', $2, $3, $4, $5, $6)",
        host, status, crawledAt, lastError, missCount, feedsFound);
    ASSERT_TRUE(r) << r.error().message;
  }

  Row row(const std::string& host) {
    Row out;
    auto r = db->QueryRow(
                   "SELECT status, crawled_at, feeds_found, last_error, miss_count FROM domains "
                   "WHERE host = $1 AND tld = 'com'",
                   host)
                 .Scan(&out.status, &out.crawledAt, &out.feedsFound, &out.lastError, &out.missCount);
    // ASSERT cannot be used in a function that returns a value, so a failed read is recorded and
    // the defaults are returned.
    EXPECT_TRUE(r) << r.error().message;
    return out;
  }

  std::vector<std::string> picked(int limit) {
    // With a duration of zero, repeated claims hand out the same rows again. The tests rely on
    // this when they claim several times with different limits.
    auto got = ClaimDomainsToCrawl(*c.db, limit, std::chrono::seconds(0));
    EXPECT_TRUE(got) << got.error().message;
    std::vector<std::string> hosts;
    for (const Domain& d : got.value_or(std::vector<Domain>{})) hosts.push_back(d.Host);
    return hosts;
  }

  core::Crawler c{db};
};

// Rows go in out of their expected order, so the result cannot come from insertion order. Two rows
// must stay out because of their time: retry-not-due lies an hour ahead, and crawled has a past
// time but no error.
TEST_F(CrawlState, PicksUncheckedThenLiveThenDueRetriesOldestFirst) {
  common::Time now = common::Time::Now();
  add("retry-recent", "pass", WallClock{now.Add(-1h)}, "timeout");
  add("live", "pass", WallClock{core::CrawlStateLive});
  add("retry-not-due", "pass", WallClock{now.Add(1h)}, "timeout");
  add("retry-oldest", "pass", WallClock{now.Add(-5h)}, "refused", 4, 2);
  add("crawled", "pass", WallClock{now.Add(-24h)});
  add("unchecked", "pass", WallClock{core::CrawlStateUnchecked});
  // These rows have the same default time as an unchecked domain, so their status alone keeps them
  // out of the claim.
  for (const char* status : {"hold", "skip", "dead", "drop"}) add(std::string("new-") + status, status, WallClock{});

  EXPECT_EQ(picked(100), (std::vector<std::string>{"unchecked", "live", "retry-oldest", "retry-recent"}));
  EXPECT_EQ(picked(2), (std::vector<std::string>{"unchecked", "live"}));

  auto got = ClaimDomainsToCrawl(*c.db, 100, std::chrono::seconds(0));
  ASSERT_TRUE(got && got->size() == 4);
  // Index 2 is retry-oldest, the first row after unchecked and live. It was added with 2 feeds
  // found and the error "refused", so the checks below show that the claim fills these fields from
  // the row.
  const Domain& retry = (*got)[2];
  EXPECT_EQ(retry.Status, "pass");
  EXPECT_EQ(retry.TLD, "com");
  EXPECT_EQ(retry.FeedsFound, 2);
  EXPECT_EQ(retry.LastError, "refused");
  // The column has no zone, so the expected moment goes through the same wall clock text before
  // the two are compared.
  EXPECT_EQ(retry.CrawledAt, wallClock(now.Add(-5h)));
  EXPECT_EQ((*got)[1].CrawledAt, core::CrawlStateLive);
  EXPECT_EQ((*got)[0].CrawledAt, core::CrawlStateUnchecked);
  EXPECT_EQ((*got)[0].LastError, "");
}

// However many new domains wait (the import keeps a lead of them), due crawls and retries
// get half of each claim, and new domains whatever those leave.
TEST_F(CrawlState, NewDomainsLeaveHalfOfEachClaimToDueCrawlsAndRetries) {
  for (int i = 0; i < 6; ++i) add("new" + std::to_string(i), "pass", WallClock{core::CrawlStateUnchecked});
  add("live-a", "pass", WallClock{core::CrawlStateLive});
  add("live-b", "pass", WallClock{core::CrawlStateLive});
  add("retry", "pass", WallClock{common::Time::Now().Add(-1h)}, "timeout");
  // The first three letters name the kind: new, liv or ret.
  auto kinds = [](const std::vector<std::string>& hosts) {
    std::string out;
    for (const std::string& host : hosts) out += host.substr(0, 3) + " ";
    return out;
  };
  // The share of due rows is rounded up: 2 of 3 slots, 3 of 5, and the single slot of a claim of
  // one. With 20 slots the three due rows cannot fill their half, so all six new domains fit as
  // well. New domains still come first in the result.
  EXPECT_EQ(kinds(picked(3)), "new liv liv ");
  EXPECT_EQ(kinds(picked(5)), "new new liv liv ret ");
  EXPECT_EQ(kinds(picked(20)), "new new new new new new liv liv ret ");
  EXPECT_EQ(kinds(picked(1)), "liv ");
}

TEST_F(CrawlState, FailureSetsTheRetryOneHourAheadInLocalWallClock) {
  add("example", "pass", WallClock{});
  common::Time before = common::Time::Now();
  ASSERT_TRUE(markDomainLive(*c.db, "example", "com", "dial tcp: connection refused"));
  common::Time after = common::Time::Now();

  Row r = row("example");
  // The call reads the clock somewhere between before and after, so the stored retry time must lie
  // between those two moments plus one hour.
  EXPECT_GE(r.crawledAt, wallClock(before.Add(1h)));
  EXPECT_LE(r.crawledAt, wallClock(after.Add(1h)));
  EXPECT_EQ(r.lastError, "dial tcp: connection refused");
  EXPECT_EQ(r.missCount, 1);
  EXPECT_EQ(r.status, "pass");
  EXPECT_TRUE(picked(100).empty()) << "the retry is not due yet";
}

TEST_F(CrawlState, SuccessesMoveTheDomainOnAndResetTheMissCount) {
  // Starts with an old error and 57 misses, so that the success has something to clear.
  add("example", "pass", WallClock{}, "old error", 57);
  ASSERT_TRUE(markDomainLive(*c.db, "example", "com", ""));
  Row live = row("example");
  EXPECT_EQ(live.crawledAt, core::CrawlStateLive);
  EXPECT_EQ(live.lastError, std::nullopt);
  EXPECT_EQ(live.missCount, 0);

  // One failure leaves a count of 1 and an error, which the successful crawl below must clear
  // again.
  ASSERT_TRUE(markDomainCrawled(*c.db, "example", "com", 1, "timeout"));
  EXPECT_EQ(row("example").missCount, 1);

  common::Time before = common::Time::Now();
  ASSERT_TRUE(markDomainCrawled(*c.db, "example", "com", 7, ""));
  common::Time after = common::Time::Now();
  Row done = row("example");
  // A finished crawl stores the current time and no error. That pair keeps the row out of later
  // claims, although the time is already past.
  EXPECT_GE(done.crawledAt, wallClock(before));
  EXPECT_LE(done.crawledAt, wallClock(after));
  EXPECT_EQ(done.feedsFound, 7);
  EXPECT_EQ(done.lastError, std::nullopt);
  EXPECT_EQ(done.missCount, 0);
  EXPECT_EQ(done.status, "pass");
  EXPECT_TRUE(picked(100).empty()) << "a crawled domain is never picked again";
}

TEST_F(CrawlState, TheHundredthFailureInARowPutsTheDomainOnHold) {
  // Starting at 98, the first failure gives 99 and leaves the status at pass, and the second gives
  // 100 and sets hold. Both mark functions are taken over this limit.
  add("liveness", "pass", WallClock{}, "e", 98);
  add("crawl", "pass", WallClock{core::CrawlStateLive}, "e", 98);
  add("reset", "pass", WallClock{}, "e", 99);

  ASSERT_TRUE(markDomainLive(*c.db, "liveness", "com", "refused"));
  EXPECT_EQ(row("liveness").missCount, 99);
  EXPECT_EQ(row("liveness").status, "pass");
  ASSERT_TRUE(markDomainLive(*c.db, "liveness", "com", "refused"));
  EXPECT_EQ(row("liveness").missCount, 100);
  EXPECT_EQ(row("liveness").status, "hold");

  ASSERT_TRUE(markDomainCrawled(*c.db, "crawl", "com", 0, "timeout"));
  EXPECT_EQ(row("crawl").status, "pass");
  ASSERT_TRUE(markDomainCrawled(*c.db, "crawl", "com", 3, "timeout"));
  Row held = row("crawl");
  EXPECT_EQ(held.missCount, 100);
  EXPECT_EQ(held.status, "hold");
  // The number of feeds found is stored even when the crawl ends with an error.
  EXPECT_EQ(held.feedsFound, 3);

  // From 99, one more failure would reach the limit. The success in between sets the count to 0,
  // so the next failure gives 1: just failures in a row add up.
  ASSERT_TRUE(markDomainLive(*c.db, "reset", "com", ""));
  ASSERT_TRUE(markDomainCrawled(*c.db, "reset", "com", 0, "timeout"));
  EXPECT_EQ(row("reset").missCount, 1);
  EXPECT_EQ(row("reset").status, "pass");
}

// An update that matches no row counts as success, both for the success and for the failure form
// of each call.
TEST_F(CrawlState, UpdatingAnUnknownDomainIsNoError) {
  EXPECT_TRUE(markDomainLive(*c.db, "nowhere", "com", ""));
  EXPECT_TRUE(markDomainLive(*c.db, "nowhere", "com", "refused"));
  EXPECT_TRUE(markDomainCrawled(*c.db, "nowhere", "com", 0, ""));
  EXPECT_TRUE(markDomainCrawled(*c.db, "nowhere", "com", 0, "refused"));
}

}  // namespace
}  // namespace domains
