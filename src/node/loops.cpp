/*
 * Builds the rounds of the periodic database upkeep as closures that do what is due and return the
 * time of their next call. A failure is printed and does not end the schedule.
 */
#include "node/loops.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "common/text.h"

namespace core {

Round MaintenanceRounds(Crawler& c) {
  static constexpr std::chrono::hours analyzeEvery{1}, vacuumEvery{24};
  struct Plan {
    std::optional<common::Time> analyze, vacuum;
  };
  // Shared, because a Round is a std::function and may be copied: all copies then follow one plan.
  auto plan = std::make_shared<Plan>();
  return [&c, plan](std::stop_token) -> std::optional<common::Time> {
    auto now = common::Time::Now();
    if (!plan->analyze) {
      plan->analyze = now.Add(analyzeEvery);
      plan->vacuum = now.Add(vacuumEvery);
      return std::min(*plan->analyze, *plan->vacuum);
    }
    if (now >= *plan->vacuum) {
      // Counted from the time it was due, not from now, so late rounds do not shift the schedule.
      // It moves before the statement runs, so a failed VACUUM waits for its next turn.
      plan->vacuum = plan->vacuum->Add(vacuumEvery);
      std::printf("Running VACUUM...\n");
      if (auto r = c.db->Exec("VACUUM"); !r) {
        std::printf("VACUUM error: %s\n", common::EscapeControls(r.error().message).c_str());
      } else {
        std::printf("VACUUM complete\n");
      }
    }
    if (now >= *plan->analyze) {
      plan->analyze = plan->analyze->Add(analyzeEvery);
      if (auto r = c.db->Exec("ANALYZE"); !r)
        std::printf("ANALYZE error: %s\n", common::EscapeControls(r.error().message).c_str());
    }
    return std::min(*plan->analyze, *plan->vacuum);
  };
}

Round CleanupRounds(std::function<common::Result<int64_t>()> cleanup) {
  return [cleanup = std::move(cleanup)](std::stop_token) -> std::optional<common::Time> {
    if (auto removed = cleanup(); !removed) {
      std::printf("Cleanup error: %s\n", common::EscapeControls(removed.error().message).c_str());
    } else if (*removed > 0) {
      std::printf("Cleanup: removed %lld old items\n", (long long)*removed);
    }
    // Counted from the end of the cleanup, and the same 7 days after a failed one.
    return common::Time::Now().Add(std::chrono::hours(168));
  };
}

}  // namespace core
