#include "feeds/parser.h"

namespace feeds {

common::Time calculateNextCrawl(const Feed& feed) {
  // Linear back-off without a cap: every check without news adds another 100 seconds.
  return common::Time::Now().Add(std::chrono::seconds(100) * (int64_t(feed.NoUpdate) + 1));
}

}  // namespace feeds
