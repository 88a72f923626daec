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

// One round of the TLD sync: a sync now, then the line that names the next one (12:00 UTC),
// whose time it gives.
common::Time TLDSyncRound(core::Crawler& c);
common::Result<void> syncTLDs(core::Crawler& c);
// The official list from the TLD list URL setting: lowercased, without comments and empty lines.
common::Result<TLDSet> fetchOfficialTLDs();
// The labels tld_enum holds now.
common::Result<TLDSet> getEnumTLDs(core::Crawler& c);

// syncTLDs, printing why it failed.
void runTLDSync(core::Crawler& c);

// When the daily sync runs next and the line that says so.
struct TLDSyncPlan {
  common::Time at{};
  std::string announcement{};
};
// 12:00:00 UTC of now's UTC day, or of the next day once that moment has passed.
TLDSyncPlan planNextTLDSync(const common::Time& now);

}  // namespace domains
