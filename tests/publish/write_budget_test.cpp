// The accounts' write budgets: an hour's and a day's points, kept below the PDS's limits.
#include "publish/write_budget.h"

#include <gtest/gtest.h>

namespace publish {
namespace {

using Clock = WriteBudget::Clock;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const Clock::time_point kStart = Clock::time_point(seconds(1'800'000'000));

TEST(WriteBudget, AnHoursCreatesStopBelowTheLimitUntilTheFirstLeavesTheWindow) {
  WriteBudget budget;
  budget.Seed("a", {}, kCreatePoints);
  // 1,666 creates of 3 points fit in 5,000; the next waits for the first to be an hour old.
  for (int i = 0; i < kHourlyPoints / kCreatePoints; ++i) {
    const auto at = kStart + seconds(i);
    ASSERT_FALSE(budget.SpentUntil("a", kCreatePoints, at)) << i;
    budget.Spend("a", kCreatePoints, at);
  }
  const auto now = kStart + minutes(30);
  auto until = budget.SpentUntil("a", kCreatePoints, now);
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, kStart + hours(1));
  EXPECT_FALSE(budget.SpentUntil("a", kCreatePoints, kStart + hours(1) + seconds(1)));
  EXPECT_FALSE(budget.SpentUntil("b", kCreatePoints, now));  // other accounts have their own
}

TEST(WriteBudget, TheDaysBudgetHoldsWhenEveryHourIsWithinItsOwn) {
  WriteBudget budget;
  // A day of posts seeded from the items (a restart): 4,999 points in each of seven hours.
  std::vector<Clock::time_point> posts;
  for (int h = 0; h < 7; ++h)
    for (int i = 0; i < 1666; ++i) posts.push_back(kStart + hours(h) + seconds(i));
  budget.Seed("a", posts, kCreatePoints);
  const auto now = kStart + hours(8);
  // 34,986 points: four more creates fit in 35,000, a fifth does not.
  int fitted = 0;
  while (!budget.SpentUntil("a", kCreatePoints, now) && fitted < 10) {
    budget.Spend("a", kCreatePoints, now);
    ++fitted;
  }
  EXPECT_EQ(fitted, 4);
  auto until = budget.SpentUntil("a", kCreatePoints, now + seconds(1));
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, kStart + hours(24));  // the first post leaves the day
}

}  // namespace
}  // namespace publish
