#pragma once

#include <cstdint>
#include <string>

#include "common/time.h"

namespace core {

// One statistics snapshot; never changed once published.
struct DashboardStats {
  int64_t TotalDomains = 0;
  int64_t HoldDomains = 0;
  int64_t PassDomains = 0;
  int64_t SkipDomains = 0;
  int64_t DeadDomains = 0;
  int64_t TotalFeeds = 0;
  int64_t PassFeeds = 0;
  int64_t SkipFeeds = 0;
  int64_t HoldFeeds = 0;
  int64_t DeadFeeds = 0;
  int64_t EmptyFeeds = 0;
  int64_t RSSFeeds = 0;
  int64_t AtomFeeds = 0;
  int64_t JSONFeeds = 0;
  int64_t UnknownFeeds = 0;
  int32_t HostsProcessed = 0;
  int64_t LivenessRate = 0;
  int64_t CrawlRate = 0;
  int64_t CheckRate = 0;
  common::Time UpdatedAt;
};

// Feeds known for one source host.
struct DomainStat {
  std::string Host;
  int64_t FeedsFound = 0;
};

}  // namespace core
