#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "common/metrics.h"

namespace common {

// A fixed-capacity queue between producers and workers: Push waits while it is full,
// TryPush refuses instead; Pop waits while it is empty. A given gauge follows the number of
// queued items.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity, metrics::Gauge* depth = nullptr) : capacity_(capacity), depth_(depth) {}

  void Push(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    if (depth_) depth_->Add();
    notEmpty_.notify_one();
  }

  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    if (depth_) depth_->Add();
    notEmpty_.notify_one();
    return true;
  }

  // Up to `most` items, waiting at most `wait` for the first; none when the wait ran out.
  template <class Duration>
  std::vector<T> PopUpTo(std::size_t most, Duration wait) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_for(lock, wait, [&] { return !items_.empty(); });
    std::vector<T> out;
    while (!items_.empty() && out.size() < most) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      if (depth_) depth_->Sub();
    }
    if (!out.empty()) notFull_.notify_all();
    return out;
  }

  T Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    if (depth_) depth_->Sub();
    notFull_.notify_one();
    return value;
  }

 private:
  std::size_t capacity_;
  metrics::Gauge* depth_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
};

}  // namespace common
