#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "node/crawler.h"
#include "node/stats.h"
#include "storage/db.h"

namespace web {

// Computes a snapshot and publishes it under statsMu.
void UpdateStats(core::Crawler& c);
// UpdateStats, then 10 seconds of sleep, until stopped.
void StartStatsLoop(core::Crawler& c, std::stop_token stop);
// The latest snapshot; all zeros with UpdatedAt = now before the first one. Never fails.
common::Result<core::DashboardStats> GetDashboardStats(core::Crawler& c);

common::Result<core::DashboardStats> calculateStats(core::Crawler& c);
common::Result<void> collectDomainStats(core::Crawler& c, core::DashboardStats& stats);
common::Result<void> collectFeedStats(core::Crawler& c, core::DashboardStats& stats);
// One page of the feed counts per (TLD, source host), in that order; empty when the query
// fails. A page that starts where one of the last 10 seconds started or ended is read from
// the index at its key, so paging through the list costs the same at every depth.
std::vector<core::DomainStat> fetchAllDomainsFromDB(storage::DB& db, int64_t limit, int64_t offset);

// Decimal digits grouped by three with "," (1234567 → "1,234,567").
std::string commaFormat(int64_t n);

}  // namespace web
