#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace websub {

// Distributions taken per subscription: a burst, then one per refill interval. A hub that
// sends faster is answered 429 for the excess. The map is cleared when it grows past its
// bound, which forgives everyone at once rather than growing with junk ids (only known ids
// reach it).
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  Throttle(int burst, Clock::duration refill, std::size_t maxTracked = 100000)
      : burst_(burst), refill_(refill), maxTracked_(maxTracked) {}
  bool Allow(std::string_view id, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  const int burst_;
  const Clock::duration refill_;
  const std::size_t maxTracked_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace websub
