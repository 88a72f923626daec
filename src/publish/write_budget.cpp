/*
 * Keeps a log of timed costs per account and tests new writes against a sliding hour and a sliding
 * day. SpentUntil only drops expired entries and answers; the caller records the write with Spend.
 * Each log must stay oldest first, since both the pruning and the search for a free time walk it
 * from the front.
 */
#include "publish/write_budget.h"

#include <algorithm>

namespace publish {

namespace {

constexpr std::chrono::hours kHour{1};
constexpr std::chrono::hours kDay{24};

}  // namespace

void WriteBudget::Seed(std::string_view account, std::vector<Clock::time_point> times, int points) {
  std::sort(times.begin(), times.end());
  // Creates the entry even when times is empty, so an account without past writes also counts as
  // seeded.
  auto& writes = accounts_[std::string(account)];
  std::deque<std::pair<Clock::time_point, int>> seeded;
  for (Clock::time_point at : times) seeded.emplace_back(at, points);
  seeded.insert(seeded.end(), writes.begin(), writes.end());
  writes = std::move(seeded);
}

std::optional<WriteBudget::Clock::time_point> WriteBudget::SpentUntil(std::string_view account, int points,
                                                                      Clock::time_point now) {
  auto found = accounts_.find(account);
  if (found == accounts_.end()) return std::nullopt;
  auto& writes = found->second;
  while (!writes.empty() && writes.front().first <= now - kDay) writes.pop_front();
  // Each window: the earliest time at which the points spent within the window before it,
  // plus these, fit; the writes leave the window oldest first.
  auto freeAt = [&](std::chrono::hours window, int budget) -> std::optional<Clock::time_point> {
    // With 4999 points spent this hour and 3 asked, 5002 exceeds 5000; once the oldest write,
    // costing 3, expires, 4999 fits.
    int spent = points;
    for (const auto& [at, cost] : writes)
      if (at > now - window) spent += cost;
    if (spent <= budget) return std::nullopt;
    for (const auto& [at, cost] : writes) {
      if (at <= now - window) continue;
      spent -= cost;
      if (spent <= budget) return at + window;
    }
    // Reached only when points alone exceed the budget.
    return now + window;
  };
  auto hourly = freeAt(kHour, kHourlyPoints);
  auto daily = freeAt(kDay, kDailyPoints);
  if (!hourly) return daily;
  if (!daily) return hourly;
  return std::max(*hourly, *daily);
}

void WriteBudget::Spend(std::string_view account, int points, Clock::time_point now) {
  auto& writes = accounts_[std::string(account)];
  writes.emplace_back(now, points);
}

}  // namespace publish
