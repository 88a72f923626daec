#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace common {

// Waits until `until`, or less when a stop is asked for; false when it was stopped.
template <class Clock, class Duration>
bool SleepUntil(std::stop_token stop, std::chrono::time_point<Clock, Duration> until) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

// Waits `pause`, or less when a stop is asked for; false when it was stopped.
template <class Rep, class Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> pause) {
  return SleepUntil(stop, std::chrono::steady_clock::now() + pause);
}

// The process's long-running tasks, each on a thread of its own that is handed a stop token.
// Stop asks them all at once and waits for them a bounded time, so one slow task cannot
// hold the shutdown up; whatever has ended is joined.
class Tasks {
 public:
  Tasks() = default;
  // Asks the tasks still running to stop and joins them.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Start(std::string name, std::function<void(std::stop_token)> body);
  // Asks every task to stop and waits up to `bound` for them to end; gives the names of those
  // still running then (they are left to run).
  std::vector<std::string> Stop(std::chrono::milliseconds bound);

 private:
  struct Task {
    std::string name;
    bool ended = false;
    std::jthread thread;
  };
  std::mutex mu_;
  std::condition_variable ended_;
  std::list<Task> tasks_;  // a list: a task's thread refers to its entry while it runs
};

}  // namespace common
