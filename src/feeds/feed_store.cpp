/*
 * Builds the SQL that stores, schedules and lists feeds, and turns the rows back into Feed records
 * or small views of them. Full records are written by insertFeed and read by readFeed, which share
 * the column order of kFeedColumns, so a new column must be added in both at the same position. A
 * feed is first stored by saveNewFeed, handed to a node by ClaimFeedsDueForCheck, and written back
 * with its outcome by saveCheckedFeed, or given back by DeferFeedChecks or ReleaseFeedClaims. The
 * claim is held in the database alone, as a next_crawl_at moved into the future plus a lease on
 * the feed's site in check_hosts. Publishing state lives in the same rows but changes through
 * statements of its own, so an ordinary save leaves it alone unless told otherwise.
 */
#include "feeds/feed_store.h"

#include <algorithm>
#include <map>

#include "common/settings.h"
#include "common/text.h"
#include "links/short_link_store.h"
#include "urls/url.h"
#include "urls/host.h"
#include "feeds/item_store.h"
#include "handle/handle.h"
#include "storage/db.h"
#include "storage/sql_builder.h"
#include <optional>

namespace feeds {

namespace {

using storage::NullableString;
using storage::NullableTime;

// The publish status a new feed gets: the service's own feeds publish, English feeds of a
// known type wait for approval, everything else is never published.
std::string defaultPublishStatus(const Feed& f) {
  // Tested before language and type, so a feed on the service's own domain publishes whatever it
  // is written in.
  if (f.SourceHost.ends_with(common::Settings::Get().serviceDomain)) return PublishPass;
  // The dash keeps other codes out: "en" and "en-GB" count as English, "eng" does not, and neither
  // does "EN", as the comparison is case-sensitive.
  bool english = f.Language == "en" || f.Language.starts_with("en-");
  bool knownType = f.Type == "rss" || f.Type == "atom" || f.Type == "json";
  // Both conditions are needed for hold: an "en-US" feed of type "rss" waits for approval, while a
  // "de" one, or an English one of another type, is skipped.
  return english && knownType ? PublishHold : PublishSkip;
}

// PostgreSQL cannot store NUL in text, and one would fail the whole write.
std::string text(std::string_view s) { return common::StripNUL(s); }
storage::Param nullableText(std::string_view s) { return NullableString(common::StripNUL(s)); }

// Reads one row of kFeedColumns. A strict read fails on a NULL type or status; a lenient
// one reads them, and an empty category, as empty and "main".
common::Result<Feed> readFeed(const storage::Row& row, bool strict) {
  // Columns that may be NULL are scanned into optionals first and then flattened to empty or zero
  // values, so code that uses a Feed has no NULL to handle. URL, DiscoveredAt, PostsPerDay and
  // MinCheckSeconds are scanned straight into the record.
  Feed f;
  std::optional<std::string> type, category, title, description, language, siteURL, etag, lastModified, status,
      lastError, sourceURL, sourceHost, tld, publishStatus, publishAccount;
  std::optional<common::Time> lastCrawledAt, nextCrawlAt, lastBuildDate, lastErrorAt, oldestItemDate, newestItemDate,
      failingSince;
  std::optional<int> itemCount, noUpdate, failures;
  std::optional<std::string> contentHash, checkReason;
  std::optional<common::Time> pushedUntil;
  // Scan matches by position, not by name: the targets must stand in the order of kFeedColumns,
  // the same order in which insertFeed passes its values.
  if (auto scanned = row.Scan(&f.URL, &type, &category, &title, &description, &language, &siteURL, &f.DiscoveredAt,
                              &lastCrawledAt, &nextCrawlAt, &lastBuildDate, &etag, &lastModified, &status, &lastError,
                              &lastErrorAt, &sourceURL, &sourceHost, &tld, &itemCount, &oldestItemDate, &newestItemDate,
                              &noUpdate, &publishStatus, &publishAccount, &failingSince, &failures, &contentHash,
                              &f.PostsPerDay, &f.MinCheckSeconds, &checkReason, &pushedUntil);
      !scanned)
    return std::unexpected(scanned.error());
  // When both are NULL the message names the type, since it is tested first.
  if (strict && (!type || !status))
    return common::fail("cannot read feed " + f.URL + ": " + (type ? "status" : "type") + " is NULL");
  using storage::StringValue;
  using storage::TimeValue;
  f.Type = StringValue(type);
  f.Category = StringValue(category);
  // A NULL category becomes main in both modes. An empty string that is stored as such survives a
  // strict read and is replaced in a lenient one.
  if (!category || (!strict && f.Category.empty())) f.Category = CategoryMain;
  f.Title = StringValue(title);
  f.Description = StringValue(description);
  f.Language = StringValue(language);
  f.SiteURL = StringValue(siteURL);
  f.LastCrawledAt = TimeValue(lastCrawledAt);
  f.NextCrawlAt = TimeValue(nextCrawlAt);
  f.LastBuildDate = TimeValue(lastBuildDate);
  f.ETag = StringValue(etag);
  f.LastModified = StringValue(lastModified);
  f.Status = StringValue(status);
  f.LastError = StringValue(lastError);
  f.LastErrorAt = TimeValue(lastErrorAt);
  f.SourceURL = StringValue(sourceURL);
  f.SourceHost = StringValue(sourceHost);
  f.TLD = StringValue(tld);
  f.ItemCount = itemCount.value_or(0);
  f.OldestItemDate = TimeValue(oldestItemDate);
  f.NewestItemDate = TimeValue(newestItemDate);
  f.NoUpdate = noUpdate.value_or(0);
  // A NULL publish status reads as hold, so a feed without a decision waits for approval and does
  // not publish.
  f.PublishStatus = publishStatus.value_or(PublishHold);
  f.PublishAccount = StringValue(publishAccount);
  f.FailingSince = TimeValue(failingSince);
  f.Failures = failures.value_or(0);
  f.ContentHash = StringValue(contentHash);
  f.CheckReason = StringValue(checkReason);
  f.PushedUntil = TimeValue(pushedUntil);
  return f;
}

// Takes the query's result as it comes, so that a caller can wrap db.Query in one expression and a
// failed query passes through with its own error. The rows are read leniently, by way of
// scanFeeds.
common::Result<std::vector<Feed>> queryFeeds(const common::Result<storage::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  return scanFeeds(*rows);
}

}  // namespace

// `rest` becomes part of the SQL text, so values belong in parameters. The column list uses no
// placeholders, which leaves the numbering from $1 to the caller.
std::string selectFeeds(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kFeedColumns;
  sql += " FROM feeds ";
  sql += rest;
  return sql;
}

namespace {

// The parameters of insertFeed's statement; a statement built around it numbers its own after these.
constexpr int kFeedParams = 32;

// "$first, …" for `count` parameters.
std::string placeholders(int first, int count) {
  // placeholders(33, 6) gives "$33, $34, $35, $36, $37, $38", without a separator at either end; a
  // count of 0 gives an empty string.
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? ", $" : "$") + std::to_string(first + i);
  return out;
}

// "INSERT INTO feeds (<columns>) VALUES ($1, … $kFeedParams) " + conflict, run by `run` with the
// record's values as its arguments.
template <class Run>
auto insertFeed(const Feed& f, std::string_view conflict, Run run) {
  // The default is worked out for updates of known feeds too, but reaches an existing row only if
  // `conflict` writes publish_status; otherwise it matters for a new row alone.
  std::string publishStatus = f.PublishStatus.empty() ? defaultPublishStatus(f) : f.PublishStatus;
  std::string sql = "INSERT INTO feeds (";
  sql += kFeedColumns;
  sql += ") VALUES (" + placeholders(1, kFeedParams) + ") ";
  sql += conflict;
  // The result is whatever `run` returns, so one template serves both Exec and Query callers.
  // There are 32 values in the order of kFeedColumns; two of them swapped would still be accepted
  // wherever the types fit, and would land in each other's columns.
  return run(sql, text(f.URL), text(f.Type), text(f.Category), nullableText(f.Title), nullableText(f.Description),
             nullableText(f.Language), nullableText(f.SiteURL), f.DiscoveredAt, NullableTime(f.LastCrawledAt),
             NullableTime(f.NextCrawlAt), NullableTime(f.LastBuildDate), nullableText(f.ETag),
             nullableText(f.LastModified), text(f.Status), nullableText(f.LastError), NullableTime(f.LastErrorAt),
             nullableText(f.SourceURL), nullableText(f.SourceHost), nullableText(f.TLD), f.ItemCount,
             NullableTime(f.OldestItemDate), NullableTime(f.NewestItemDate), f.NoUpdate, text(publishStatus),
             nullableText(f.PublishAccount), NullableTime(f.FailingSince), f.Failures, nullableText(f.ContentHash),
             f.PostsPerDay, f.MinCheckSeconds, nullableText(f.CheckReason), NullableTime(f.PushedUntil));
}

}  // namespace

