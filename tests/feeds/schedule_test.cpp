/*
 * Checks when a feed is fetched next. One test covers the plain back-off, which adds to the clock;
 * another covers the gap chosen from posting rate, hints and limits, together with the reason
 * given for it. The last covers the rate itself, whose special values -1 and 0 the gap calculation
 * tells apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "common/time.h"
#include "feeds/schedule.h"

namespace feeds {
namespace {

// The delay is (NoUpdate + 1) * 100 seconds, so 4 gives 500, and 1000 gives 100100 with no upper
// limit. The function reads the clock itself, so its result is bracketed by readings taken before
// and after.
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

// The base gap is a twelfth of the time between posts: 24 a day gives 3600 / 12 = 300 s. A monthly
// feed would get 2.5 days and is cut to the ceiling, which also outranks a publisher's hint. A
// rate of -1 falls back to (4 + 1) * 100 = 500 s.
TEST(NextCheckGap, FollowsThePostingRateWithinTheFloorTheHintsAndTheCeiling) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    CadenceInput in;
    std::chrono::seconds gap;
    const char* reason;
  } cases[] = {
      {"hourly: every 5 minutes", {.noUpdate = 0, .postsPerDay = 24}, 300s, "posting rate: 24.0/day"},
      {"hourly, 3 checks without news", {.noUpdate = 3, .postsPerDay = 24}, 600s, "posting rate: 24.0/day"},
      {"every minute: the floor", {.noUpdate = 0, .postsPerDay = 1440}, 100s, "posting rate: 1440.0/day"},
      {"daily: every 2 hours", {.noUpdate = 0, .postsPerDay = 1}, 7200s, "posting rate: 1.0/day"},
      {"monthly: daily", {.noUpdate = 0, .postsPerDay = 1.0 / 30}, 86400s, "ceiling: FEED_NOT_MODIFIED_MAX_SECONDS"},
      {"silent for 4 weeks", {.noUpdate = 0, .postsPerDay = 0}, 86400s, "posting rate: none in 4 weeks"},
      {"no dated items: 100 s a check", {.noUpdate = 4, .postsPerDay = -1}, 500s, "back-off: 4 checks without news"},
      {"ttl above the rate",
       {.noUpdate = 0, .postsPerDay = 24, .minGap = 3600s},
       3600s,
       "publisher's hint: at least 3600 s"},
      {"hint above the ceiling", {.noUpdate = 0, .postsPerDay = 24, .minGap = 7 * 86400s}, 86400s,
       "ceiling: FEED_NOT_MODIFIED_MAX_SECONDS"},
      {"pushed: the safety poll", {.noUpdate = 0, .postsPerDay = 24, .pushed = true}, 6h, "pushed by hub: safety poll"},
      {"a shorter ceiling", {.noUpdate = 0, .postsPerDay = 1, .ceiling = 3600s}, 3600s,
       "ceiling: FEED_NOT_MODIFIED_MAX_SECONDS"},
  };
  for (const auto& c : cases) {
    Cadence got = nextCheckGap(c.in);
    EXPECT_EQ(got.gap, c.gap) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

TEST(PostingRate, CountsTheDatedItemsOfTheLastFourWeeks) {
  using namespace std::chrono_literals;
  const common::Time now = common::Time::Now();
  auto items = [&](std::initializer_list<std::chrono::hours> ages) {
    std::vector<Item> out;
    for (auto age : ages) {
      Item& item = out.emplace_back();
      // A negative age stands for an undated item, whose PubDate stays zero.
      if (age.count() >= 0) item.PubDate = now.Add(-age);
    }
    return out;
  };
  EXPECT_EQ(postingRate(items({-1h, -1h}), now), -1);                         // undated
  // Six items span five hours, so the rate is 6 * 24 / 5 = 28.8 a day.
  EXPECT_NEAR(postingRate(items({0h, 1h, 2h, 3h, 4h, 5h}), now), 6 * 24 / 5.0, 0.01);  // hourly, over their span
  // Only the first item lies within the four weeks, and it is spread over 28 days.
  EXPECT_NEAR(postingRate(items({24h, 30 * 24h, 60 * 24h}), now), 1 / 28.0, 0.001);
  // Dated items that are all too old give 0, meaning silent, not -1, meaning unknown.
  EXPECT_EQ(postingRate(items({40 * 24h, 400 * 24h}), now), 0);
  EXPECT_EQ(postingRate(items({-1h, 60 * 24h}), now), 0);  // the undated one is not counted
}

}  // namespace
}  // namespace feeds
