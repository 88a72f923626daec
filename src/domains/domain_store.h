#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "domains/domain.h"
#include "storage/db.h"

// Every statement on the domains table. A domain's key is its host name without the TLD
// and its TLD.
namespace domains {

// Claims up to `limit` pass domains that are new, live, or failed with their retry due:
// live ones and then retries (oldest first) take up to half of `limit` (rounded up), new
// ones the rest; given unchecked before live before retries. A claimed domain is left to
// this node: no other claim returns it for `lease`, or until its outcome is written.
common::Result<std::vector<Domain>> ClaimDomainsToCrawl(storage::DB& db, int limit, std::chrono::seconds lease);
// A domain's key: its host without the TLD, and the TLD.
struct DomainKey {
  std::string host;
  std::string tld;
};
// The node's claims of domains still in flight last `lease` from now; a claim that ended
// (its outcome written) or ran out is left alone. The rows changed.
common::Result<int64_t> RenewDomainClaims(storage::DB& db, const std::vector<DomainKey>& keys,
                                          std::chrono::seconds lease);
// Claims of domains whose work did not start (or was cut short) end, so any node takes them at once.
common::Result<int64_t> ReleaseDomainClaims(storage::DB& db, const std::vector<DomainKey>& keys);
// Outcome of a liveness check (ends the claim); an empty error text means the host answered.
common::Result<void> markDomainLive(storage::DB& db, std::string_view host, std::string_view tld,
                                    std::string_view lastError);
// Outcome of a deep crawl (ends the claim); an empty error text means it is done for good. A failure is
// retried an hour later, or at `retryTime` when the site named one.
common::Result<void> markDomainCrawled(storage::DB& db, std::string_view host, std::string_view tld, int feedsFound,
                                       std::string_view lastError, std::optional<common::Time> retryTime = std::nullopt);
// Rows of host, status, crawled_at, feeds_found, last_error, tld; a row that does not scan is skipped.
std::vector<Domain> scanDomains(const storage::Rows& rows);

// Hosts without their TLD, statuses and TLDs for the import, one entry per row.
struct NewDomains {
  std::vector<std::string> hosts, statuses, tlds;
};
// The rows whose key is not known yet, in one statement (rows named twice are stored once);
// rows under a TLD outside tld_enum are left out. Takes the connection by value so that it
// goes back to the pool as soon as the statement ends. The rows stored.
common::Result<int64_t> insertNewDomains(storage::Conn conn, const NewDomains& rows);
// Pass domains not looked at yet (their first liveness check is due), counted up to `limit`,
// so that the cost stays bounded however many there are.
common::Result<int64_t> countUncheckedDomains(storage::Conn& conn, int64_t limit);
// One domain, left as it is when its key is known.
common::Result<int64_t> insertDomainUnlessKnown(storage::DB& db, std::string_view host, std::string_view status,
                                                std::string_view tld);

// Every domain under the TLD dead, in batches of 10,000 in host order, each its own
// statement: each batch starts where the last ended, so the whole costs one pass over the
// TLD's part of the (tld, host) index, and no batch holds a large transaction. The rows
// changed.
common::Result<int64_t> markDomainsOfTLDDead(storage::DB& db, std::string_view tld);
// The feeds under the TLD the same way, in URL order along the (tld, url) index; the TLD
// sync's one statement on feeds.
common::Result<int64_t> markFeedsOfTLDDead(storage::DB& db, std::string_view tld);

// The stored status of a domain; an error also when there is no such domain.
common::Result<std::string> domainStatus(storage::DB& db, std::string_view host, std::string_view tld);
// The domain stored (or kept) as pass and unchecked, for a crawl now.
common::Result<int64_t> storeDomainForPriorityCrawl(storage::DB& db, std::string_view host, std::string_view tld);
// Unchecked again, so the crawl loop starts over with the liveness check; miss_count stays.
common::Result<int64_t> requeueDomain(storage::DB& db, std::string_view host, std::string_view tld);

// The statuses moderation sets; Pass also clears the last error.
enum class Moderation { Hold, Pass, Skip, Drop };
common::Result<int64_t> setModeratedStatus(storage::DB& db, std::string_view host, std::string_view tld,
                                           Moderation status);
common::Result<int64_t> setModeratedStatus(storage::Tx& tx, std::string_view host, std::string_view tld,
                                           Moderation status);

// A domain as the dashboard lists it: host without its TLD, and a count of its feeds (which
// count depends on the listing).
struct ListedDomain {
  std::string host;
  std::string tld;
  std::string status;
  std::string last_error;
  int64_t feed_count = 0;

  std::string FullHost() const;
};
// Rows of host, tld, status, last_error and a feed count; tld and last_error may be NULL,
// a row with NULL elsewhere is skipped.
std::vector<ListedDomain> scanListedDomains(const storage::Rows& rows);

// Domains with the status, by TLD then host; feed_count is feeds_found.
common::Result<std::vector<ListedDomain>> domainsWithStatus(storage::DB& db, std::string_view status, int64_t limit,
                                                            int64_t offset);
// Domains under the TLD, by host, with tld left empty; feed_count is feeds_found.
common::Result<std::vector<ListedDomain>> domainsOfTLD(storage::DB& db, std::string_view tld, int64_t limit,
                                                       int64_t offset);
// Domains with the non-empty TLD and status, by most feeds found first when byFeedsFound,
// else by TLD then host.
common::Result<std::vector<ListedDomain>> filteredDomains(storage::DB& db, std::string_view tld,
                                                          std::string_view status, bool byFeedsFound, int64_t limit,
                                                          int64_t offset);

// One domain with the counts of its feeds (by their source host), their items and the feeds
// being published.
struct DomainState {
  std::string status;
  std::string last_error;
  common::Time crawled_at;
  int64_t miss_count = 0;
  int64_t feeds_found = 0;
  int64_t feed_count = 0;
  int64_t item_count = 0;
  int64_t publishing_feeds = 0;
};
// The domain of a full host name; nothing when there is none (a name under no known TLD
// included).
common::Result<std::optional<DomainState>> domainStateOf(storage::DB& db, std::string_view fullHost);

// Used by the feed views.

// Whether the TLD is one the database knows (a label of tld_enum).
common::Result<bool> IsKnownTLD(storage::DB& db, std::string_view tld);

}  // namespace domains
