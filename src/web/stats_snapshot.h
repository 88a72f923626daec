#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"
#include "core/crawler.h"
#include "core/stats.h"

// The statistics shared by the nodes of one database: each node's activity (table
// node_activity) and the snapshot the statistics node computed from them (table
// stats_snapshot), which every web node serves.
namespace web {

// One node's share of the snapshot: its host crawls since start and its smoothed rates.
struct NodeActivity {
  int64_t hostsProcessed = 0;
  int64_t livenessRate = 0;
  int64_t crawlRate = 0;
  int64_t checkRate = 0;
};

// Writes this node's row (c.node.name), seen now.
common::Result<void> reportActivity(core::Crawler& c, const NodeActivity& activity);
// The sums over the nodes seen within the last minute.
common::Result<NodeActivity> clusterActivity(core::Crawler& c);

common::Result<void> storeSnapshot(core::Crawler& c, const core::DashboardStats& stats);
// The stored snapshot; none before the first one.
common::Result<std::optional<core::DashboardStats>> loadSnapshot(core::Crawler& c);

}  // namespace web
