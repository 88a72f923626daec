#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "common/time.h"
#include "storage/advisory_locks.h"

namespace core {

// A task that one node of a deployment runs at a time: the node that holds its lock.
struct SingletonTask {
  const char* name;  // as the log lines name it
  int32_t key;       // its advisory lock, within storage::kLockSpace
};

inline constexpr SingletonTask kTLDSyncTask{"TLD sync", 1};
inline constexpr SingletonTask kImportTask{"domain list import", 2};
inline constexpr SingletonTask kCleanupTask{"cleanup", 3};
inline constexpr SingletonTask kMaintenanceTask{"maintenance", 4};
inline constexpr SingletonTask kStatisticsTask{"statistics", 5};

// One round of a task, which ends early at a stop; gives when the next round is due, none
// when no round follows.
using Round = std::function<std::optional<common::Time>(std::stop_token)>;

// Elects, through advisory locks, the node that runs each singleton task. The holder keeps
// a lock until it stops or dies; the others try it every `retry`, so the task moves within
// the server's keepalive time plus `retry` after a holder vanished. A node that takes a
// task (again) starts it as a fresh start would: its first round at once.
class Singletons {
 public:
  Singletons(std::string conninfo, std::chrono::seconds retry) : locks_(std::move(conninfo)), retry_(retry) {}

  // Whether this node holds the task's lock now (taking it when it is free); prints the
  // line that says so when this node has just taken it or lost it.
  bool Holds(const SingletonTask& task);
  // Until stopped: runs the task's rounds while this node holds its lock, confirming the
  // lock at least every `retry`, and waits for the lock otherwise. `next` is when the first
  // round is due while the lock is held from the start (a caller that ran it already).
  void Run(const SingletonTask& task, const Round& round, std::stop_token stop,
           std::optional<common::Time> next = common::Time::Now());

 private:
  storage::AdvisoryLocks locks_;
  std::chrono::seconds retry_;
  std::mutex mu_;
  std::set<int32_t> holding_;  // as last printed
};

}  // namespace core