namespace {

// Columns missing from this list keep their stored value when the feed already exists:
// discovered_at, source_url, source_host, tld and pushed_until. A save from an older copy of the
// record therefore cannot undo them. The update has no WHERE, so a RETURNING clause put after it
// yields the row both for an insert and for an update, which saveCheckedFeed builds on.
std::string saveConflict(bool writePublishing) {
  std::string conflict =
      "ON CONFLICT(url) DO UPDATE SET type = EXCLUDED.type, category = EXCLUDED.category, title = EXCLUDED.title, "
      "description = EXCLUDED.description, language = EXCLUDED.language, site_url = EXCLUDED.site_url, "
      "last_crawled_at = EXCLUDED.last_crawled_at, next_crawl_at = EXCLUDED.next_crawl_at, "
      "last_build_date = EXCLUDED.last_build_date, etag = EXCLUDED.etag, last_modified = EXCLUDED.last_modified, "
      "status = EXCLUDED.status, last_error = EXCLUDED.last_error, last_error_at = EXCLUDED.last_error_at, "
      "item_count = EXCLUDED.item_count, oldest_item_date = EXCLUDED.oldest_item_date, "
      "newest_item_date = EXCLUDED.newest_item_date, no_update = EXCLUDED.no_update, "
      "failing_since = EXCLUDED.failing_since, fail_count = EXCLUDED.fail_count, content_hash = EXCLUDED.content_hash, "
      "posts_per_day = EXCLUDED.posts_per_day, min_check_seconds = EXCLUDED.min_check_seconds, "
      "check_reason = EXCLUDED.check_reason";
  // Left out by default of the caller's choice: a record loaded before a moderator changed the
  // approval would otherwise write the old status and account back over the new ones.
  if (writePublishing) conflict += ", publish_status = EXCLUDED.publish_status, publish_account = EXCLUDED.publish_account";
  return conflict;
}

}  // namespace

