#include <gtest/gtest.h>

#include "support/database.h"
#include "web/dashboard.h"

namespace {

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
  EXPECT_EQ(s->TotalFeeds, 6);
  EXPECT_EQ(s->PassFeeds, 2);
  EXPECT_EQ(s->HoldFeeds, 1);
  EXPECT_EQ(s->SkipFeeds, 1);
  EXPECT_EQ(s->DeadFeeds, 1);
  EXPECT_EQ(s->EmptyFeeds, 2);
  EXPECT_EQ(s->RSSFeeds, 2);
  EXPECT_EQ(s->AtomFeeds, 1);
  EXPECT_EQ(s->JSONFeeds, 1);
  EXPECT_EQ(s->UnknownFeeds, 2);  // type unknown and NULL type

  auto hosts = web::fetchAllDomainsFromDB(*crawler);
  ASSERT_EQ(hosts.size(), 3u);  // rows with a NULL tld or source host are left out
  EXPECT_EQ(hosts[0].Host, "a.example");
  EXPECT_EQ(hosts[0].FeedsFound, 2);
  EXPECT_EQ(hosts[1].Host, "b.example");
  EXPECT_EQ(hosts[2].Host, "z.org");
}

TEST_F(DashboardStatsTest, SnapshotIsZeroUntilTheFirstComputationThenPublished) {
  auto before = web::GetDashboardStats(*crawler);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->TotalDomains, 0);
  EXPECT_LT(std::chrono::abs(before->UpdatedAt.instant - common::Time::Now().instant), std::chrono::seconds(5));
  EXPECT_TRUE(web::CachedAllDomains(*crawler)->empty());

  exec("INSERT INTO domains (host, tld) VALUES ('a','com')");
  exec("INSERT INTO feeds (url, discovered_at, source_host, tld) VALUES ('f', NOW(), 'a.com', 'com')");
  web::UpdateStats(*crawler);
  auto after = web::GetDashboardStats(*crawler);
  EXPECT_EQ(after->TotalDomains, 1);
  ASSERT_EQ(web::CachedAllDomains(*crawler)->size(), 1u);
}

TEST_F(DashboardStatsTest, FailedComputationKeepsThePreviousSnapshot) {
  exec("INSERT INTO domains (host, tld) VALUES ('a','com')");
  web::UpdateStats(*crawler);
  exec("ALTER TABLE feeds RENAME TO feeds_away");
  web::UpdateStats(*crawler);
  exec("ALTER TABLE feeds_away RENAME TO feeds");
  EXPECT_EQ(web::GetDashboardStats(*crawler)->TotalDomains, 1);
}

TEST_F(DashboardStatsTest, RatesCreepTowardTheAverageByOnePerComputation) {
  crawler->startTime = common::Time::Now().Add(-std::chrono::seconds(59));
  crawler->domainsChecked = 6;
  crawler->hostsProcessed = 2;
  std::vector<int64_t> liveness, crawl;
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
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"}, {1000000, "1,000,000"}};
  for (auto [n, text] : cases) EXPECT_EQ(web::commaFormat(n), text) << n;
}

}  // namespace
