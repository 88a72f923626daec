// The periodic statements stay index-bound on a database of realistic shape: each run's
// plan, as the server chose and ran it, reads no large table whole and looks at a bounded
// number of its rows.
#include "support/plans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <functional>
#include <type_traits>
#include <utility>

#include "node/crawler.h"
#include "domains/domain.h"
#include "domains/domain_store.h"
#include "parse/feed.h"
#include "feeds/feed_host_sets.h"
#include "feeds/feed_store.h"
#include "search/search_store.h"
#include "storage/open.h"
#include "storage/sql_builder.h"
#include "support/database.h"
#include "support/scale_data.h"
#include "web/api_domains.h"
#include "web/api_feeds.h"
#include "web/api_search.h"
#include "stats/stats_loop.h"

namespace {

class PeriodicPlanTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    name = support::CreateDatabase("plans");
    auto db = storage::OpenDatabase(support::ServerUrl(name));
    ASSERT_TRUE(db) << db.error().message;
    // Large enough that a scan of the whole table costs the planner more than the indexes, or
    // than the search's cap of rows read by key.
    auto filled = support::FillScaleDatabase(**db, {.domains = 60000, .feeds = 30000, .items = 30000});
    (*db)->Close();
    ASSERT_TRUE(filled) << filled.error().message;
  }
  static void TearDownTestSuite() { support::DropDatabase(name); }

 protected:
  static std::string name;
};

std::string PeriodicPlanTest::name;

// How the scans of a bounded statement may read a large table: only through indexes, at most
// `bound` rows in all; or any way, sequential scans that stop early at a limit too, at most
// `bound` rows in any one scan.
enum class Scans { ByIndex, StoppingEarly };

// Every statement an operation ran, as the server planned and ran it: no large table read
// whole, at most `bound` rows of one looked at.
void expectIndexBound(support::PlanRecorder& recorder, int64_t bound, Scans scans = Scans::ByIndex) {
  auto plans = recorder.take();
  ASSERT_FALSE(plans.empty());
  for (const auto& plan : plans) {
    for (const char* table : {"domains", "feeds", "items"}) {
      if (scans == Scans::ByIndex) {
        EXPECT_EQ(std::count(plan.seqScans.begin(), plan.seqScans.end(), table), 0) << table << " read whole by\n"
                                                                                    << plan.query << "\n"
                                                                                    << plan.tree;
      }
      const auto& rows = scans == Scans::ByIndex ? plan.rowsRead : plan.mostRowsRead;
      auto read = rows.find(table);
      EXPECT_LE(read == rows.end() ? 0 : read->second, bound) << table << " rows looked at by\n"
                                                             << plan.query << "\n"
                                                             << plan.tree;
    }
  }
}

TEST_F(PeriodicPlanTest, CrawlSelectionAndStatisticsAreIndexBound) {
  support::PlanRecorder recorder(support::ServerUrl(name));
  core::Crawler c(recorder.db());
  auto due = domains::ClaimDomainsToCrawl(*c.db, 100, std::chrono::seconds(0));
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_EQ(due->size(), 100u);
  expectIndexBound(recorder, 1000);
  ASSERT_TRUE(web::calculateStats(c));
  expectIndexBound(recorder, 1000);
}

TEST_F(PeriodicPlanTest, FeedClaimIsIndexBound) {
  support::PlanRecorder recorder(support::ServerUrl(name));
  core::Crawler c(recorder.db());
  ASSERT_TRUE(feeds::ClaimFeedsDueForCheck(*c.db, 100, std::chrono::minutes(5)));
  expectIndexBound(recorder, 1000);
}

