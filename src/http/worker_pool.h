#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"

namespace web {

// A fixed set of threads taking tasks from a bounded queue. A task that finds the queue full
// is refused at once rather than waited for, so a caller can answer "busy".
class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t queued);
  // Runs the queued tasks, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool trySubmit(std::function<void()> task);

 private:
  common::BoundedQueue<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
};

}  // namespace web
