#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "polite/robots.h"

namespace polite {

// The robots.txt rules of the sites crawled lately, by origin ("https://example.com"), in
// memory: an entry is kept for a day, and past `capacity` origins the oldest go first.
class RobotsCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RobotsCache(std::size_t capacity = 20000, Clock::duration keepFor = std::chrono::hours(24))
      : capacity_(capacity), keepFor_(keepFor) {}

  std::optional<RobotsRules> Find(const std::string& origin);
  void Store(const std::string& origin, RobotsRules rules);
  std::size_t Size();

 private:
  struct Entry {
    RobotsRules rules;
    Clock::time_point storedAt;
  };
  const std::size_t capacity_;
  const Clock::duration keepFor_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace polite