// Inserts or updates by URL. The URL is written as it stands in the record, while getFeed and
// feedExists look up the normalized form, so the record must already carry a normalized one to be
// found again.
common::Result<void> saveFeed(storage::DB& db, const Feed& f, bool writePublishing) {
  auto done = insertFeed(f, saveConflict(writePublishing),
                         [&](const std::string& sql, const auto&... args) { return db.Exec(sql, args...); });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Saves the feed and adds the check to its history in a single statement, so either both are
// stored or neither is. The history is a ring of slots: with a ring of 5, a newest check in slot 4
// sends the next to (4 + 1) % 5 = 0, where the upsert overwrites the oldest. A feed without checks
// has no newest slot and starts at 0. "Newest" goes by checked_at, so the times of successive
// checks must rise for the ring to advance.
common::Result<void> saveCheckedFeed(storage::DB& db, const Feed& f, bool writePublishing, const CheckRecord& check) {
  // The slot after the newest kept check's (a primary-key range of at most kChecksKept rows);
  // the statement's parts see the table as it was before it, so the ring moves by one.
  const std::string ring =
      " RETURNING url), newest AS (SELECT c.slot FROM feed_checks c, saved WHERE c.feed_url = saved.url "
      "ORDER BY c.checked_at DESC LIMIT 1) "
      "INSERT INTO feed_checks (feed_url, slot, checked_at, http_status, conditional, items_written, duration_ms, "
      "error) SELECT url, COALESCE((SELECT (slot + 1) % " + std::to_string(kChecksKept) +
      " FROM newest), 0), " + placeholders(kFeedParams + 1, 6) + " FROM saved ON CONFLICT (feed_url, slot) DO UPDATE SET "
      "checked_at = EXCLUDED.checked_at, http_status = EXCLUDED.http_status, conditional = EXCLUDED.conditional, "
      "items_written = EXCLUDED.items_written, duration_ms = EXCLUDED.duration_ms, error = EXCLUDED.error";
  // The feed's upsert becomes the `saved` part of the larger statement. Its RETURNING url, the
  // start of `ring`, supplies the feed_url of the history row.
  auto done = insertFeed(f, saveConflict(writePublishing), [&](const std::string& sql, const auto&... args) {
    // The check's own six values are numbered from kFeedParams + 1, that is $33 to $38. If
    // insertFeed passed another number of values, those placeholders would point at the wrong
    // arguments; this stops the build instead.
    static_assert(sizeof...(args) == kFeedParams);
    return db.Exec("WITH saved AS (" + sql + ring, args..., check.At, check.HttpStatus, check.Conditional,
                   (long long)check.ItemsWritten, (long long)check.DurationMs, nullableText(check.Error));
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Newest first by time, as slot numbers wrap around and say nothing about age. A feed without
// recorded checks gives an empty list, not an error. The URL is compared as given, without
// normalizing.
common::Result<std::vector<CheckRecord>> GetFeedChecks(storage::DB& db, std::string_view feedURL) {
  auto rows = db.Query(
      "SELECT checked_at, http_status, conditional, items_written, duration_ms, error FROM feed_checks "
      "WHERE feed_url = $1 ORDER BY checked_at DESC",
      feedURL);
  if (!rows) return std::unexpected(rows.error());
  std::vector<CheckRecord> out;
  for (const storage::Row& row : *rows) {
    CheckRecord r;
    std::optional<std::string> error;
    auto scanned = row.Scan(&r.At, &r.HttpStatus, &r.Conditional, &r.ItemsWritten, &r.DurationMs, &error);
    if (!scanned) return std::unexpected(scanned.error());
    r.Error = storage::StringValue(error);
    out.push_back(std::move(r));
  }
  return out;
}

// Lets the database decide who was first: of two callers storing the same URL at once, one gets
// the row back and the other gets none. An existing feed is left entirely unchanged.
common::Result<bool> saveNewFeed(storage::DB& db, const Feed& f) {
  auto rows = insertFeed(f, "ON CONFLICT (url) DO NOTHING RETURNING url",
                         [&](const std::string& sql, const auto&... args) { return db.Query(sql, args...); });
  if (!rows) return std::unexpected(rows.error());
  // DO NOTHING returns no row on a conflict, so one row means inserted and zero rows means already
  // known.
  return rows->size() == 1;
}

// Keeps three outcomes apart: an error, an empty optional for an unknown feed, and the record.
// This read is strict, so a row with a NULL type or status that the lists would show is an error
// here.
common::Result<std::optional<Feed>> getFeed(storage::DB& db, std::string_view feedURL) {
  auto rows = db.Query(selectFeeds("WHERE url = $1"), urls::normalizeURL(feedURL));
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return std::optional<Feed>();
  auto feed = readFeed((*rows)[0], true);
  if (!feed) return std::unexpected(feed.error());
  return std::optional<Feed>(std::move(*feed));
}

// A failed query also answers false, so the answer cannot tell "unknown" from "could not ask". It
// is no guard for an insert either, as another writer may come in between; saveNewFeed settles
// that within its statement.
bool feedExists(storage::DB& db, std::string_view feedURL) {
  bool exists = false;
  auto scanned =
      db.QueryRow("SELECT EXISTS(SELECT 1 FROM feeds WHERE url = $1)", urls::normalizeURL(feedURL)).Scan(&exists);
  return scanned && exists;
}

// Matches the host exactly; feeds of its subdomains are not counted.
common::Result<int64_t> GetFeedCountByHost(storage::DB& db, std::string_view host) {
  int64_t count = 0;
  auto scanned = db.QueryRow("SELECT COUNT(*) FROM feeds WHERE source_host = $1", host).Scan(&count);
  if (!scanned) return std::unexpected(scanned.error());
  return count;
}

// Only looks: nothing is locked or moved, so two callers can get the same feeds, unlike with
// ClaimFeedsDueForCheck. Feeds on hold are not included.
common::Result<std::vector<Feed>> GetFeedsDueForCheck(storage::DB& db, int limit) {
  // The order is given twice because the inner one decides which feeds make the limit, while = ANY
  // does not carry that order to the outer rows. PostgreSQL sorts NULL first under DESC, so feeds
  // without a count lead.
  return queryFeeds(db.Query(selectFeeds("WHERE url = ANY(ARRAY(SELECT url FROM feed_schedule WHERE status = 'pass' "
                                         "AND next_crawl_at <= NOW() ORDER BY no_update DESC, next_crawl_at "
                                         "LIMIT $1)) ORDER BY no_update DESC, next_crawl_at"),
                             limit));
}

namespace {
// Feeds whose site another node leases are passed over while the index is read.
constexpr std::string_view kSiteFree =
    "AND NOT EXISTS (SELECT 1 FROM check_hosts h WHERE h.site = feed_site(feed_schedule.url) AND h.node <> $3 "
    "AND h.until > NOW()) ";
}  // namespace

// Each branch walks its index of the feeds' schedule. The claim never waits for a lock: it
// skips schedule rows and feeds that others hold (a save holds its feed, then its schedule
// row), so it cannot close a cycle of waits with a save. The sites of the picked feeds are
// leased (or their leases renewed) in site order, so two claims never wait on each other in a
// cycle; a site that another node leased meanwhile is not returned by the upsert, and its
// feeds stay due for that node.
//
// The due feeds with status pass are read one count of checks without news at a time, the
// greatest first: each count is found by one probe of the index (the next smaller one after
// it), and its due feeds are the start of its range. When few feeds are due, the claim reads
// a few rows per count, not the whole index. Feeds without a count come first, as they sort.
const std::string kClaimFeedsSQL =
    "WITH RECURSIVE counts(n) AS ("
    "(SELECT no_update FROM feed_schedule WHERE status = 'pass' AND no_update IS NOT NULL "
    "ORDER BY no_update DESC LIMIT 1) UNION ALL "
    "SELECT (SELECT s.no_update FROM feed_schedule s WHERE s.status = 'pass' AND s.no_update < c.n "
    "ORDER BY s.no_update DESC LIMIT 1) FROM counts c WHERE c.n IS NOT NULL), "
    "due AS MATERIALIZED (SELECT url FROM ("
    "SELECT url FROM (SELECT url FROM feed_schedule WHERE status = 'pass' AND no_update IS NULL "
    "AND next_crawl_at <= NOW() " + std::string(kSiteFree) +
    "ORDER BY next_crawl_at LIMIT $1 FOR UPDATE SKIP LOCKED) uncounted UNION ALL "
    "SELECT d.url FROM counts c CROSS JOIN LATERAL (SELECT url FROM feed_schedule WHERE status = 'pass' "
    "AND no_update = c.n AND next_crawl_at <= NOW() " + std::string(kSiteFree) +
    "ORDER BY next_crawl_at LIMIT $1 FOR UPDATE SKIP LOCKED) d) picked LIMIT $1), "
    "retry AS MATERIALIZED ("
    "SELECT url FROM feed_schedule WHERE status = 'hold' AND next_crawl_at <= NOW() " +
    std::string(kSiteFree) +
    "ORDER BY next_crawl_at LIMIT GREATEST(0, $1 - (SELECT COUNT(*) FROM due)) FOR UPDATE SKIP LOCKED), "
    "free AS MATERIALIZED ("
    "SELECT url, feed_site(url) AS site FROM feeds "
    "WHERE url = ANY(ARRAY(SELECT url FROM due UNION ALL SELECT url FROM retry)) FOR UPDATE SKIP LOCKED), "
    "leased AS (INSERT INTO check_hosts (site, node, until) "
    "SELECT DISTINCT site, $3, NOW() + make_interval(secs => $2) FROM free ORDER BY site "
    "ON CONFLICT (site) DO UPDATE SET node = EXCLUDED.node, until = EXCLUDED.until "
    "WHERE check_hosts.node = EXCLUDED.node OR check_hosts.until <= NOW() RETURNING site) "
    "UPDATE feeds SET next_crawl_at = NOW() + make_interval(secs => $2) "
    "WHERE url = ANY(ARRAY(SELECT url FROM free WHERE site IN (SELECT site FROM leased))) RETURNING " +
    std::string(kFeedColumns);

// The parameters are $1 the limit, $2 the lease in seconds and $3 the node. Claimed feeds get a
// next_crawl_at one lease ahead, so if the node dies they fall due again by themselves. Feeds on
// hold fill what the passing ones leave: with a limit of 50 and 30 due, at most 20 are retried.
// Fewer than the limit may come back although more are due, since feeds locked by others or on a
// site leased meanwhile drop out after the limit was applied. The records returned already carry
// the moved next_crawl_at.
common::Result<std::vector<Feed>> ClaimFeedsDueForCheck(storage::DB& db, int limit, std::chrono::seconds lease,
                                                        std::string_view node) {
  auto claimed = queryFeeds(db.Query(kClaimFeedsSQL, limit, int(lease.count()), node));
  if (claimed) {
    // UPDATE ... RETURNING promises no order, so the feeds with the most checks without news are
    // brought to the front again here. A NULL count was read as 0 and sorts with the zeros.
    std::stable_sort(claimed->begin(), claimed->end(),
                     [](const Feed& a, const Feed& b) { return a.NoUpdate > b.NoUpdate; });
  }
  return claimed;
}

// Handles two cases with one fixed sequence. If `to` is unknown, the first two statements match
// nothing and the third renames the row. If `to` exists, it takes over an approval the old row
// had, the old row is deleted, and the rename finds nothing left. The approval must be copied
// before the delete, and the delete must precede the rename, which would otherwise collide with
// the existing URL. `from` and `to` must be different addresses, as the delete tests only that
// both exist.
common::Result<void> MoveFeed(storage::DB& db, std::string_view from, std::string_view to) {
  // The row itself (or, when the target exists, the old row's approval) follows the new
  // address, after its short links and items.
  constexpr const char* kStatements[] = {
      "UPDATE feeds t SET publish_status = o.publish_status, publish_account = o.publish_account FROM feeds o "
      "WHERE o.url = $1 AND t.url = $2 AND o.publish_status = 'pass' AND t.publish_status IS DISTINCT FROM 'pass'",
      "DELETE FROM feeds WHERE url = $1 AND EXISTS (SELECT 1 FROM feeds WHERE url = $2)",
      "UPDATE feeds SET url = $2 WHERE url = $1",
  };
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  // Links and items are moved in the same transaction as the feed's row, so no other connection
  // sees them under one address and the feed under another. A failure on the way returns before
  // the commit.
  if (auto moved = core::MoveShortLinksToFeed(*tx, from, to); !moved) return moved;
  if (auto moved = MoveItemsToFeed(*tx, from, to); !moved) return moved;
  for (const char* sql : kStatements) {
    // The same two arguments are bound for each statement, so a statement added to the list has to
    // use both $1 and $2.
    if (auto done = tx->Exec(sql, from, to); !done) return std::unexpected(done.error());
  }
  return tx->Commit();
}

// Moves the next check of many feeds in one statement, each by its own wait counted from the
// database's clock. An empty list updates nothing, and URLs that are no longer stored are passed
// over without an error.
common::Result<void> DeferFeedChecks(storage::DB& db, const std::vector<DeferredCheck>& feeds) {
  std::vector<std::string> urls, waits;
  for (const DeferredCheck& f : feeds) {
    urls.push_back(f.url);
    // make_interval takes seconds with a fraction, so the milliseconds are divided as a double:
    // 1500 becomes "1.500000", where an integer division would give 1. The two arrays are paired
    // by position in unnest, so they must grow together.
    waits.push_back(std::to_string(double(f.wait.count()) / 1000));
  }
  auto done = db.Exec(
      "UPDATE feeds f SET next_crawl_at = NOW() + make_interval(secs => d.wait) "
      "FROM unnest($1::text[], $2::float8[]) AS d(url, wait) WHERE f.url = d.url",
      storage::textArray(urls), storage::textArray(waits));
  if (!done) return std::unexpected(done.error());
  return {};
}

// Makes claimed feeds due again at once, for checks that were not carried out. A feed whose
// last_crawled_at is at or after the claim is left alone: claimed at 12:00:00 and recorded at
// 12:00:05, it keeps the schedule its check set, while one last crawled at 11:00 becomes due now.
// Without that test a finished check would be repeated immediately. Gives the number of feeds
// released.
common::Result<int64_t> ReleaseFeedClaims(storage::DB& db, const std::vector<FeedClaim>& claims) {
  std::vector<std::string> urls, times;
  for (const FeedClaim& claim : claims) {
    urls.push_back(claim.url);
    times.push_back(common::ToPgTimestamptz(claim.at));
  }
  return db.Exec(
      "UPDATE feeds f SET next_crawl_at = NOW() FROM unnest($1::text[], $2::timestamptz[]) AS c(url, claimed_at) "
      "WHERE f.url = c.url AND f.next_crawl_at > NOW() AND (f.last_crawled_at IS NULL OR f.last_crawled_at < c.claimed_at)",
      storage::textArray(urls), storage::textArray(times));
}

// Rows a claim holds are passed over: the claims lock site rows in site order, a delete
// that waited for them in another order could close a cycle with one; such a row is being
// taken over or renewed anyway.
common::Result<int64_t> ReleaseCheckHosts(storage::DB& db, std::string_view node) {
  // Once the rows are gone, other nodes can claim these sites without waiting for the leases to
  // run out, so the node should have no checks running on them. The count can be lower than the
  // leases it held, because locked rows are skipped.
  return db.Exec(
      "DELETE FROM check_hosts WHERE site = ANY(ARRAY(SELECT site FROM check_hosts WHERE node = $1 "
      "FOR UPDATE SKIP LOCKED))",
      node);
}

// Housekeeping: the claim already ignores leases whose time has passed, so removing them changes
// no decision and just keeps the table small. Locked rows are left for a later call.
common::Result<int64_t> ForgetEndedCheckHosts(storage::DB& db) {
  return db.Exec(
      "DELETE FROM check_hosts WHERE site = ANY(ARRAY(SELECT site FROM check_hosts WHERE until < NOW() "
      "FOR UPDATE SKIP LOCKED))");
}

// Unlike feedsOfHost this returns full records, with neither a limit nor a defined order.
common::Result<std::vector<Feed>> GetFeedsByHost(storage::DB& db, std::string_view host) {
  return queryFeeds(db.Query(selectFeeds("WHERE source_host = $1"), host));
}

// Writes status and account together, so the account stored before is replaced on each call, even
// when the status stays the same; SetPublishAccount changes the account alone. An unknown feed
// updates no row and still counts as success.
common::Result<void> SetPublishStatus(storage::DB& db, std::string_view feedURL, std::string_view status,
                                      std::string_view account) {
  std::string url = urls::normalizeURL(feedURL);
  std::string handle(account);
  // An approved feed needs an account to publish under, since GetPublishingAccount gives none for
  // an empty one, so a handle is derived from the address when the caller names none. For other
  // statuses an empty account stays empty.
  if (status == PublishPass && handle.empty()) handle = handle::DeriveHandleFromFeed(url);
  auto done = db.Exec("UPDATE feeds SET publish_status = $1, publish_account = $2 WHERE url = $3", status,
                         NullableString(handle), url);
  if (!done) return std::unexpected(done.error());
  return {};
}

common::Result<std::vector<Feed>> GetFeedsByPublishStatus(storage::DB& db, std::string_view status) {
  return queryFeeds(db.Query(selectFeeds("WHERE publish_status = $1"), status));
}

// Feeds waiting for approval that were fetched well and have something to show, the largest first.
// The size is the item_count saved with the feed, not a fresh count of its items.
common::Result<std::vector<Feed>> GetPublishCandidates(storage::DB& db, int limit) {
  return queryFeeds(db.Query(selectFeeds("WHERE publish_status = 'hold' AND item_count > 0 AND status = 'pass' "
                                            "ORDER BY item_count DESC LIMIT $1"),
                                limit));
}

// The wait doubles with each failure in a row. The exponent uses publish_failures as it was before
// this update, so with a first retry of 60 s the waits run 60, 120, 240 s and so on; the eleventh
// is 60 × 2^10 = 61,440 s, and the twelfth would be 122,880 s and is cut to a day.
common::Result<void> RecordPublishFailure(storage::DB& db, std::string_view feedURL, std::string_view error,
                                          std::chrono::milliseconds firstRetry) {
  // The exponent stops where the doubling has long passed the ceiling.
  auto done = db.Exec(
      "UPDATE feeds SET publish_error = $2, publish_error_at = NOW(), publish_failures = publish_failures + 1, "
      "publish_retry_at = NOW() + LEAST(make_interval(secs => $3::float8 * power(2, LEAST(publish_failures, 30))), "
      "INTERVAL '1 day') WHERE url = $1",
      feedURL, error, double(firstRetry.count()) / 1000.0);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Replaces a feed-level failure with a summary of its refused items, such as "3 items refused;
// last: " and the latest reason, and ends the retry wait. The inner query aggregates without GROUP
// BY, so it yields one row even when nothing is refused; its summary is then NULL, which clears
// the error. The last condition avoids writing the row when the summary is already shown and no
// failures are counted.
common::Result<void> ShowRefusedItems(storage::DB& db, std::string_view feedURL) {
  auto done = db.Exec(
      "UPDATE feeds f SET publish_error = r.summary, publish_error_at = r.last_at, publish_failures = 0, "
      "publish_retry_at = NULL FROM (SELECT CASE WHEN COUNT(*) > 0 THEN COUNT(*) || "
      "CASE WHEN COUNT(*) = 1 THEN ' item' ELSE ' items' END || ' refused; last: ' || "
      "(array_agg(publish_failure ORDER BY publish_failed_at DESC, id DESC))[1] END AS summary, "
      "MAX(publish_failed_at) AS last_at FROM items "
      "WHERE feed_url = $1 AND published_at IS NULL AND publish_failed_at IS NOT NULL) r "
      "WHERE f.url = $1 AND (f.publish_failures > 0 OR f.publish_error IS DISTINCT FROM r.summary)",
      feedURL);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Counts whatever left a publish_error on an approved feed, which covers both failures from
// RecordPublishFailure and the summaries of ShowRefusedItems.
common::Result<int64_t> CountFailingPublishedFeeds(storage::DB& db) {
  int64_t failing = 0;
  auto scanned =
      db.QueryRow("SELECT COUNT(*) FROM feeds WHERE publish_status = 'pass' AND publish_error IS NOT NULL").Scan(&failing);
  if (!scanned) return std::unexpected(scanned.error());
  return failing;
}

// Uses the same condition as CountFailingPublishedFeeds, keyed by feed URL so a list of feeds can
// look its failures up.
common::Result<std::map<std::string, PublishFailure>> GetPublishFailures(storage::DB& db) {
  auto rows = db.Query(
      "SELECT url, publish_error, publish_error_at FROM feeds WHERE publish_status = 'pass' "
      "AND publish_error IS NOT NULL");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, PublishFailure> failing;
  for (const storage::Row row : *rows) {
    std::string url;
    PublishFailure failure;
    std::optional<common::Time> at;
    // A row that cannot be read is left out and the rest still shows, so the map can hold fewer
    // feeds than the count says.
    if (row.Scan(&url, &failure.Error, &at)) {
      failure.At = storage::TimeValue(at);
      failing.emplace(std::move(url), std::move(failure));
    }
  }
  return failing;
}

// With onlyWhenUnset the test is part of the UPDATE itself, so an account that someone else set in
// the meantime is not overwritten. Success does not say whether a row was changed. The URL is
// matched as given, without normalizing.
common::Result<void> SetPublishAccount(storage::DB& db, std::string_view feedURL, std::string_view account,
                                       bool onlyWhenUnset) {
  auto done =
      onlyWhenUnset
          ? db.Exec("UPDATE feeds SET publish_account = $1 WHERE url = $2 AND (publish_account IS NULL OR publish_account = '')",
                    account, feedURL)
          : db.Exec("UPDATE feeds SET publish_account = $1 WHERE url = $2", account, feedURL);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The publish status stays as it is: an approved feed remains approved, but GetPublishingAccount
// gives nothing for it until an account is set again.
common::Result<void> ClearPublishAccount(storage::DB& db, std::string_view feedURL) {
  auto done = db.Exec("UPDATE feeds SET publish_account = NULL WHERE url = $1", feedURL);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Asks for both statuses, since a feed may be approved for publishing while its fetching is on
// hold or skipped.
std::optional<std::string> GetPublishingAccount(storage::DB& db, std::string_view feedURL) {
  std::optional<std::string> account;
  auto found = db.QueryRow("SELECT publish_account FROM feeds WHERE url = $1 AND publish_status = 'pass' "
                           "AND status = 'pass'",
                           feedURL)
                   .Scan(&account);
  // A failed query, an unknown or unapproved feed and a missing account all give the same empty
  // answer, so a caller treats each as "do not publish now".
  if (!found || !account || account->empty()) return std::nullopt;
  return account;
}

// Tells whether other feeds use the same account, which may be stored under either of the two
// strings given. The feed itself is excluded, so 0 means nobody else holds it. Feeds count
// whatever their publish status.
common::Result<int64_t> CountAccountHolders(storage::DB& db, std::string_view feedURL, std::string_view handle,
                                            std::string_view name) {
  int64_t holders = 0;
  auto counted = db.QueryRow("SELECT COUNT(*) FROM feeds WHERE url <> $1 AND publish_account IN ($2, $3)", feedURL,
                             handle, name)
                     .Scan(&holders);
  if (!counted) return std::unexpected(counted.error());
  return holders;
}

common::Result<FeedProfile> GetFeedProfile(storage::DB& db, std::string_view feedURL) {
  std::optional<std::string> title, description, siteURL, sourceHost;
  auto found = db.QueryRow("SELECT title, description, site_url, source_host FROM feeds WHERE url = $1", feedURL)
                   .Scan(&title, &description, &siteURL, &sourceHost);
  if (!found) return std::unexpected(found.error());
  // The account is not among the selected columns and is left empty; GetFeedProfilesWithAccounts
  // fills it.
  return FeedProfile{std::string(feedURL), storage::StringValue(title), storage::StringValue(description),
                     storage::StringValue(siteURL), storage::StringValue(sourceHost), ""};
}

common::Result<std::vector<FeedProfile>> GetFeedProfilesWithAccounts(storage::DB& db) {
  auto rows = db.Query(
      "SELECT url, title, description, site_url, source_host, publish_account FROM feeds "
      "WHERE publish_account IS NOT NULL AND publish_account <> ''");
  if (!rows) return std::unexpected(rows.error());
  std::vector<FeedProfile> out;
  for (const storage::Row row : *rows) {
    FeedProfile p;
    std::optional<std::string> title, description, siteURL, sourceHost;
    // An unreadable row is skipped so that one damaged feed does not hide the others; the result
    // may therefore be incomplete without an error.
    if (!row.Scan(&p.URL, &title, &description, &siteURL, &sourceHost, &p.Account)) continue;
    p.Title = storage::StringValue(title);
    p.Description = storage::StringValue(description);
    p.SiteURL = storage::StringValue(siteURL);
    p.SourceHost = storage::StringValue(sourceHost);
    out.push_back(std::move(p));
  }
  return out;
}

// Accounts go first: from then on GetPublishingAccount finds none for the feeds cleared, so they
// are already unable to publish while the item records and statuses are being reset. The counts
// reach the caller only when the three steps have succeeded.
common::Result<PublishingReset> ResetAllPublishing(storage::DB& db) {
  // Each statement stands on its own: a later failure leaves the earlier ones done.
  PublishingReset reset;
  auto accounts = db.Exec("UPDATE feeds SET publish_account = NULL WHERE publish_account IS NOT NULL");
  if (!accounts) return std::unexpected(accounts.error());
  reset.AccountsCleared = *accounts;
  auto items = ClearAllPublications(db);
  if (!items) return std::unexpected(items.error());
  reset.ItemsCleared = *items;
  // Skipped feeds move to hold as well as approved ones, so they turn up for approval again. What
  // denyFeedsOfHost remembered in publish_status_before_deny is not touched.
  auto statuses = db.Exec("UPDATE feeds SET publish_status = 'hold' WHERE publish_status IS NOT NULL");
  if (!statuses) return std::unexpected(statuses.error());
  reset.StatusesReset = *statuses;
  return reset;
}

// Dashboard lists.

common::Result<storage::Rows> GetFeedDetailsRow(storage::DB& db, std::string_view url) {
  // The reader takes the columns by position, so their order is part of the contract. Items are
  // counted live here, whereas the lists show the saved item_count. The hub is given for a
  // subscription in any state, but the lease's end only for an active one.
  return db.Query(
      "SELECT url, type, category, title, description, language, site_url, discovered_at, last_crawled_at, "
      "next_crawl_at, last_build_date, status, last_error, (SELECT COUNT(*) FROM items WHERE items.feed_url = feeds.url), "
      "oldest_item_date, newest_item_date, publish_status, publish_account, source_host, publish_error, publish_error_at, "
      "check_reason, coalesce(pushed_until > now(), false), "
      "(SELECT hub FROM websub_subscriptions WHERE feed_url = feeds.url), "
      "(SELECT lease_expires FROM websub_subscriptions WHERE feed_url = feeds.url AND state = 'active') "
      "FROM feeds WHERE url = $1",
      url);
}

namespace {

// Every list selects the same columns.
constexpr char kSelectFeedInfo[] =
    "SELECT url, title, type, category, source_host, tld, status, last_error, item_count, publish_status, language "
    "FROM feeds ";

}  // namespace

common::Result<storage::Rows> ListFeedsByStatus(storage::DB& db, std::string_view status, int64_t limit,
                                                int64_t offset) {
  // Sorting by url, which is unique, gives pages a fixed order; without it LIMIT and OFFSET could
  // repeat or miss feeds between pages.
  return storage::queryRows(db, std::string(kSelectFeedInfo) + "WHERE status = $1 ORDER BY url ASC LIMIT $2 OFFSET $3",
                   {std::string(status), storage::toParam(limit), storage::toParam(offset)});
}

// An empty publish status means no filter. Feeds whose status is NULL appear in that unfiltered
// list alone.
common::Result<storage::Rows> ListFeeds(storage::DB& db, std::string_view publishStatus, int64_t limit,
                                        int64_t offset) {
  std::string sql = kSelectFeedInfo;
  std::vector<storage::Param> params;
  if (!publishStatus.empty()) {
    sql += "WHERE publish_status = $1 ORDER BY url ASC LIMIT $2 OFFSET $3";
    params.push_back(std::string(publishStatus));
  } else {
    // Without the filter the limit and offset become $1 and $2 in place of $2 and $3, matching the
    // shorter parameter list.
    sql += "ORDER BY url ASC LIMIT $1 OFFSET $2";
  }
  params.push_back(storage::toParam(limit));
  params.push_back(storage::toParam(offset));
  return storage::queryRows(db, sql, params);
}

// Builds the WHERE clause from the filters that are set, joined by AND. TLD "com" and status
// "pass" give "WHERE tld = $1 AND status = $2 ORDER BY url ASC LIMIT $3 OFFSET $4"; with no filter
// the clause is missing and limit and offset are $1 and $2.
common::Result<storage::Rows> FilterFeeds(storage::DB& db, const FeedListFilter& filter, int64_t limit,
                                          int64_t offset) {
  std::string where;
  std::vector<storage::Param> params;
  // Names the parameter pushed last, so a value must be pushed before next() is called for it.
  auto next = [&params] { return "$" + std::to_string(params.size()); };
  // The column name goes into the SQL as it is and must be a literal of this code; the value
  // travels as a parameter. An empty value adds neither a condition nor a parameter.
  auto condition = [&](std::string_view column, std::string_view value) {
    if (value.empty()) return;
    params.push_back(std::string(value));
    where += where.empty() ? "WHERE " : " AND ";
    where += column;
    where += " = ";
    where += next();
  };
  condition("tld", filter.TLD);
  condition("source_host", filter.Domain);
  condition("status", filter.Status);
  // Feeds without a language are matched through COALESCE, as NULL in an IN list would match
  // nothing. Languages "en" and "unknown" become IN ($1, $2) with "en" and an empty string, when
  // no other filter precedes them.
  if (!filter.Languages.empty()) {
    where += where.empty() ? "WHERE " : " AND ";
    where += "COALESCE(language, '') IN (";
    for (size_t i = 0; i < filter.Languages.size(); ++i) {
      // "unknown" is how the language counts name feeds without a language.
      params.push_back(filter.Languages[i] == "unknown" ? std::string() : filter.Languages[i]);
      if (i > 0) where += ", ";
      where += next();
    }
    where += ")";
  }
  // Limit and offset are pushed and named one after the other; if both were pushed first, both
  // placeholders would name the offset.
  params.push_back(storage::toParam(limit));
  std::string sql = std::string(kSelectFeedInfo) + where + " ORDER BY url ASC LIMIT " + next();
  params.push_back(storage::toParam(offset));
  sql += " OFFSET " + next();
  return storage::queryRows(db, sql, params);
}

common::Result<Feed> scanFeedRow(const storage::Row& row) { return readFeed(row, false); }

// Strict about failures, though lenient about NULLs: one row that cannot be read fails the whole
// list, where several of the smaller views skip it.
common::Result<std::vector<Feed>> scanFeeds(const storage::Rows& rows) {
  std::vector<Feed> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const storage::Row row : rows) {
    auto feed = scanFeedRow(row);
    if (!feed) return std::unexpected(feed.error());
    out.push_back(std::move(*feed));
  }
  return out;
}

// Used by the domain views.

namespace {

// For callers that need just a list of strings: a failed query gives an empty list, and rows that
// cannot be read are dropped, so emptiness is no proof that nothing is stored.
std::vector<std::string> firstColumn(common::Result<storage::Rows> rows) {
  std::vector<std::string> out;
  if (!rows) return out;
  for (storage::Row row : *rows) {
    std::string value;
    if (row.Scan(&value)) out.push_back(std::move(value));
  }
  return out;
}

// A moderation update of the host's feeds as one statement that also counts what it changed.
common::Result<FeedsModerated> moderateFeeds(storage::Tx& tx, std::string_view update, std::string_view host) {
  // `update` must take the host as $1 and end where a RETURNING clause can follow. RETURNING gives
  // the values after the change, so `publishing` counts the feeds that are approved now, not those
  // that were before. It runs in the caller's transaction and takes effect with its commit.
  FeedsModerated done;
  const std::string counted = "WITH changed AS (" + std::string(update) +
                              " RETURNING publish_status) SELECT COUNT(*), COUNT(*) FILTER (WHERE publish_status = "
                              "'pass') FROM changed";
  if (auto scanned = tx.QueryRow(counted, host).Scan(&done.changed, &done.publishing); !scanned)
    return std::unexpected(scanned.error());
  return done;
}

}  // namespace

common::Result<std::vector<HostFeed>> feedsOfHost(storage::DB& db, std::string_view host, int64_t limit,
                                                  int64_t offset) {
  auto rows = db.Query(
      "SELECT url, title, type, status, last_error, item_count, publish_status, language FROM feeds "
      "WHERE source_host = $1 ORDER BY url LIMIT $2 OFFSET $3",
      host, limit, offset);
  if (!rows) return std::unexpected(rows.error());
  std::vector<HostFeed> feeds;
  for (storage::Row row : *rows) {
    HostFeed f;
    std::optional<std::string> title, status, lastError, publishStatus, language;
    std::optional<int64_t> itemCount;
    // Unreadable rows are passed over, so a page shorter than the limit is not a certain sign of
    // the last one.
    if (!row.Scan(&f.url, &title, &f.type, &status, &lastError, &itemCount, &publishStatus, &language)) continue;
    f.title = storage::StringValue(title);
    f.status = storage::StringValue(status);
    f.last_error = storage::StringValue(lastError);
    f.item_count = itemCount.value_or(0);
    f.publish_status = storage::StringValue(publishStatus);
    f.language = storage::StringValue(language);
    feeds.push_back(std::move(f));
  }
  return feeds;
}

// Pages through hosts by key. With a limit of 2 and hosts a, b and c, three rows are asked for: a
// and b fill the page and c becomes `next`. Passing c back as `from` starts the next page with c
// itself, which is why the comparison is >= and not >. An unset `next` means there is no further
// host. With `from`, the offset counts from that key, not from the start.
common::Result<HostFeedCountPage> feedCountsPerHost(storage::DB& db, const std::optional<HostKey>& from,
                                                    int64_t offset, int64_t limit) {
  // From a known key the page is read straight from the (tld, source_host) index, whatever
  // its position; without one the index is walked to the offset. One row more than the page
  // gives the key where the next page starts.
  auto rows = from ? db.Query(
                         "SELECT tld, source_host, COUNT(*) FROM feeds WHERE (tld, source_host) >= ($1, $2) "
                         "AND tld IS NOT NULL AND source_host IS NOT NULL "
                         "GROUP BY tld, source_host ORDER BY tld, source_host LIMIT $3 OFFSET $4",
                         from->tld, from->host, limit + 1, offset)
                   : db.Query(
                         "SELECT tld, source_host, COUNT(*) FROM feeds WHERE tld IS NOT NULL AND source_host IS NOT NULL "
                         "GROUP BY tld, source_host ORDER BY tld, source_host LIMIT $1 OFFSET $2",
                         limit + 1, offset);
  if (!rows) return std::unexpected(rows.error());
  HostFeedCountPage page;
  page.hosts.reserve(size_t(rows->size()));
  for (storage::Row row : *rows) {
    HostKey key;
    HostFeedCount count;
    if (!row.Scan(&key.tld, &count.host, &count.feeds)) continue;
    // The host is copied, since the key and the count are moved to different places below.
    key.host = count.host;
    // Checked before the row is added, so the extra row supplies the next key and never appears on
    // the page.
    if (int64_t(page.hosts.size()) == limit) {
      page.next = std::move(key);
      break;
    }
    if (!page.first) page.first = std::move(key);
    page.hosts.push_back(std::move(count));
  }
  return page;
}

// Pairs are distinct, not accounts: an account found with two different publish_pds values is
// listed twice. NULLIF merges empty and NULL values of that column, which would otherwise give two
// entries for the same account. A failed query gives an empty list.
std::vector<PublishAccount> publishAccountsOfHost(storage::DB& db, std::string_view host) {
  std::vector<PublishAccount> out;
  auto rows = db.Query(
      "SELECT DISTINCT publish_account, NULLIF(publish_pds, '') FROM feeds "
      "WHERE source_host = $1 AND publish_account IS NOT NULL AND publish_account <> '' ORDER BY 1, 2",
      host);
  if (!rows) return out;
  for (const storage::Row& row : *rows) {
    PublishAccount account;
    if (row.Scan(&account.account, &account.pds)) out.push_back(std::move(account));
  }
  return out;
}

// An empty list can also mean that the query failed, as firstColumn drops the error.
std::vector<std::string> feedURLsOfHost(storage::DB& db, std::string_view host) {
  return firstColumn(db.Query("SELECT url FROM feeds WHERE source_host = $1", host));
}

// Stops both fetching and publishing, and remembers the publish status for restoreFeedsOfHost.
// COALESCE keeps the first remembered value: a feed with "pass" stores "pass" and becomes "skip",
// and a second denial keeps that "pass" where it would otherwise remember "skip". The right-hand
// sides see the row as it was before the update, so the order of the assignments does not matter.
common::Result<FeedsModerated> denyFeedsOfHost(storage::Tx& tx, std::string_view host) {
  return moderateFeeds(
      tx,
      "UPDATE feeds SET publish_status_before_deny = COALESCE(publish_status_before_deny, publish_status), "
      "status = 'skip', publish_status = 'skip' WHERE source_host = $1",
      host);
}

// Undoes a denial: the remembered publish status returns, and a feed with none remembered goes to
// hold and waits for approval. The memory is cleared so that a later denial records the status of
// that time and not this old one.
common::Result<FeedsModerated> restoreFeedsOfHost(storage::Tx& tx, std::string_view host) {
  return moderateFeeds(
      tx,
      "UPDATE feeds SET status = 'pass', publish_status = COALESCE(publish_status_before_deny, 'hold'), "
      "publish_status_before_deny = NULL WHERE source_host = $1",
      host);
}

// Runs in the caller's transaction, so the deletion can be committed together with the caller's
// other changes for the host. Gives the number of feeds deleted.
common::Result<int64_t> deleteFeedsOfHost(storage::Tx& tx, std::string_view host) {
  return tx.Exec("DELETE FROM feeds WHERE source_host = $1", host);
}

}  // namespace feeds