// A check's writes of a feed whose document did not change (the claim, then the save) are
// updates in place: no index of feeds covers what they change, so each writes a few WAL
// records for its row and the schedule's, not one per index of feeds. Measured on the second
// check of each feed: the first one also stores the generated rows' NULL types and item
// counts as the service writes them ("" and 0), which changes indexed columns.
TEST_F(PeriodicPlanTest, ChecksOfUnchangedFeedsWriteFewWALRecords) {
  support::PlanRecorder recorder(support::ServerUrl(name), support::NestedStatements::Captured);
  core::Crawler c(recorder.db());
  std::string statements;  // what wrote them, for a failure's message
  auto wal = [&] {
    int64_t records = 0;
    statements.clear();
    for (const auto& plan : recorder.take()) {
      records += plan.walRecords;
      if (plan.walRecords > 0) statements += std::to_string(plan.walRecords) + " " + plan.query.substr(0, 60) + "\n";
    }
    return records;
  };
  // The best of three checks after the first, each after a moment with no other write in the
  // cluster (up to 20 s): a long transaction anywhere holds back every snapshot's horizon, so
  // old row versions are not pruned and an update finds no room in its page. An index over a
  // column a check changes makes every round write more.
  auto quiet = [&] {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      int64_t writers = 1;
      if (c.db->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE backend_xid IS NOT NULL "
                         "AND pid <> pg_backend_pid()")
              .Scan(&writers) &&
          writers == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  int64_t fewestClaim = INT64_MAX, fewestSaves = INT64_MAX;
  std::string claimStatements, saveStatements;
  std::vector<std::string> urls;
  for (int round = 0; round < 4; ++round) {
    if (round > 0) {
      ASSERT_TRUE(c.db->Exec("UPDATE feeds SET next_crawl_at = NOW() - INTERVAL '1 second' WHERE url = ANY($1::text[])",
                             storage::textArray(urls)));
    }
    quiet();
    (void)wal();
    auto claimed = feeds::ClaimFeedsDueForCheck(*c.db, 100, std::chrono::minutes(5));
    ASSERT_TRUE(claimed) << claimed.error().message;
    ASSERT_EQ(claimed->size(), 100u);
    const int64_t claim = wal();
    if (round > 0 && claim < fewestClaim) {
      fewestClaim = claim;
      claimStatements = statements;
    }
    urls.clear();
    for (feeds::Feed& f : *claimed) {
      f.LastCrawledAt = common::Time::Now();
      f.NoUpdate += 1;
      f.NextCrawlAt = f.LastCrawledAt.Add(std::chrono::seconds(100 * (f.NoUpdate + 1)));
      ASSERT_TRUE(feeds::saveFeed(*c.db, f));
      urls.push_back(f.URL);
    }
    const int64_t saves = wal();
    if (round > 0 && saves < fewestSaves) {
      fewestSaves = saves;
      saveStatements = statements;
    }
  }
  // The claim also locks each feed's schedule row and leases (here renews) its site for its
  // node: 10 to 12 records a feed, where new entries in the feeds' 15 indexes would add 15.
  EXPECT_LE(fewestClaim, 100 * 16) << claimStatements;
  EXPECT_LE(fewestSaves, 100 * 8) << saveStatements;
}

// A rare word's item-title search reads the trigram index: the page of feeds, its items and
// the counts.
TEST_F(PeriodicPlanTest, RareWordItemSearchIsIndexBound) {
  support::PlanRecorder recorder(support::ServerUrl(name));
  core::Crawler c(recorder.db());
  const feeds::SearchFilter filter = feeds::interpretSearch("i:" + support::ScaleWord(20000));
  const feeds::FoundFeeds found = feeds::SearchFeeds(*c.db, filter, 100, 0);
  EXPECT_FALSE(found.itemsCapped);
  std::vector<std::string> urls;
  for (const feeds::Feed& f : found.feeds) urls.push_back(f.URL);
  (void)feeds::SearchItemTitles(*c.db, urls, filter.Pattern, found.itemsCapped, 100);
  ASSERT_TRUE(feeds::CountSearch(*c.db, filter));
  expectIndexBound(recorder, 1000);
}

// A request with the given query parameters to a handler on the crawler or its database;
// the reply must be a success.
template <class Handler>
void call(core::Crawler& c, Handler handler, common::Params params = {}) {
  common::Request req;
  req.params = std::move(params);
  common::Response res;
  if constexpr (std::is_invocable_v<Handler, core::Crawler&, const common::Request&, common::Response&>)
    handler(c, req, res);
  else
    handler(*c.db, req, res);
  EXPECT_LT(res.status, 400) << res.body;
}

// The dashboard's search, counts and domain list stop at the cap for a common word and read
// the patterns' indexes for a rare one: no scan reads half of a table (of 30,000 rows and
// more), whatever the word; a common word's scans stop after about cap / its share of rows.
TEST_F(PeriodicPlanTest, SearchForCommonAndRareWordsIsBounded) {
  support::PlanRecorder recorder(support::ServerUrl(name));
  core::Crawler c(recorder.db());
  for (int rank : {0, 300, 20000}) {
    const std::string word = support::ScaleWord(rank);
    for (const std::string& q : {word, "i:" + word, "d:" + word + ".com"}) {
      SCOPED_TRACE(q);
      call(c, web::handleAPISearchStats, {{"search", q}});
      expectIndexBound(recorder, 15000, Scans::StoppingEarly);
      call(c, web::handleAPISearch, {{"q", q}});
      expectIndexBound(recorder, 15000, Scans::StoppingEarly);
      call(c, web::handleAPISearchDomains, {{"q", q}});
      expectIndexBound(recorder, 15000, Scans::StoppingEarly);
    }
  }
}

TEST_F(PeriodicPlanTest, DomainViewsAreIndexBound) {
  support::PlanRecorder recorder(support::ServerUrl(name));
  core::Crawler c(recorder.db());
  std::string withFeeds;
  ASSERT_TRUE(c.db->QueryRow("SELECT source_host FROM feeds WHERE source_host IS NOT NULL LIMIT 1").Scan(&withFeeds));
  // A jump to a deep page walks the index to it; the pages after it need not.
  call(c, web::handleAPIAllDomains, {{"offset", "2000"}});
  // The hosts' sets folded, as the statistics rounds keep them.
  ASSERT_TRUE(feeds::FoldFeedHostSets(*c.db));
  (void)recorder.take();
  const std::pair<const char*, std::function<void()>> views[] = {
      {"domains by status", [&] { call(c, web::handleAPIDomainsByStatus, {{"status", "hold"}}); }},
      {"domains of a TLD", [&] { call(c, web::handleAPITLDDomains, {{"tld", "de"}}); }},
      {"domain filter", [&] { call(c, web::handleAPIFilter, {{"show", "domains"}, {"tld", "com"}}); }},
      {"domain filter by feeds", [&] { call(c, web::handleAPIFilter, {{"sort", "feeds"}}); }},
      {"domain info", [&] { call(c, web::handleAPIDomainInfo, {{"host", withFeeds}}); }},
      {"feeds of a domain", [&] { call(c, web::handleAPIDomainFeeds, {{"host", withFeeds}}); }},
      {"TLDs", [&] { call(c, web::handleAPITLDs); }},
      {"TLDs of a status", [&] { call(c, web::handleAPITLDs, {{"status", "pass"}}); }},
      // The hosts of many feeds, from the kept counts of the hosts' sets, not from the feeds.
      {"TLDs under a feed filter", [&] { call(c, web::handleAPITLDs, {{"feedStatuses", "hold"}}); }},
      {"TLD statistics", [&] { call(c, web::handleAPITLDStats, {{"tld", "com"}}); }},
      {"languages", [&] { call(c, web::handleAPILanguages); }},
      {"hosts with feeds", [&] { call(c, web::handleAPIAllDomains); }},
      // The next page starts from where the last one ended, not by walking to its offset.
      {"hosts with feeds, next page", [&] { call(c, web::handleAPIAllDomains, {{"offset", "100"}}); }},
      {"hosts with feeds after a deep page", [&] { call(c, web::handleAPIAllDomains, {{"offset", "2100"}}); }},
  };
  for (const auto& [view, run] : views) {
    SCOPED_TRACE(view);
    run();
    expectIndexBound(recorder, 1000);
  }
  // The domains whose feeds have items, about one in twenty-five: a page walks the domains in
  // listing order until it is full.
  for (const common::Params& params : {common::Params{{"has_feeds", "true"}},
                                       common::Params{{"has_feeds", "true"}, {"tld", "de"}}}) {
    call(c, web::handleAPIDomains, params);
    expectIndexBound(recorder, 5000);
  }
  // The domains with approved feeds, a few per cent of the feeds (about one domain in a
  // hundred), found from those feeds rather than by asking domain after domain.
  call(c, web::handleAPIDomains, {{"feedStatuses", "pass"}});
  expectIndexBound(recorder, 5000);
  // The domains with held feeds, most feeds: the feeds read in their domains' order until the
  // page is full, alone and under a TLD.
  for (const common::Params& params : {common::Params{{"feedStatuses", "hold"}},
                                       common::Params{{"feedStatuses", "hold"}, {"tld", "de"}}}) {
    call(c, web::handleAPIDomains, params);
    expectIndexBound(recorder, 5000);
  }
  // With a search, from the search's capped set, for a common and a rare word.
  for (int rank : {0, 20000}) {
    call(c, web::handleAPIDomains, {{"feedStatuses", "pass"}, {"search", support::ScaleWord(rank)}});
    expectIndexBound(recorder, 15000, Scans::StoppingEarly);
  }
}

// Runs last: it changes the data.
TEST_F(PeriodicPlanTest, TLDDeadMarkingIsIndexBound) {
  support::PlanRecorder recorder(support::ServerUrl(name));
  auto marked = domains::markDomainsOfTLDDead(*recorder.db(), "com");
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_GT(*marked, 20000);
  // Each batch of 10,000 looks at its own rows only (once to pick them, once to update
  // them), whatever was marked before it.
  expectIndexBound(recorder, 21000);
  auto again = domains::markDomainsOfTLDDead(*recorder.db(), "com");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  (void)recorder.take();
  // The feeds the same way, along the (tld, url) index (under a TLD of a few per cent: under
  // .com the planner would rightly read a table this small whole).
  auto feeds = domains::markFeedsOfTLDDead(*recorder.db(), "de");
  ASSERT_TRUE(feeds) << feeds.error().message;
  EXPECT_GT(*feeds, 500);
  expectIndexBound(recorder, 21000);
  EXPECT_EQ(*domains::markFeedsOfTLDDead(*recorder.db(), "de"), 0);
}

}  // namespace
