#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "common/time.h"
#include "feeds/schedule.h"

namespace feeds {
namespace {

TEST(CalculateNextCrawl, GrowsByOneHundredSecondsPerCheckWithoutNews) {
  using namespace std::chrono_literals;
  for (auto [noUpdate, delay] : {std::pair{0, 100s}, {4, 500s}, {9, 1000s}, {1000, 100100s}}) {
    Feed feed;
    feed.NoUpdate = noUpdate;
    common::Time before = common::Time::Now();
    common::Time next = calculateNextCrawl(feed);
    common::Time after = common::Time::Now();
    EXPECT_GE(next, before.Add(delay)) << noUpdate;
    EXPECT_LE(next, after.Add(delay)) << noUpdate;
  }
}

}  // namespace
}  // namespace feeds
