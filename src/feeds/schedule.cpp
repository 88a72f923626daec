#include "feeds/schedule.h"

namespace feeds {

std::chrono::seconds checkGap(int noUpdate) {
  // Linear back-off: every check without news adds another 100 seconds.
  return std::chrono::seconds(100) * (int64_t(noUpdate) + 1);
}

common::Time calculateNextCrawl(const Feed& feed) { return common::Time::Now().Add(checkGap(feed.NoUpdate)); }

}  // namespace feeds
