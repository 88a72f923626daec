#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "storage/db.h"

// The figures of the statistics round over time: one point a minute for the last day, in
// the table stats_history, so that every web node serves the same series and a restart
// keeps it.
namespace core {

// What happened in one minute, per minute (one node's, or the sum of the nodes').
struct MinuteFigures {
  int64_t liveness = 0;  // liveness checks
  int64_t crawls = 0;    // host crawls
  int64_t checks = 0;    // feed checks
  int64_t posts = 0;     // posts published
  int64_t items = 0;     // items stored (new or changed)
  int64_t failures = 0;  // failed feed checks and posts
};

// One minute of the series.
struct HistoryPoint {
  common::Time minute;
  MinuteFigures figures;
  int64_t publishQueue = 0;  // items of approved feeds waiting, counted up to kQueueCountCap
};

// Minutes kept: a day.
inline constexpr int kHistoryMinutes = 1440;
// The publish queue is counted up to this, so that its count costs the same however long it grows.
inline constexpr int64_t kQueueCountCap = 100000;

// The publish queue's length up to kQueueCountCap: the unpublished items of approved feeds.
common::Result<int64_t> countPublishQueue(storage::DB& db);
// Writes the point of the current minute (the database's clock) over the one a day older.
common::Result<void> storeHistoryPoint(storage::DB& db, const MinuteFigures& figures, int64_t publishQueue);
// The points of the last day, oldest first.
common::Result<std::vector<HistoryPoint>> loadHistory(storage::DB& db);

}  // namespace core
