/*
 * Runs submitted tasks on threads that share one queue, and shuts down by sending empty tasks
 * through that same queue.
 */
#include "http/worker_pool.h"

namespace web {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queued) : tasks_(queued + threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // An empty task ends the thread.
      while (auto task = tasks_.Pop()) task();
    });
  }
}

WorkerPool::~WorkerPool() {
  // One empty task per thread, since each thread leaves its loop after taking one.
  for (std::size_t i = 0; i < threads_.size(); ++i) tasks_.Push(nullptr);
  for (auto& thread : threads_) thread.join();
}

bool WorkerPool::trySubmit(std::function<void()> task) { return tasks_.TryPush(std::move(task)); }

}  // namespace web
