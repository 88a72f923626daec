#pragma once

#include <chrono>

#include "common/time.h"
#include "parse/feed.h"

// When a feed is checked again.
namespace feeds {

// 100 s × (noUpdate + 1), before any ceiling.
std::chrono::seconds checkGap(int noUpdate);
// When a feed with this many checks without news is next due: now + checkGap(NoUpdate).
common::Time calculateNextCrawl(const Feed& feed);

}  // namespace feeds
