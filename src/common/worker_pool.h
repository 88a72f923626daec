#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/task.h"

namespace common {

// A few threads that run the steps of many tasks, with a bound on the tasks in flight: a
// loop starts one task per domain or feed, the task waits for the network without a thread
// and its parsing and database work runs here, never on the fetch engine's threads.
class WorkerPool final : public Executor {
 public:
  WorkerPool(std::size_t threads, std::size_t maxInFlight);
  // Stops what is still in flight (see Finish) and ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> work) override;

  // Starts the task once fewer than the bound are in flight, waiting for that; false, with
  // the task dropped, when `stop` comes first.
  bool Spawn(Task<void> task, std::stop_token stop);
  // Waits until a task may start at once; false when `stop` comes first.
  bool WaitForRoom(std::stop_token stop);
  std::size_t InFlight() const;
  std::size_t Room() const;

  // For an orderly stop: lets the tasks in flight end within `grace`, then stops the rest
  // (their fetches fail and their pauses end at once) and waits for them to end.
  void Finish(std::chrono::milliseconds grace);

 private:
  void run(std::stop_token stop);
  void taskEnded();

  const std::size_t maxInFlight_;
  std::stop_source abort_;  // the stop of every task started here
  mutable std::mutex mu_;
  std::condition_variable_any workReady_;
  std::condition_variable_any changed_;  // a task ended
  std::deque<std::function<void()>> work_;
  std::size_t inFlight_ = 0;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace common
