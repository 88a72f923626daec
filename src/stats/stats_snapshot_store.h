#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "node/stats.h"
#include "stats/stats_history.h"
#include "storage/db.h"

// The statistics shared by the nodes of one database: each node's activity (table
// node_activity) and the snapshot the statistics node computed from them (table
// stats_snapshot), which every web node serves.
namespace core {

// One node's share of the snapshot: its host crawls since start and its smoothed rates.
struct NodeActivity {
  int64_t hostsProcessed = 0;
  int64_t livenessRate = 0;
  int64_t crawlRate = 0;
  int64_t checkRate = 0;
  MinuteFigures lastMinute;  // what the node did in the last minute
};

// Writes the node's row, seen now.
common::Result<void> reportActivity(storage::DB& db, std::string_view node, const NodeActivity& activity);
// The sums over the nodes seen within the last minute.
common::Result<NodeActivity> clusterActivity(storage::DB& db);

common::Result<void> storeSnapshot(storage::DB& db, const DashboardStats& stats);
// The stored snapshot; none before the first one.
common::Result<std::optional<DashboardStats>> loadSnapshot(storage::DB& db);

}  // namespace core
