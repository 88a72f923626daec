#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "common/error.h"
#include "node/crawler.h"
#include "node/singleton.h"

namespace core {

// The rounds of the hourly ANALYZE and the daily VACUUM; the first round only plans them,
// so neither runs at the start.
Round MaintenanceRounds(Crawler& c);

// The rounds of the cleanup (which gives the number of rows removed): one at the start, then
// one every 7 days.
Round CleanupRounds(std::function<common::Result<int64_t>()> cleanup);

}  // namespace core
