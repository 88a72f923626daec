#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace common {

// A shared allowance of bytes (bodies in flight): a reader takes bytes before it holds them
// and gives them back when done, waiting while the allowance is spent.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t total) : total_(total) {}

  // Takes `bytes` (at most the whole budget), waiting until they are free or `deadline`
  // passes; false when they could not be had in time. A waiter holds nothing, so waiting
  // never blocks the holders it waits for.
  bool Acquire(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  // Takes `bytes` when they are free now, without waiting.
  bool TryAcquire(std::size_t bytes);
  void Release(std::size_t bytes);

  std::size_t total() const { return total_; }
  std::size_t inUse() const;

 private:
  const std::size_t total_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
};

}  // namespace common
