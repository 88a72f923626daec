#pragma once

#include <chrono>
#include <span>
#include <string>

#include "common/time.h"
#include "parse/feed.h"
#include "parse/item.h"

// When a feed is checked again.
namespace feeds {

// 100 s × (noUpdate + 1), before any ceiling.
std::chrono::seconds checkGap(int noUpdate);
// When a feed with this many checks without news is next due: now + checkGap(NoUpdate).
common::Time calculateNextCrawl(const Feed& feed);

// Items a day of a document, from its dated items of the last 4 weeks (over the time its
// items span when that is shorter, at least an hour); -1 when none is dated.
double postingRate(std::span<const Item> items, const common::Time& now);

// What the gap after a check that got an answer is made from.
struct CadenceInput {
  int noUpdate = 0;                   // checks without news in a row, this one counted
  double postsPerDay = -1;            // Feed::PostsPerDay
  std::chrono::seconds minGap{0};     // the publisher's least gap (ttl, sy:, max-age)
  bool pushed = false;                // a hub pushes the feed's news
  std::chrono::seconds ceiling{86400};  // FEED_NOT_MODIFIED_MAX_SECONDS
};
struct Cadence {
  std::chrono::seconds gap;
  std::string reason;  // names the rule that set the gap, for the dashboard
};
// The gap: a twelfth of the mean time between posts (or, with no dated posts, 100 s), plus
// 100 s per check without news; at least the publisher's least gap and a pushed feed's
// safety poll; within 100 s and the ceiling.
Cadence nextCheckGap(const CadenceInput& in);

// The safety poll of a feed a hub pushes: hubs drop notifications.
inline constexpr std::chrono::hours kPushedSafetyPoll{6};

}  // namespace feeds
