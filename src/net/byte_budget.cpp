/*
 * Counts the bytes in use under one mutex; Acquire sleeps on the condition variable that Release
 * signals.
 */
#include "net/byte_budget.h"

#include <algorithm>

namespace common {

bool ByteBudget::Acquire(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  bytes = std::min(bytes, total_);
  std::unique_lock lock(mu_);
  if (!freed_.wait_until(lock, deadline, [&] { return total_ - used_ >= bytes; })) return false;
  used_ += bytes;
  return true;
}

bool ByteBudget::TryAcquire(std::size_t bytes) {
  bytes = std::min(bytes, total_);
  std::lock_guard lock(mu_);
  if (total_ - used_ < bytes) return false;
  used_ += bytes;
  return true;
}

void ByteBudget::Release(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    // With a total of 100, a request for 150 takes 100; releasing 150 then stops at zero instead
    // of wrapping.
    used_ -= std::min(bytes, used_);
  }
  freed_.notify_all();
}

std::size_t ByteBudget::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace common
