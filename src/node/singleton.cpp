/*
 * Runs a task's rounds on the node that holds its advisory lock. Run asks Holds before each round
 * and between rounds, and Holds prints a line only when the answer differs from the one in
 * holding_.
 */
#include "node/singleton.h"

#include <cstdio>

#include "common/tasks.h"
#include "common/text.h"

namespace core {

bool Singletons::Holds(const SingletonTask& task) {
  auto held = locks_.Hold(task.key);
  // An error while asking counts as not holding the lock.
  const bool holds = held && *held;
  std::lock_guard lock(mu_);
  if (holds && holding_.insert(task.key).second) {
    std::printf("Node: this node runs the %s\n", task.name);
  } else if (!holds && holding_.erase(task.key) > 0) {
    std::printf("Node: this node no longer runs the %s%s%s\n", task.name, held ? "" : ": ",
                held ? "" : common::EscapeControls(held.error().message).c_str());
  }
  return holds;
}

void Singletons::Run(const SingletonTask& task, const Round& round, std::stop_token stop,
                     std::optional<common::Time> next) {
  bool holding = Holds(task);
  while (!stop.stop_requested()) {
    if (!holding) {
      if (!common::SleepFor(stop, retry_)) return;
      holding = Holds(task);
      if (holding) next = common::Time::Now();
      continue;
    }
    if (next && *next <= common::Time::Now()) next = round(stop);
    // With a retry_ of 10 seconds, a round due in 3 wakes the loop after 3, and one due in an hour
    // after 10, to confirm the lock.
    auto wake = common::Time::Now().instant + retry_;
    if (next && next->instant < wake) wake = next->instant;
    if (!common::SleepUntil(stop, wake)) return;
    holding = Holds(task);
    // The old plan is dropped, as another node may run the task meanwhile; taking the lock again
    // sets next to now.
    if (!holding) next = std::nullopt;
  }
}

}  // namespace core
