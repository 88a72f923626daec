#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/metrics.h"

namespace common {

// A fixed-capacity queue between producers and workers: Push waits while it is full,
// TryPush refuses instead; Pop waits while it is empty. A given gauge follows the number of
// queued items. The forms with a stop token give up when a stop is asked for.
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

  // False, leaving the queue as it was, when stopped while waiting for room.
  bool Push(T value, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(value));
    if (depth_) depth_->Add();
    notEmpty_.notify_one();
    return true;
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
    return take();
  }

  // None once a stop is asked for, even when items are left: a stopping worker takes no more.
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); }) || stop.stop_requested()) return std::nullopt;
    return take();
  }

 private:
  T take() {
    T value = std::move(items_.front());
    items_.pop_front();
    if (depth_) depth_->Sub();
    notFull_.notify_one();
    return value;
  }

  std::size_t capacity_;
  metrics::Gauge* depth_;
  std::mutex mu_;
  std::condition_variable_any notFull_, notEmpty_;  // _any: the waits that take a stop token
  std::deque<T> items_;
};

}  // namespace common
