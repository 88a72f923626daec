#pragma once

#include <cstdint>

#include "common/error.h"
#include "storage/db.h"

// The hosts per TLD under a feed filter, kept as counts of hosts per TLD and set of kinds of
// feed (see the schema's feed_host_sets): the fold that keeps them.
namespace feeds {

// Folds the hosts that feed_host_dirty queues into their sets and the counts, 10,000 queued
// rows a transaction, until the queue is empty or a million are taken; gives the rows taken.
// One fold at a time in the database: while another one runs, this one takes nothing.
common::Result<int64_t> FoldFeedHostSets(storage::DB& db);

}  // namespace feeds
