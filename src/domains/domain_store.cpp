#include "domains/domain_store.h"

#include <algorithm>

#include "node/crawler.h"
#include "urls/host.h"
#include "urls/url.h"
#include "storage/db.h"
#include "storage/sql_builder.h"

namespace domains {

namespace {

using storage::WallClock;

// A failure pushes the next attempt an hour ahead and counts a miss; the 100th miss in a
// row puts the domain on hold, out of the crawl queue.
constexpr std::string_view kFailedSet =
    "crawled_at = $1, last_error = $2, miss_count = miss_count + 1, claimed_until = '-infinity', "
    "status = CASE WHEN miss_count + 1 >= 100 THEN 'hold' ELSE status END";

// In a failed row crawled_at holds the time the retry falls due, not the time of the visit; the
// retry part of ClaimDomainsToCrawl compares it with now.
WallClock retryAt() { return WallClock{common::Time::Now().Add(core::ErrorRetryDelay)}; }

// Each text takes the host as $1 and the TLD as $2, so both setModeratedStatus overloads can bind
// the same two values whatever the status.
const char* moderationUpdate(Moderation status) {
  switch (status) {
    case Moderation::Hold:
      return "UPDATE domains SET status = 'hold' WHERE host = $1 AND tld = $2";
    case Moderation::Pass:
      return "UPDATE domains SET status = 'pass', last_error = NULL WHERE host = $1 AND tld = $2";
    case Moderation::Skip:
      return "UPDATE domains SET status = 'skip' WHERE host = $1 AND tld = $2";
    case Moderation::Drop:
      return "UPDATE domains SET status = 'drop' WHERE host = $1 AND tld = $2";
  }
  // Reached only by a value outside the enum, since all four cases return; with no default label,
  // compilers can warn when an enumerator is added.
  return "";
}

// Takes the query's result whole, so a listing can hand db.Query straight in and an error passes
// through unchanged. The query must select the five columns in the order scanListedDomains binds
// them.
common::Result<std::vector<ListedDomain>> listed(common::Result<storage::Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  return scanListedDomains(*rows);
}

}  // namespace

// Columns bind by position, so the RETURNING list of ClaimDomainsToCrawl must keep this order.
// feeds_found and last_error are read as optionals because they can be NULL. MissCount is not
// among the columns: it stays 0 here whatever the row holds.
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

common::Result<std::vector<Domain>> ClaimDomainsToCrawl(storage::DB& db, int limit, std::chrono::seconds lease) {
  // Each kind of due domain is read in order from its own partial index (ranges of crawled_at
  // with the order keep the planner on it; an equality would drop the order), at most `limit`
  // in all: live domains (their crawl due), then retries, take up to half, and new ones the
  // rest, so a long list of new domains (the import keeps one ahead) never holds back the
  // crawls and retries, nor do they the liveness checks. One condition with OR between the
  // kinds would read the whole table. Rows another node claimed, or is claiming now, are passed over; the
  // locked rows are claimed by their place (ctid), which their lock keeps for the statement.
  auto rows = db.Query(
      "WITH live AS MATERIALIZED (SELECT ctid FROM domains "
      "WHERE status = 'pass' AND crawled_at >= '0001-01-01 00:00:01' AND crawled_at < '0001-01-02' "
      "AND last_error IS NULL AND claimed_until < NOW() "
      "ORDER BY crawled_at LIMIT ($2 + 1) / 2 FOR UPDATE SKIP LOCKED), "
      "retry AS MATERIALIZED (SELECT ctid FROM domains "
      "WHERE status = 'pass' AND last_error IS NOT NULL AND crawled_at < $1 AND claimed_until < NOW() "
      "ORDER BY crawled_at LIMIT GREATEST(0, ($2 + 1) / 2 - (SELECT COUNT(*) FROM live)) FOR UPDATE SKIP LOCKED), "
      "fresh AS MATERIALIZED (SELECT ctid FROM domains "
      "WHERE status = 'pass' AND crawled_at < '0001-01-01 00:00:01' AND last_error IS NULL AND claimed_until < NOW() "
      "ORDER BY crawled_at LIMIT GREATEST(0, $2 - (SELECT COUNT(*) FROM live) - (SELECT COUNT(*) FROM retry)) "
      "FOR UPDATE SKIP LOCKED) "
      "UPDATE domains SET claimed_until = NOW() + make_interval(secs => $3) "
      "WHERE ctid = ANY(ARRAY(SELECT ctid FROM fresh UNION ALL SELECT ctid FROM live UNION ALL SELECT ctid FROM retry)) "
      "RETURNING host, status, crawled_at, feeds_found, last_error, tld",
      WallClock{common::Time::Now()}, limit, int(lease.count()));
  if (!rows) return std::unexpected(rows.error());
  std::vector<Domain> claimed = scanDomains(*rows);
  std::ranges::stable_sort(claimed, {}, &Domain::CrawledAt);
  return claimed;
}

namespace {

// The keys' claims that have neither ended nor run out last `lease` from now; a zero lease ends them.
common::Result<int64_t> setClaims(storage::DB& db, const std::vector<DomainKey>& keys, std::chrono::seconds lease) {
  // The two arrays are unnested side by side, so entry i of one belongs to entry i of the other;
  // both must grow together.
  std::vector<std::string> hosts, tlds;
  for (const DomainKey& key : keys) {
    hosts.push_back(key.host);
    tlds.push_back(key.tld);
  }
  // A lease of 300 moves the end to 300 seconds from now. A lease of 0 takes the ELSE branch, and
  // '-infinity' meets the claim's test claimed_until < NOW() at once. The last condition keeps a
  // claim already ended from being started again by a late renewal.
  return db.Exec(
      "UPDATE domains d SET claimed_until = CASE WHEN $3 > 0 THEN NOW() + make_interval(secs => $3) "
      "ELSE '-infinity' END FROM unnest($1::text[], $2::tld_enum[]) AS k(host, tld) "
      "WHERE d.host = k.host AND d.tld = k.tld AND d.claimed_until > NOW()",
      storage::textArray(hosts), storage::textArray(tlds), int(lease.count()));
}

}  // namespace

// The lease must be at least one second: setClaims reads zero or less as the end of the claims.
common::Result<int64_t> RenewDomainClaims(storage::DB& db, const std::vector<DomainKey>& keys,
                                          std::chrono::seconds lease) {
  return setClaims(db, keys, lease);
}

// Only claimed_until changes, so a released domain keeps its crawled_at and last_error and with
// them its place in the queue.
common::Result<int64_t> ReleaseDomainClaims(storage::DB& db, const std::vector<DomainKey>& keys) {
  return setClaims(db, keys, std::chrono::seconds(0));
}

// An update that matches no row still counts as success, because only a database error is passed
// on.
common::Result<void> markDomainLive(storage::DB& db, std::string_view host, std::string_view tld,
                                    std::string_view lastError) {
  common::Result<int64_t> r;
  if (lastError.empty()) {
    // Success stores the CrawlStateLive mark instead of the current time. With last_error NULL
    // this leaves the row among the claim's fresh ones, so the domain is handed out again for its
    // deep crawl.
    r = db.Exec("UPDATE domains SET crawled_at = $1, last_error = NULL, miss_count = 0, claimed_until = '-infinity' "
                "WHERE host = $2 AND tld = $3",
                   WallClock{core::CrawlStateLive}, host, tld);
  } else {
    // kFailedSet already uses $1 for the time and $2 for the error, so the key starts at $3; a
    // parameter added to that constant shifts the numbers here and in markDomainCrawled.
    r = db.Exec("UPDATE domains SET " + std::string(kFailedSet) + " WHERE host = $3 AND tld = $4", retryAt(),
                   lastError, host, tld);
  }
  if (!r) return std::unexpected(r.error());
  return {};
}

common::Result<void> markDomainCrawled(storage::DB& db, std::string_view host, std::string_view tld, int feedsFound,
                                       std::string_view lastError, std::optional<common::Time> retryTime) {
  common::Result<int64_t> r;
  if (lastError.empty()) {
    // A current time with no error fits neither part of the claim query, which is what keeps a
    // finished domain from being crawled again.
    r = db.Exec(
        "UPDATE domains SET crawled_at = $1, feeds_found = $2, last_error = NULL, miss_count = 0, "
        "claimed_until = '-infinity' WHERE host = $3 AND tld = $4",
        WallClock{common::Time::Now()}, feedsFound, host, tld);
  } else {
    // The feeds found before the failure are stored as well. A retry time named by the site
    // replaces only the hour's delay; the failure still adds to miss_count and can put the domain
    // on hold.
    r = db.Exec("UPDATE domains SET " + std::string(kFailedSet) + ", feeds_found = $3 WHERE host = $4 AND tld = $5",
                   retryTime ? WallClock{*retryTime} : retryAt(), lastError, feedsFound, host, tld);
  }
  if (!r) return std::unexpected(r.error());
  return {};
}

common::Result<int64_t> insertNewDomains(storage::Conn conn, const NewDomains& rows) {
  // The join with the enum's labels leaves out the rows no cast could store, instead of
  // failing the statement on the first of them.
  return conn.Exec(
      "INSERT INTO domains (host, status, tld) SELECT r.host, r.status, r.tld::tld_enum "
      "FROM unnest($1::text[], $2::text[], $3::text[]) AS r(host, status, tld) "
      "JOIN pg_enum e ON e.enumtypid = 'tld_enum'::regtype AND e.enumlabel = r.tld "
      "ON CONFLICT (host, tld) DO NOTHING",
      storage::textArray(rows.hosts), storage::textArray(rows.statuses), storage::textArray(rows.tlds));
}

common::Result<int64_t> countUncheckedDomains(storage::Conn& conn, int64_t limit) {
  // The range of literal times and the order keep the planner on the partial index of new domains.
  int64_t n = 0;
  auto counted = conn.QueryRow(
      "SELECT COUNT(*) FROM (SELECT 1 FROM domains WHERE crawled_at < '0001-01-01 00:00:01' "
      "AND status = 'pass' AND last_error IS NULL ORDER BY crawled_at LIMIT $1) AS due", limit).Scan(&n);
  if (!counted) return std::unexpected(counted.error());
  return n;
}

// A known key is a success with a count of 0, not an error, so callers who need to tell the two
// apart must look at the count.
common::Result<int64_t> insertDomainUnlessKnown(storage::DB& db, std::string_view host, std::string_view status,
                                                std::string_view tld) {
  return db.Exec("INSERT INTO domains (host, status, tld) VALUES ($1, $2, $3) ON CONFLICT (host, tld) DO NOTHING",
                 host, status, tld);
}

namespace {

// Marks dead, in batches of 10,000 in `key` order, the rows of `table` that `under` ($1 the
// TLD) selects, each batch its own statement starting after the last one's greatest key (the
// first from the start: $2 NULL), so the whole costs one pass over the index of (TLD, key);
// the rows changed.
common::Result<int64_t> markDeadInKeyOrder(storage::DB& db, const std::string& table, const std::string& under,
                                           const std::string& key, std::string_view tld) {
  constexpr int64_t kBatch = 10000;
  // The batch also takes rows that are dead already, so the key moves past them, while the update
  // touches only the others. The next batch starts strictly after the greatest key, so `key` must
  // be unique under one TLD, or rows sharing the last key would be passed over. `table`, `under`
  // and `key` become part of the SQL text; the TLD, start and size are bound.
  const std::string sql = "WITH batch AS MATERIALIZED (SELECT ctid AS place, " + key + " AS key FROM " + table +
                          " WHERE " + under + " AND (" + key + " > $2 OR $2 IS NULL) ORDER BY " + key +
                          " LIMIT $3), marked AS (UPDATE " + table +
                          " SET status = 'dead' WHERE ctid = ANY(ARRAY(SELECT place FROM batch)) "
                          "AND status IS DISTINCT FROM 'dead' RETURNING 1) "
                          "SELECT (SELECT MAX(key) FROM batch), (SELECT COUNT(*) FROM batch), (SELECT COUNT(*) FROM marked)";
  int64_t changed = 0;
  for (std::optional<std::string> after = std::string();;) {
    int64_t picked = 0, marked = 0;
    // An empty batch has no greatest key, so `after` may come back NULL. That is harmless to the
    // next round's *after, because picked is then 0 and the loop returns first.
    auto batch = db.QueryRow(sql, tld, storage::NullableString(*after), kBatch).Scan(&after, &picked, &marked);
    // Batches done before the error stay marked though their count is lost; a later run passes
    // over them and goes on with the rest.
    if (!batch) return std::unexpected(batch.error());
    changed += marked;
    // The test is on the rows picked, not marked, as a batch of dead rows marks 0 while more may
    // follow. 25,000 rows end with the third batch of 5,000; exactly 20,000 need a third, empty
    // one.
    if (picked < kBatch) return changed;
  }
}

}  // namespace

// The cast gives $1 the column's enum type, so a text that is no label of tld_enum is an error
// here, not an empty result.
common::Result<int64_t> markDomainsOfTLDDead(storage::DB& db, std::string_view tld) {
  return markDeadInKeyOrder(db, "domains", "tld = $1::tld_enum", "host", tld);
}

common::Result<int64_t> markFeedsOfTLDDead(storage::DB& db, std::string_view tld) {
  return markDeadInKeyOrder(db, "feeds", "tld = $1", "url", tld);
}

common::Result<std::string> domainStatus(storage::DB& db, std::string_view host, std::string_view tld) {
  std::string status;
  if (auto scanned = db.QueryRow("SELECT status FROM domains WHERE host = $1 AND tld = $2", host, tld).Scan(&status);
      !scanned)
    return std::unexpected(scanned.error());
  return status;
}

// A known domain goes back to the start of year 1 without an error, which sorts it to the front of
// the next claim. miss_count and claimed_until are left as they are.
common::Result<int64_t> storeDomainForPriorityCrawl(storage::DB& db, std::string_view host, std::string_view tld) {
  return db.Exec(
      "INSERT INTO domains (host, tld, status) VALUES ($1, $2, 'pass') ON CONFLICT (host, tld) DO UPDATE "
      "SET status = 'pass', crawled_at = '0001-01-01 00:00:00', last_error = NULL",
      host, tld);
}

// Unlike storeDomainForPriorityCrawl this never adds a row: a count of 0 tells the caller that the
// domain is not stored.
common::Result<int64_t> requeueDomain(storage::DB& db, std::string_view host, std::string_view tld) {
  return db.Exec(
      "UPDATE domains SET status = 'pass', crawled_at = '0001-01-01 00:00:00', last_error = NULL "
      "WHERE host = $1 AND tld = $2",
      host, tld);
}

common::Result<int64_t> setModeratedStatus(storage::DB& db, std::string_view host, std::string_view tld,
                                           Moderation status) {
  return db.Exec(moderationUpdate(status), host, tld);
}

// Runs inside the caller's transaction, so the new status holds only once that commits and is
// undone with it.
common::Result<int64_t> setModeratedStatus(storage::Tx& tx, std::string_view host, std::string_view tld,
                                           Moderation status) {
  return tx.Exec(moderationUpdate(status), host, tld);
}

std::string ListedDomain::FullHost() const { return urls::fullHost(host, tld); }

std::vector<ListedDomain> scanListedDomains(const storage::Rows& rows) {
  std::vector<ListedDomain> out;
  out.reserve(size_t(rows.size()));
  for (storage::Row row : rows) {
    ListedDomain d;
    std::optional<std::string> tld, lastError;
    // A skipped row still used up its place in the query's LIMIT, so a page can be shorter than
    // asked although more rows follow.
    if (!row.Scan(&d.host, &tld, &d.status, &lastError, &d.feed_count)) continue;
    d.tld = storage::StringValue(tld);
    d.last_error = storage::StringValue(lastError);
    out.push_back(std::move(d));
  }
  return out;
}

// tld is an enum column, so it sorts in the order of the enum's labels, not by letter; TLDs added
// by a later sync come last. TLD and host together are unique, which keeps the pages from
// overlapping while the table stands still.
common::Result<std::vector<ListedDomain>> domainsWithStatus(storage::DB& db, std::string_view status, int64_t limit,
                                                            int64_t offset) {
  return listed(db.Query(
      "SELECT host, tld, status, last_error, feeds_found FROM domains WHERE status = $1 "
      "ORDER BY tld, host LIMIT $2 OFFSET $3",
      status, limit, offset));
}

// The caller knows the TLD, so the query leaves it out; with four columns it cannot use
// scanListedDomains, which binds five. FullHost needs tld filled in first.
common::Result<std::vector<ListedDomain>> domainsOfTLD(storage::DB& db, std::string_view tld, int64_t limit,
                                                       int64_t offset) {
  auto rows = db.Query(
      "SELECT host, status, last_error, feeds_found FROM domains WHERE tld = $1 ORDER BY host LIMIT $2 OFFSET $3", tld,
      limit, offset);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ListedDomain> out;
  for (storage::Row row : *rows) {
    ListedDomain d;
    std::optional<std::string> lastError;
    if (!row.Scan(&d.host, &d.status, &lastError, &d.feed_count)) continue;
    d.last_error = storage::StringValue(lastError);
    out.push_back(std::move(d));
  }
  return out;
}

common::Result<std::vector<ListedDomain>> filteredDomains(storage::DB& db, std::string_view tld,
                                                          std::string_view status, bool byFeedsFound, int64_t limit,
                                                          int64_t offset) {
  std::vector<storage::Param> params;
  std::string where;
  // The value is pushed before the text is built, so the size of params is already its placeholder
  // number. With both filters the clause reads tld = $1 AND status = $2, and the limit and offset
  // become $3 and $4; with none they are $1 and $2.
  auto bind = [&](std::string_view column, storage::Param value) {
    params.push_back(std::move(value));
    where += (where.empty() ? " WHERE " : " AND ") + std::string(column) + " = $" + std::to_string(params.size());
  };
  if (!tld.empty()) bind("tld", storage::toParam(tld));
  if (!status.empty()) bind("status", storage::toParam(status));
  std::string statement = "SELECT host, tld, status, last_error, feeds_found FROM domains" + where;
  statement += byFeedsFound ? " ORDER BY feeds_found DESC, host" : " ORDER BY tld, host";
  params.push_back(storage::toParam(limit));
  statement += " LIMIT $" + std::to_string(params.size());
  params.push_back(storage::toParam(offset));
  statement += " OFFSET $" + std::to_string(params.size());
  auto res = db.run(statement, params, false);
  if (!res) return std::unexpected(res.error());
  return scanListedDomains(storage::Rows(std::move(*res)));
}

// The domain is found by its split key, but its feeds by the whole name in source_host, hence the
// third parameter. SUM over no feeds is NULL, which COALESCE turns into 0.
common::Result<std::optional<DomainState>> domainStateOf(storage::DB& db, std::string_view fullHost) {
  // The TLD is compared as text, so a name under no known TLD is simply not found.
  auto rows = db.Query(
      "SELECT d.status, d.last_error, d.crawled_at, d.miss_count, COALESCE(d.feeds_found, 0), "
      "(SELECT COUNT(*) FROM feeds f WHERE f.source_host = $3), "
      "(SELECT COALESCE(SUM(f.item_count), 0) FROM feeds f WHERE f.source_host = $3), "
      "(SELECT COUNT(*) FROM feeds f WHERE f.source_host = $3 AND f.publish_status = 'pass') "
      "FROM domains d WHERE d.host = $1 AND d.tld::text = $2",
      urls::stripTLD(fullHost), urls::getTLD(fullHost), fullHost);
  if (!rows) return std::unexpected(rows.error());
  DomainState s;
  std::optional<std::string> lastError;
  // The size is tested before row 0 is touched. A row that does not scan is reported like a
  // missing domain, not as an error.
  if (rows->size() == 0 || !(*rows)[0].Scan(&s.status, &lastError, &s.crawled_at, &s.miss_count, &s.feeds_found,
                                            &s.feed_count, &s.item_count, &s.publishing_feeds))
    return std::nullopt;
  s.last_error = storage::StringValue(lastError);
  return s;
}

// Used by the feed views.

common::Result<bool> IsKnownTLD(storage::DB& db, std::string_view tld) {
  // Asking the catalog makes an unknown TLD a plain false, where a cast to tld_enum would fail.
  // The match is exact, and the sync adds its labels in lower case.
  auto rows = db.Query("SELECT 1 FROM pg_enum WHERE enumtypid = 'tld_enum'::regtype AND enumlabel = $1", tld);
  if (!rows) return std::unexpected(rows.error());
  return rows->size() > 0;
}

}  // namespace domains
