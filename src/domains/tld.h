#pragma once

#include <set>
#include <string>

#include "common/error.h"
#include "common/time.h"

namespace common {
class Tasks;
}
namespace core {
struct Crawler;
}

// Keeping tld_enum in step with IANA's list of top-level domains. Labels are only ever
// added; the domains and feeds of a TLD that IANA no longer lists are marked dead.
namespace domains {

using TLDSet = std::set<std::string>;

// One round of the TLD sync: a sync now, then the line that names the next one, whose time
// it gives. `failures` counts the failed syncs in a row and is kept by the caller between rounds.
common::Time TLDSyncRound(core::Crawler& c, int& failures);
common::Result<void> syncTLDs(core::Crawler& c);
// The official list from the TLD list URL setting: lowercased, without comments and empty lines.
common::Result<TLDSet> fetchOfficialTLDs();
// The labels tld_enum holds now.
common::Result<TLDSet> getEnumTLDs(core::Crawler& c);

// syncTLDs, printing why it failed; true when it worked.
bool runTLDSync(core::Crawler& c);

// When the sync runs next and the line that says so.
struct TLDSyncPlan {
  common::Time at{};
  std::string announcement{};
};
// After a sync that worked (`failures` 0): 12:00:00 UTC of now's UTC day, or of the next day
// once that moment has passed. After `failures` failed syncs in a row: a retry 1 minute
// later, doubling with each failure up to an hour, so that a registry outage does not leave
// the labels a day behind.
TLDSyncPlan planNextTLDSync(const common::Time& now, int failures);

}  // namespace domains
