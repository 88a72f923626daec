// The periodic statements stay index-bound on a database of realistic shape: each run's
// plan, as the server chose and ran it, reads no large table whole and looks at a bounded
// number of its rows.
#include "support/plans.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/crawler.h"
#include "domains/domain.h"
#include "feeds/feed.h"
#include "storage/open.h"
#include "support/database.h"
#include "support/scale_data.h"
#include "web/dashboard.h"

namespace {

class PeriodicPlanTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    name = support::CreateDatabase("plans");
    auto db = storage::OpenDatabase(support::ServerUrl(name));
    ASSERT_TRUE(db) << db.error().message;
    // Large enough that a scan of the whole table costs the planner more than the indexes.
    auto filled = support::FillScaleDatabase(**db, {.domains = 60000, .feeds = 6000, .items = 6000});
    (*db)->Close();
    ASSERT_TRUE(filled) << filled.error().message;
  }
  static void TearDownTestSuite() { support::DropDatabase(name); }

 protected:
  static std::string name;
};

std::string PeriodicPlanTest::name;

// Every statement an operation ran, as the server planned and ran it: no large table read
// whole, at most `bound` rows of one looked at.
void expectIndexBound(support::PlanRecorder& recorder, int64_t bound) {
  auto plans = recorder.take();
  ASSERT_FALSE(plans.empty());
  for (const auto& plan : plans) {
    for (const char* table : {"domains", "feeds", "items"}) {
      EXPECT_EQ(std::count(plan.seqScans.begin(), plan.seqScans.end(), table), 0) << table << " read whole by\n"
                                                                                  << plan.query << "\n"
                                                                                  << plan.tree;
      auto read = plan.rowsRead.find(table);
      EXPECT_LE(read == plan.rowsRead.end() ? 0 : read->second, bound) << table << " rows looked at by\n"
                                                                       << plan.query << "\n"
                                                                       << plan.tree;
    }
  }
}

TEST_F(PeriodicPlanTest, CrawlSelectionAndStatisticsAreIndexBound) {
  support::PlanRecorder recorder(support::ServerUrl(name));
  core::Crawler c(recorder.db());
  auto due = domains::ClaimDomainsToCrawl(c, 100, std::chrono::seconds(0));
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_EQ(due->size(), 100u);
  expectIndexBound(recorder, 1000);
  ASSERT_TRUE(web::calculateStats(c));
  expectIndexBound(recorder, 1000);
}

TEST_F(PeriodicPlanTest, FeedClaimIsIndexBound) {
  support::PlanRecorder recorder(support::ServerUrl(name));
  core::Crawler c(recorder.db());
  ASSERT_TRUE(feeds::ClaimFeedsDueForCheck(c, 100, std::chrono::minutes(5)));
  expectIndexBound(recorder, 1000);
}

}  // namespace
