#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "common/error.h"
#include "core/crawler.h"

namespace core {

// Hourly ANALYZE and daily VACUUM, neither at start, until stopped.
void StartMaintenanceLoop(Crawler& c, std::stop_token stop);

// Runs the cleanup (which gives the number of rows removed) at start and then every 7 days, until stopped.
void StartCleanupLoop(const std::function<common::Result<int64_t>()>& cleanup, std::stop_token stop);

}  // namespace core
