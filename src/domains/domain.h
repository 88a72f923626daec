#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "domains/util.h"

namespace common::json {
class Writer;
}
namespace core {
struct Crawler;
}
namespace storage {
class Rows;
}

namespace domains {

struct Domain {
  std::string Host{};
  std::string Status{};
  common::Time CrawledAt{};
  int FeedsFound = 0;
  std::string LastError{};
  std::string TLD{};
  int MissCount = 0;

  std::string FullHost() const { return fullHost(Host, TLD); }
};

void writeJson(common::json::Writer& w, const Domain& d);

// Claims up to `limit` pass domains that are new, live, or failed with their retry due:
// unchecked before live before retries, oldest retry first. A claimed domain is left to
// this node: no other claim returns it for `lease`, or until its outcome is written.
common::Result<std::vector<Domain>> ClaimDomainsToCrawl(core::Crawler& c, int limit, std::chrono::seconds lease);
// Outcome of a liveness check (ends the claim); an empty error text means the host answered.
common::Result<void> markDomainLive(core::Crawler& c, std::string_view host, std::string_view tld,
                                    std::string_view lastError);
// Outcome of a deep crawl (ends the claim); an empty error text means it is done for good. A failure is
// retried an hour later, or at `retryTime` when the site named one.
common::Result<void> markDomainCrawled(core::Crawler& c, std::string_view host, std::string_view tld, int feedsFound,
                                       std::string_view lastError, std::optional<common::Time> retryTime = std::nullopt);
// Rows of host, status, crawled_at, feeds_found, last_error, tld; a row that does not scan is skipped.
std::vector<Domain> scanDomains(const storage::Rows& rows);

}  // namespace domains
