/*
 * Runs each body on a jthread that marks its entry as ended under mu_, which Stop waits for up to
 * its bound, while the destructor joins without a time limit.
 */
#include "common/tasks.h"

namespace common {

// tasks_ is the last member and so is destroyed first, while the mu_ and ended_ that its threads
// use still exist.
Tasks::~Tasks() {
  for (Task& task : tasks_) task.thread.request_stop();
  // The jthreads join as the list goes.
}

void Tasks::Start(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  Task& task = tasks_.emplace_back();
  task.name = std::move(name);
  task.thread = std::jthread([this, &task, body = std::move(body)](std::stop_token stop) {
    body(stop);
    std::lock_guard ended(mu_);
    task.ended = true;
    ended_.notify_all();
  });
}

std::vector<std::string> Tasks::Stop(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  for (Task& task : tasks_) task.thread.request_stop();
  auto allEnded = [&] {
    for (const Task& task : tasks_)
      if (!task.ended) return false;
    return true;
  };
  ended_.wait_for(lock, bound, allEnded);
  std::vector<std::string> running;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->ended) {
      running.push_back(it->name);
      ++it;
      continue;
    }
    // Joining with mu_ held cannot deadlock: ended was set under the lock, so that thread has
    // already released it.
    it->thread.join();
    it = tasks_.erase(it);
  }
  return running;
}

}  // namespace common
