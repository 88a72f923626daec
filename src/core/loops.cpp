/*
 * Repeats database upkeep on the calling thread, which is held until a stop is requested. Errors
 * are printed and the schedule goes on, so a failed round is simply tried again at its next turn.
 */
#include "core/loops.h"

#include <cstdio>

#include "common/tasks.h"

namespace core {

using Clock = std::chrono::steady_clock;

void StartMaintenanceLoop(Crawler& c, std::stop_token stop) {
  constexpr std::chrono::hours analyzeEvery{1}, vacuumEvery{24};
  auto nextAnalyze = Clock::now() + analyzeEvery;
  auto nextVacuum = Clock::now() + vacuumEvery;
  while (common::SleepUntil(stop, std::min(nextAnalyze, nextVacuum))) {
    auto now = Clock::now();
    if (now >= nextVacuum) {
      // Advances from the previous deadline, not from now, so the time a run takes doesn't shift
      // the schedule.
      nextVacuum += vacuumEvery;
      std::printf("Running VACUUM...\n");
      if (auto r = c.db->Exec("VACUUM"); !r) {
        std::printf("VACUUM error: %s\n", r.error().message.c_str());
      } else {
        std::printf("VACUUM complete\n");
      }
    }
    if (now >= nextAnalyze) {
      nextAnalyze += analyzeEvery;
      if (auto r = c.db->Exec("ANALYZE"); !r) std::printf("ANALYZE error: %s\n", r.error().message.c_str());
    }
  }
}

void StartCleanupLoop(const std::function<common::Result<int64_t>()>& cleanup, std::stop_token stop) {
  // The stop is looked at only between runs, so cleanup runs once even if it was already
  // requested.
  do {
    if (auto removed = cleanup(); !removed) {
      std::printf("Cleanup error: %s\n", removed.error().message.c_str());
    } else if (*removed > 0) {
      std::printf("Cleanup: removed %lld old items\n", (long long)*removed);
    }
  } while (common::SleepFor(stop, std::chrono::hours(168)));
}

}  // namespace core
