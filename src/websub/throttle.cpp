/*
 * Limits calls per id with token buckets that are refilled from elapsed time on each call, so no
 * timer is needed.
 */
#include "websub/throttle.h"

#include <algorithm>

namespace websub {

bool Throttle::Allow(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (buckets_.size() >= maxTracked_) buckets_.clear();
  auto [it, fresh] = buckets_.try_emplace(std::string(id), Bucket{double(burst_), now});
  Bucket& b = it->second;
  if (!fresh) {
    // With a 60 s refill, 30 s add half a token; idle time saves up no more than the burst.
    b.tokens = std::min<double>(burst_, b.tokens + std::chrono::duration<double>(now - b.at) /
                                                       std::chrono::duration<double>(refill_));
    // Moves on refusals too, since the time up to now is already credited.
    b.at = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace websub
