/*
 * Keeps robots.txt rules per origin in one map, which a single mutex guards. Expiry is lazy: a
 * lookup drops the entry it finds too old, and a store sweeps the map only when a new origin meets
 * a full one. Lookups return copies, so no caller keeps a reference into the map.
 */
#include "polite/robots_cache.h"

#include <algorithm>
#include <vector>

namespace polite {

std::optional<RobotsRules> RobotsCache::Find(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(origin);
  if (it == entries_.end()) return std::nullopt;
  if (Clock::now() - it->second.storedAt >= keepFor_) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.rules;
}

void RobotsCache::Store(const std::string& origin, RobotsRules rules) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  if (entries_.size() >= capacity_ && !entries_.contains(origin)) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.storedAt >= keepFor_; });
    // Still full: the oldest tenth goes, so that this sort runs once per many stores.
    if (entries_.size() >= capacity_) {
      std::vector<std::pair<Clock::time_point, std::string>> byAge;
      byAge.reserve(entries_.size());
      for (const auto& [key, entry] : entries_) byAge.emplace_back(entry.storedAt, key);
      const std::size_t drop = std::max<std::size_t>(1, capacity_ / 10);
      // Pairs compare by time first, so the `drop` oldest land in front, unsorted: 2000 of 20000.
      std::nth_element(byAge.begin(), byAge.begin() + std::ptrdiff_t(drop - 1), byAge.end());
      for (std::size_t i = 0; i < drop; ++i) entries_.erase(byAge[i].second);
    }
  }
  entries_.insert_or_assign(origin, Entry{std::move(rules), now});
}

std::size_t RobotsCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace polite
