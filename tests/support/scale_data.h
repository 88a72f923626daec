#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "storage/db.h"

namespace support {

// Row counts of a synthetic database.
struct ScaleSize {
  int64_t domains = 0;
  int64_t feeds = 0;
  int64_t items = 0;
};

// Fills an empty database that holds the service's schema with synthetic rows in the shapes
// of a long-running deployment: the TLD mix of the web, the domain status and crawl-state mix
// after weeks of crawling, feed types, statuses and schedules, and item titles drawn from a
// vocabulary by word frequency (rank 0 is the commonest word). The same seed gives the same
// rows. Secondary indexes are dropped during the load and built again after it; ends with
// VACUUM ANALYZE, as autovacuum would have left the tables.
common::Result<void> FillScaleDatabase(storage::DB& db, const ScaleSize& size, uint64_t seed = 1);

// The vocabulary's word of a frequency rank (0 ≤ rank < kScaleWords).
std::string ScaleWord(int rank);
inline constexpr int kScaleWords = 32768;

}  // namespace support
