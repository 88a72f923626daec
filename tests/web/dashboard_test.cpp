/*
 * Runs the dashboard statistics against a real test database. The tests write rows to the domains
 * and feeds tables with plain SQL, then read the figures back through web::calculateStats, or
 * through web::UpdateStats and web::GetDashboardStats for the published snapshot. The expected
 * values are either worked out by hand or counted afresh from the same tables. Some tests call
 * storage::foldRowCounts between a write and the read, because the kept counts in row_counts have
 * to give the same sums before and after a fold. Two tests open the database a second time to see
 * the counts rebuilt.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "storage/open.h"
#include "storage/row_counts.h"
#include "support/database.h"
#include "stats/stats_loop.h"

namespace {

// Gives each test empty tables and a crawler of its own. The crawler carries the displayed rates
// from one calculateStats call to the next, so a shared one would let a test start from another's
// rates.
class DashboardStatsTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    crawler = std::make_unique<core::Crawler>(db);
  }
  std::unique_ptr<core::Crawler> crawler;
};

TEST_F(DashboardStatsTest, CountsByStatusAndType) {
  exec("INSERT INTO domains (host, tld, status) VALUES ('a','com','pass'), ('b','com','pass'), ('c','com','skip'), "
       "('d','com','hold'), ('e','com','dead'), ('f','com','drop')");
  exec("INSERT INTO feeds (url, discovered_at, status, type, item_count, source_host, tld) VALUES "
       "('f1', NOW(), 'pass', 'rss', 3, 'b.example', 'example'), "
       "('f2', NOW(), 'pass', 'atom', 0, 'a.example', 'example'), "
       "('f3', NOW(), 'hold', 'json', NULL, 'a.example', 'example'), "
       "('f4', NOW(), 'skip', 'unknown', 1, 'z.org', 'org'), "
       "('f5', NOW(), 'dead', NULL, 1, NULL, 'org'), "
       "('f6', NOW(), NULL, 'rss', 1, 'a.example', NULL)");

  auto s = web::calculateStats(*crawler);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->TotalDomains, 6);  // drop counts only in the total
  EXPECT_EQ(s->PassDomains, 2);
  EXPECT_EQ(s->SkipDomains, 1);
  EXPECT_EQ(s->HoldDomains, 1);
  EXPECT_EQ(s->DeadDomains, 1);
  // The four statuses below add up to 5. f6 has a NULL status, so it counts here and as RSS but
  // under none of them.
  EXPECT_EQ(s->TotalFeeds, 6);
  EXPECT_EQ(s->PassFeeds, 2);
  EXPECT_EQ(s->HoldFeeds, 1);
  EXPECT_EQ(s->SkipFeeds, 1);
  EXPECT_EQ(s->DeadFeeds, 1);
  // f2 has 0 items and f3 has NULL; both count as empty.
  EXPECT_EQ(s->EmptyFeeds, 2);
  EXPECT_EQ(s->RSSFeeds, 2);
  EXPECT_EQ(s->AtomFeeds, 1);
  EXPECT_EQ(s->JSONFeeds, 1);
  EXPECT_EQ(s->UnknownFeeds, 2);  // type unknown and NULL type

  auto hosts = web::fetchAllDomainsFromDB(*crawler->db, 100, 0);
  ASSERT_EQ(hosts.size(), 3u);  // rows with a NULL tld or source host are left out
  EXPECT_EQ(hosts[0].Host, "a.example");
  // These are f2 and f3. f6 also names a.example, but its NULL tld leaves it out.
  EXPECT_EQ(hosts[0].FeedsFound, 2);
  EXPECT_EQ(hosts[1].Host, "b.example");
  EXPECT_EQ(hosts[2].Host, "z.org");
  // Limit 1 and offset 1 give the second host of the same order.
  auto page = web::fetchAllDomainsFromDB(*crawler->db, 1, 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Host, "b.example");
}

// The counts follow every kind of write: inserts, upserts, updates of the counted columns
// and of others, deletes and TRUNCATE, whether or not a round folded the deltas between.
TEST_F(DashboardStatsTest, CountsStayExactThroughEveryKindOfWrite) {
  // The statements run in this order on what the earlier ones left. The first gives 10 domains per
  // status. The second gives 8 feeds per status, a NULL status included, and item counts of 1,
  // NULL and 0 in turn, so 26 of the 40 feeds are empty. In the upsert, f5 moves from pass to hold
  // while 'new' arrives as pass, so one statement both updates and inserts.
  const char* const writes[] = {
      "INSERT INTO domains (host, tld, status) SELECT 'h' || i, 'com', "
      "(ARRAY['pass','hold','skip','dead','drop'])[1 + i % 5] FROM generate_series(1, 50) i",
      "INSERT INTO feeds (url, discovered_at, status, type, item_count) SELECT 'f' || i, NOW(), "
      "(ARRAY['pass','hold','skip','dead', NULL])[1 + i % 5], (ARRAY['rss','atom','json','unknown', NULL])[1 + i % 4], "
      "NULLIF(i % 3, 2) FROM generate_series(1, 40) i",
      "UPDATE domains SET status = 'hold' WHERE host LIKE 'h1%'",
      "UPDATE domains SET crawled_at = NOW(), last_error = 'x' WHERE host LIKE 'h2%'",
      "UPDATE feeds SET status = 'dead', type = 'rss' WHERE url LIKE 'f1%'",
      "UPDATE feeds SET item_count = 0 WHERE url LIKE 'f2%'",
      "UPDATE feeds SET item_count = item_count + 1, title = 't' WHERE url LIKE 'f3%'",
      "INSERT INTO feeds (url, discovered_at, status, type) VALUES ('f5', NOW(), 'hold', 'atom'), ('new', NOW(), "
      "'pass', NULL) ON CONFLICT (url) DO UPDATE SET status = EXCLUDED.status, type = EXCLUDED.type",
      "DELETE FROM domains WHERE host LIKE 'h3%'",
      "DELETE FROM feeds WHERE url LIKE 'f4%'",
      "TRUNCATE domains",
      "INSERT INTO domains (host, tld, status) VALUES ('again', 'com', 'pass')",
  };
  for (size_t i = 0; i < std::size(writes); ++i) {
    exec(writes[i]);
    // Folding after the even steps alone means that the odd ones, the upsert among them, are read
    // while their deltas are still unfolded.
    if (i % 2 == 0) {
      ASSERT_TRUE(storage::foldRowCounts(*crawler->db));
    }
    auto s = web::calculateStats(*crawler);
    ASSERT_TRUE(s) << s.error().message;
    SCOPED_TRACE(writes[i]);
    // The tables themselves are the reference here. text() gives the count as a string, hence
    // to_string on the kept figure.
    EXPECT_EQ(std::to_string(s->TotalDomains), text("SELECT COUNT(*) FROM domains"));
    EXPECT_EQ(std::to_string(s->PassDomains), text("SELECT COUNT(*) FROM domains WHERE status = 'pass'"));
    EXPECT_EQ(std::to_string(s->HoldDomains), text("SELECT COUNT(*) FROM domains WHERE status = 'hold'"));
    EXPECT_EQ(std::to_string(s->SkipDomains), text("SELECT COUNT(*) FROM domains WHERE status = 'skip'"));
    EXPECT_EQ(std::to_string(s->DeadDomains), text("SELECT COUNT(*) FROM domains WHERE status = 'dead'"));
    EXPECT_EQ(std::to_string(s->TotalFeeds), text("SELECT COUNT(*) FROM feeds"));
    EXPECT_EQ(std::to_string(s->PassFeeds), text("SELECT COUNT(*) FROM feeds WHERE status = 'pass'"));
    EXPECT_EQ(std::to_string(s->HoldFeeds), text("SELECT COUNT(*) FROM feeds WHERE status = 'hold'"));
    EXPECT_EQ(std::to_string(s->SkipFeeds), text("SELECT COUNT(*) FROM feeds WHERE status = 'skip'"));
    EXPECT_EQ(std::to_string(s->DeadFeeds), text("SELECT COUNT(*) FROM feeds WHERE status = 'dead'"));
    EXPECT_EQ(std::to_string(s->EmptyFeeds), text("SELECT COUNT(*) FROM feeds WHERE COALESCE(item_count, 0) = 0"));
    EXPECT_EQ(std::to_string(s->RSSFeeds), text("SELECT COUNT(*) FROM feeds WHERE type = 'rss'"));
    EXPECT_EQ(std::to_string(s->AtomFeeds), text("SELECT COUNT(*) FROM feeds WHERE type = 'atom'"));
    EXPECT_EQ(std::to_string(s->JSONFeeds), text("SELECT COUNT(*) FROM feeds WHERE type = 'json'"));
    // NULL needs its own test, because NOT IN yields NULL, not true, for a NULL type.
    EXPECT_EQ(std::to_string(s->UnknownFeeds),
              text("SELECT COUNT(*) FROM feeds WHERE type IS NULL OR type NOT IN ('rss', 'atom', 'json')"));
  }
  // A fold leaves one row per non-zero count.
  ASSERT_TRUE(storage::foldRowCounts(*crawler->db));
  // The TLD can be left out of the key: the one domain left is under com and the feeds have no
  // TLD, so name and grp already tell the rows apart.
  EXPECT_EQ(text("SELECT COUNT(*) FROM row_counts"), text("SELECT COUNT(DISTINCT (name, grp)) FROM row_counts"));
}

// A database from before the kept counts gets them, with its rows counted, on its next start.
TEST_F(DashboardStatsTest, AnExistingDatabaseIsCountedOnStart) {
  // These triggers go before the table does, as the inserts below would otherwise fire them with
  // no row_counts to write to.
  for (const char* trigger : {"count_domain_rows_trigger", "count_domain_rows_update", "count_domain_rows_truncate"})
    exec(std::string("DROP TRIGGER ") + trigger + " ON domains");
  for (const char* trigger : {"count_feed_rows_trigger", "count_feed_rows_update", "count_feed_rows_truncate"})
    exec(std::string("DROP TRIGGER ") + trigger + " ON feeds");
  exec("DROP TABLE row_counts");
  exec("INSERT INTO domains (host, tld, status) VALUES ('a','com','pass'), ('b','org','hold'), ('c','com','pass')");
  exec("INSERT INTO feeds (url, discovered_at, status, type, language, item_count) VALUES "
       "('f1', NOW(), 'pass', 'rss', 'en', 2), ('f2', NOW(), 'hold', NULL, '', NULL)");
  // Opening the same database again is the start that has to recreate the table and count the rows
  // already there.
  auto reopened = storage::OpenDatabase(dbUrl);
  ASSERT_TRUE(reopened) << reopened.error().message;
  core::Crawler again(*reopened);
  auto s = web::calculateStats(again);
  (*reopened)->Close();
  // Checked after Close, since a failing ASSERT leaves the test at once and would skip it.
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->TotalDomains, 3);
  EXPECT_EQ(s->PassDomains, 2);
  EXPECT_EQ(s->HoldDomains, 1);
  EXPECT_EQ(s->TotalFeeds, 2);
  EXPECT_EQ(s->HoldFeeds, 1);
  EXPECT_EQ(s->RSSFeeds, 1);
  // f2 has neither a type nor an item count, so it is both the unknown feed and the empty one.
  EXPECT_EQ(s->UnknownFeeds, 1);
  EXPECT_EQ(s->EmptyFeeds, 1);
  // And the triggers count from then on.
  exec("INSERT INTO domains (host, tld, status) VALUES ('d','com','skip')");
  // Read through the suite's own handle: the triggers live in the database, so it sees their
  // counts without being reopened.
  EXPECT_EQ(web::calculateStats(*crawler)->SkipDomains, 1);
}

// The kept counts of one TLD, as "name/group=n" lines in order, and the same counted from
// the tables.
std::string keptOfTLD(storage::DB& db, const char* tld) {
  auto kept = storage::countsOfTLD(db, tld);
  // The error text is returned in place of the counts, so the comparison fails and shows the
  // cause.
  if (!kept) return kept.error().message;
  // Rows that share a key are added together. The map also sorts the lines, which has to agree
  // with the ORDER BY in kCountedOfTLD because the two texts are compared whole.
  std::map<std::string, int64_t> lines;
  for (const auto& k : *kept)
    if (k.n != 0) lines[k.name + "/" + k.group.value_or("-")] += k.n;
  std::string out;
  for (const auto& [key, n] : lines) out += key + "=" + std::to_string(n) + "\n";
  return out;
}

// Counts one TLD straight from the tables in the format of keptOfTLD. GROUP BY gives no line for a
// group without rows, but a plain COUNT(*) gives one row of 0, so the empty feeds need HAVING to
// match the zeros that keptOfTLD leaves out. The '-' stands for a NULL status or type, and the
// outer COALESCE turns no lines at all into an empty string.
const char kCountedOfTLD[] =
    "SELECT COALESCE(string_agg(line, '' ORDER BY line), '') FROM ("
    "SELECT 'domains/' || status || '=' || COUNT(*) || E'\\n' AS line FROM domains WHERE tld::text = $1 GROUP BY status "
    "UNION ALL SELECT 'feeds_empty/-=' || COUNT(*) || E'\\n' FROM feeds WHERE tld = $1 AND COALESCE(item_count, 0) = 0 "
    "HAVING COUNT(*) > 0 "
    "UNION ALL SELECT 'feeds_status/' || COALESCE(status, '-') || '=' || COUNT(*) || E'\\n' FROM feeds WHERE tld = $1 "
    "GROUP BY status "
    "UNION ALL SELECT 'feeds_type/' || COALESCE(type, '-') || '=' || COUNT(*) || E'\\n' FROM feeds WHERE tld = $1 "
    "GROUP BY type) lines";

// The counts per TLD follow writes that move a feed to another TLD, alone or with a counted
// column, and an existing database gets them on its next start.
TEST_F(DashboardStatsTest, CountsPerTLDStayExact) {
  // Feeds take org, no TLD and com in turn, 10 of each. The com ones are rss with 0 items, so com
  // starts with feeds_empty/-=10 and org has no such line. The updates then move feeds by TLD
  // alone, together with a status, and out to NULL together with an item count, where the old TLD
  // has to lose the row and neither gains it.
  const char* const writes[] = {
      "INSERT INTO domains (host, tld, status) SELECT 'h' || i, (ARRAY['com','org'])[1 + i % 2]::tld_enum, "
      "(ARRAY['pass','hold','skip','dead'])[1 + i % 4] FROM generate_series(1, 40) i",
      "INSERT INTO feeds (url, discovered_at, status, type, item_count, tld) SELECT 'f' || i, NOW(), "
      "(ARRAY['pass','hold','skip', NULL])[1 + i % 4], (ARRAY['rss','atom', NULL])[1 + i % 3], NULLIF(i % 3, 2), "
      "(ARRAY['com','org', NULL])[1 + i % 3] FROM generate_series(1, 30) i",
      "UPDATE feeds SET tld = 'org' WHERE url LIKE 'f1%'",
      "UPDATE feeds SET tld = 'com', status = 'dead' WHERE url LIKE 'f2%'",
      "UPDATE feeds SET tld = NULL, item_count = 5 WHERE url LIKE 'f3%'",
      "UPDATE domains SET status = 'dead' WHERE host LIKE 'h1%'",
      "DELETE FROM feeds WHERE url LIKE 'f%5'",
  };
  // Compares both TLDs, since a moved feed has to leave one and reach the other. A failing ASSERT
  // in here returns from the lambda, not from the test.
  auto expectExact = [&](const char* when) {
    for (const char* tld : {"com", "org"}) {
      auto counted = db->QueryRow(kCountedOfTLD, tld);
      std::string expected;
      ASSERT_TRUE(counted.Scan(&expected));
      EXPECT_EQ(keptOfTLD(*db, tld), expected) << when << " (" << tld << ")";
    }
  };
  for (size_t i = 0; i < std::size(writes); ++i) {
    exec(writes[i]);
    if (i % 2 == 0) {
      ASSERT_TRUE(storage::foldRowCounts(*db));
    }
    expectExact(writes[i]);
  }
  // A database whose feeds were counted without their TLD.
  exec("DROP TRIGGER count_feed_rows_tld ON feeds");
  // The totals stay as they were, but com and org have no feed counts of their own until the start
  // below rebuilds them.
  exec("UPDATE row_counts SET tld = NULL WHERE name LIKE 'feeds%'");
  auto reopened = storage::OpenDatabase(dbUrl);
  ASSERT_TRUE(reopened) << reopened.error().message;
  (*reopened)->Close();
  expectExact("after the start");
  // Matches the whole feeds table, so rows reach com from org and from NULL at once. The counts
  // can follow only if the trigger dropped above is back.
  exec("UPDATE feeds SET tld = 'com' WHERE url LIKE 'f%'");
  expectExact("after a move on the counting trigger");
}

TEST_F(DashboardStatsTest, SnapshotIsZeroUntilTheFirstComputationThenPublished) {
  // Before the first UpdateStats the snapshot is not an error: its counts are zero and its time is
  // the present.
  auto before = web::GetDashboardStats(*crawler);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->TotalDomains, 0);
  EXPECT_LT(std::chrono::abs(before->UpdatedAt.instant - common::Time::Now().instant), std::chrono::seconds(5));

  exec("INSERT INTO domains (host, tld) VALUES ('a','com')");
  exec("INSERT INTO feeds (url, discovered_at, source_host, tld) VALUES ('f', NOW(), 'a.com', 'com')");
  web::UpdateStats(*crawler);
  auto after = web::GetDashboardStats(*crawler);
  EXPECT_EQ(after->TotalDomains, 1);
  EXPECT_EQ(after->TotalFeeds, 1);
}

TEST_F(DashboardStatsTest, FailedComputationKeepsThePreviousSnapshot) {
  exec("INSERT INTO domains (host, tld) VALUES ('a','com')");
  web::UpdateStats(*crawler);
  // The second computation runs without a feeds table, and readers have to go on seeing the 1
  // domain from the first.
  exec("ALTER TABLE feeds RENAME TO feeds_away");
  web::UpdateStats(*crawler);
  // Renamed back before the check, because later tests truncate and fill feeds.
  exec("ALTER TABLE feeds_away RENAME TO feeds");
  EXPECT_EQ(web::GetDashboardStats(*crawler)->TotalDomains, 1);
}

TEST_F(DashboardStatsTest, RatesCreepTowardTheAverageByOnePerComputation) {
  // 6 checks and 2 hosts in 59 seconds make averages of about 6.1 and 2.03 a minute, shown as 6
  // and 2. Starting at a full 60 seconds would leave no slack, as the time the test takes would
  // push both averages below those numbers.
  crawler->startTime = common::Time::Now().Add(-std::chrono::seconds(59));
  crawler->domainsChecked = 6;
  crawler->hostsProcessed = 2;
  std::vector<int64_t> liveness, crawl;
  // calculateStats moves the displayed rate kept on the crawler by one per call, so the calls
  // depend on each other: liveness climbs from 0 to 6 in six calls and then stays.
  for (int i = 0; i < 8; ++i) {
    auto s = web::calculateStats(*crawler);
    ASSERT_TRUE(s);
    liveness.push_back(s->LivenessRate);
    crawl.push_back(s->CrawlRate);
  }
  EXPECT_EQ(liveness, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 6, 6}));
  EXPECT_EQ(crawl, (std::vector<int64_t>{1, 2, 2, 2, 2, 2, 2, 2}));
  crawler->displayedLivenessRate = 9;  // above the average: steps down
  EXPECT_EQ(web::calculateStats(*crawler)->LivenessRate, 8);
}

TEST(CommaFormat, GroupsDigitsByThree) {
  // 999 and 1000 sit on either side of the first comma, 123456 must not get a leading one, and
  // 1000000 keeps its groups of zeros.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"}, {1000000, "1,000,000"}};
  for (auto [n, text] : cases) EXPECT_EQ(web::commaFormat(n), text) << n;
}

}  // namespace
