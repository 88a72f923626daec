#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/error.h"
#include "core/crawler.h"

namespace core {

// Hourly ANALYZE and daily VACUUM, neither at start. Never returns.
void StartMaintenanceLoop(Crawler& c);

// Runs the cleanup (which gives the number of rows removed) at start and then every 7 days. Never returns.
void StartCleanupLoop(const std::function<common::Result<int64_t>()>& cleanup);

}  // namespace core
