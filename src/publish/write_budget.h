#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The write budgets of feed accounts, kept by the service so that it stays within them and
// the PDS never has to refuse a write.
namespace publish {

// Points a repository write costs on the PDS; an account may spend kHourlyPoints an hour and
// kDailyPoints a day.
inline constexpr int kCreatePoints = 3;
inline constexpr int kUpdatePoints = 2;
inline constexpr int kHourlyPoints = 5000;
inline constexpr int kDailyPoints = 35000;

// The writes of the last day of each account, as (time, points). Held by one task.
class WriteBudget {
 public:
  using Clock = std::chrono::system_clock;

  // Whether the account has seen its past writes (Seed); a budget not seeded knows nothing of
  // the writes before this process.
  bool Seeded(std::string_view account) const { return accounts_.contains(account); }
  // The account's writes before this process (its posts of the last day), each `points`.
  void Seed(std::string_view account, std::vector<Clock::time_point> times, int points);
  // When the account may spend `points` within both budgets: none when it may now.
  std::optional<Clock::time_point> SpentUntil(std::string_view account, int points, Clock::time_point now);
  void Spend(std::string_view account, int points, Clock::time_point now);

 private:
  std::map<std::string, std::deque<std::pair<Clock::time_point, int>>, std::less<>> accounts_;
};

}  // namespace publish
