#include "domains/domain.h"

#include <algorithm>
#include <optional>

#include "core/crawler.h"
#include "storage/db.h"

namespace domains {

namespace {

using storage::WallClock;

// A failure pushes the next attempt an hour ahead and counts a miss; the 100th miss in a
// row puts the domain on hold, out of the crawl queue.
constexpr std::string_view kFailedSet =
    "crawled_at = $1, last_error = $2, miss_count = miss_count + 1, claimed_until = '-infinity', "
    "status = CASE WHEN miss_count + 1 >= 100 THEN 'hold' ELSE status END";

WallClock retryAt() { return WallClock{common::Time::Now().Add(core::ErrorRetryDelay)}; }

}  // namespace

std::vector<Domain> scanDomains(const storage::Rows& rows) {
  std::vector<Domain> out;
  out.reserve(size_t(rows.size()));
  for (storage::Row row : rows) {
    Domain d;
    std::optional<int> feedsFound;
    std::optional<std::string> lastError;
    if (!row.Scan(&d.Host, &d.Status, &d.CrawledAt, &feedsFound, &lastError, &d.TLD)) continue;
    d.FeedsFound = feedsFound.value_or(0);
    d.LastError = storage::StringValue(lastError);
    out.push_back(std::move(d));
  }
  return out;
}

common::Result<std::vector<Domain>> ClaimDomainsToCrawl(core::Crawler& c, int limit, std::chrono::seconds lease) {
  // Each kind of due domain is read in order from its own partial index, at most `limit`
  // in all, the retries after the new and live ones (whose crawled_at lies in year 1); one
  // condition with OR between the kinds would read the whole table. Rows another node
  // claimed, or is claiming now, are passed over; the locked rows are claimed by their
  // place (ctid), which their lock keeps for the statement.
  auto rows = c.db->Query(
      "WITH fresh AS MATERIALIZED (SELECT ctid FROM domains "
      "WHERE status = 'pass' AND crawled_at < '0001-01-02' AND last_error IS NULL AND claimed_until < NOW() "
      "ORDER BY crawled_at LIMIT $2 FOR UPDATE SKIP LOCKED), "
      "retry AS MATERIALIZED (SELECT ctid FROM domains "
      "WHERE status = 'pass' AND last_error IS NOT NULL AND crawled_at < $1 AND claimed_until < NOW() "
      "ORDER BY crawled_at LIMIT GREATEST(0, $2 - (SELECT COUNT(*) FROM fresh)) FOR UPDATE SKIP LOCKED) "
      "UPDATE domains SET claimed_until = NOW() + make_interval(secs => $3) "
      "WHERE ctid = ANY(ARRAY(SELECT ctid FROM fresh UNION ALL SELECT ctid FROM retry)) "
      "RETURNING host, status, crawled_at, feeds_found, last_error, tld",
      WallClock{common::Time::Now()}, limit, int(lease.count()));
  if (!rows) return std::unexpected(rows.error());
  std::vector<Domain> claimed = scanDomains(*rows);
  std::ranges::stable_sort(claimed, {}, &Domain::CrawledAt);
  return claimed;
}

common::Result<void> markDomainLive(core::Crawler& c, std::string_view host, std::string_view tld,
                                    std::string_view lastError) {
  common::Result<int64_t> r;
  if (lastError.empty()) {
    r = c.db->Exec("UPDATE domains SET crawled_at = $1, last_error = NULL, miss_count = 0, claimed_until = '-infinity' "
                   "WHERE host = $2 AND tld = $3",
                   WallClock{core::CrawlStateLive}, host, tld);
  } else {
    r = c.db->Exec("UPDATE domains SET " + std::string(kFailedSet) + " WHERE host = $3 AND tld = $4", retryAt(),
                   lastError, host, tld);
  }
  if (!r) return std::unexpected(r.error());
  return {};
}

common::Result<void> markDomainCrawled(core::Crawler& c, std::string_view host, std::string_view tld, int feedsFound,
                                       std::string_view lastError, std::optional<common::Time> retryTime) {
  common::Result<int64_t> r;
  if (lastError.empty()) {
    r = c.db->Exec(
        "UPDATE domains SET crawled_at = $1, feeds_found = $2, last_error = NULL, miss_count = 0, "
        "claimed_until = '-infinity' WHERE host = $3 AND tld = $4",
        WallClock{common::Time::Now()}, feedsFound, host, tld);
  } else {
    r = c.db->Exec("UPDATE domains SET " + std::string(kFailedSet) + ", feeds_found = $3 WHERE host = $4 AND tld = $5",
                   retryTime ? WallClock{*retryTime} : retryAt(), lastError, feedsFound, host, tld);
  }
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace domains
