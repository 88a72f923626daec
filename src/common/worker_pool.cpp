#include "common/worker_pool.h"

#include <algorithm>

namespace common {

WorkerPool::WorkerPool(std::size_t threads, std::size_t maxInFlight) : maxInFlight_(std::max<std::size_t>(1, maxInFlight)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
    threads_.emplace_back([this](std::stop_token stop) { run(stop); });
}

WorkerPool::~WorkerPool() { Finish(std::chrono::milliseconds(0)); }

void WorkerPool::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(work));
  }
  workReady_.notify_one();
}

void WorkerPool::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mu_);
      // Work posted before the stop is still done: a task's last steps free its resources.
      workReady_.wait(lock, stop, [&] { return !work_.empty(); });
      if (work_.empty()) return;
      next = std::move(work_.front());
      work_.pop_front();
    }
    next();
  }
}

bool WorkerPool::WaitForRoom(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // A stop ends the wait even when there is room.
  return changed_.wait(lock, stop, [&] { return inFlight_ < maxInFlight_; }) && !stop.stop_requested();
}

bool WorkerPool::Spawn(Task<void> task, std::stop_token stop) {
  {
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, stop, [&] { return inFlight_ < maxInFlight_; }) || stop.stop_requested()) return false;
    inFlight_ += 1;
  }
  std::move(task).Start(*this, abort_.get_token(), [this] { taskEnded(); });
  return true;
}

void WorkerPool::taskEnded() {
  // Under the lock: once it is released, Finish may return and the pool go.
  std::lock_guard lock(mu_);
  inFlight_ -= 1;
  changed_.notify_all();
}

std::size_t WorkerPool::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

std::size_t WorkerPool::Room() const {
  std::lock_guard lock(mu_);
  return maxInFlight_ - inFlight_;
}

void WorkerPool::Finish(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  auto idle = [&] { return inFlight_ == 0; };
  if (!changed_.wait_for(lock, grace, idle)) {
    abort_.request_stop();
    changed_.wait(lock, idle);
  }
}

}  // namespace common
