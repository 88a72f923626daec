/*
 * Passes statistics between nodes through two tables. Each node upserts its own activity row, the
 * computing node sums the fresh rows into its figures and stores the result as a single snapshot
 * row, and other nodes load that row to serve it. A node has to report before the sum is taken, or
 * its own work is missing from it. Freshness of activity is judged by the database's clock, while
 * snapshots are ordered by the time they carry.
 */
#include "stats/stats_snapshot_store.h"

#include "storage/db.h"

namespace core {

namespace {

// One list serves the INSERT, the UPDATE and the SELECT. Its order must match the EXCLUDED list,
// the arguments $1 to $20 and the Scan targets. Note that the feed counts run pass, skip, hold,
// while the domain counts run hold, pass, skip.
constexpr const char* kSnapshotColumns =
    "total_domains, hold_domains, pass_domains, skip_domains, dead_domains, total_feeds, pass_feeds, skip_feeds, "
    "hold_feeds, dead_feeds, empty_feeds, rss_feeds, atom_feeds, json_feeds, unknown_feeds, hosts_processed, "
    "liveness_rate, crawl_rate, check_rate, updated_at";

}  // namespace

// The node name is the conflict key, so a node has one row that each report overwrites; two nodes
// under one name would replace each other's figures instead of adding up. NOW() stamps the row on
// the server, so differences between the nodes' clocks don't affect who counts as seen.
common::Result<void> reportActivity(storage::DB& db, std::string_view node, const NodeActivity& a) {
  auto done = db.Exec(
      "INSERT INTO node_activity (node, seen_at, hosts_processed, liveness_rate, crawl_rate, check_rate, "
      "liveness_per_minute, crawls_per_minute, checks_per_minute, posts_per_minute, items_per_minute, "
      "failures_per_minute) VALUES ($1, NOW(), $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
      "ON CONFLICT (node) DO UPDATE SET seen_at = EXCLUDED.seen_at, "
      "hosts_processed = EXCLUDED.hosts_processed, liveness_rate = EXCLUDED.liveness_rate, "
      "crawl_rate = EXCLUDED.crawl_rate, check_rate = EXCLUDED.check_rate, "
      "liveness_per_minute = EXCLUDED.liveness_per_minute, crawls_per_minute = EXCLUDED.crawls_per_minute, "
      "checks_per_minute = EXCLUDED.checks_per_minute, posts_per_minute = EXCLUDED.posts_per_minute, "
      "items_per_minute = EXCLUDED.items_per_minute, failures_per_minute = EXCLUDED.failures_per_minute",
      node, (long long)a.hostsProcessed, (long long)a.livenessRate, (long long)a.crawlRate,
      (long long)a.checkRate, (long long)a.lastMinute.liveness, (long long)a.lastMinute.crawls,
      (long long)a.lastMinute.checks, (long long)a.lastMinute.posts, (long long)a.lastMinute.items,
      (long long)a.lastMinute.failures);
  if (!done) return std::unexpected(done.error());
  return {};
}

// A node silent for five minutes is no longer summed, but its row stays until it is an hour old.
// Failing to remove old rows is only logged, because the sum filters by age itself and doesn't
// depend on the removal.
common::Result<NodeActivity> clusterActivity(storage::DB& db) {
  // Rows of nodes gone for longer are left out here and removed.
  common::logIfFailed(db.Exec("DELETE FROM node_activity WHERE seen_at < NOW() - INTERVAL '1 hour'"),
                      "UpdateStats: old node activity not removed");
  NodeActivity sum;
  // SUM over no rows is NULL, which COALESCE turns into 0, so with no fresh node the result is all
  // zeros and not an error. The casts bring the sums back to the 64-bit integers that Scan fills.
  auto scanned =
      db.QueryRow(
              "SELECT COALESCE(SUM(hosts_processed), 0)::bigint, COALESCE(SUM(liveness_rate), 0)::bigint, "
              "COALESCE(SUM(crawl_rate), 0)::bigint, COALESCE(SUM(check_rate), 0)::bigint, "
              "COALESCE(SUM(liveness_per_minute), 0)::bigint, COALESCE(SUM(crawls_per_minute), 0)::bigint, "
              "COALESCE(SUM(checks_per_minute), 0)::bigint, COALESCE(SUM(posts_per_minute), 0)::bigint, "
              "COALESCE(SUM(items_per_minute), 0)::bigint, COALESCE(SUM(failures_per_minute), 0)::bigint "
              "FROM node_activity WHERE seen_at >= NOW() - INTERVAL '1 minute'")
          .Scan(&sum.hostsProcessed, &sum.livenessRate, &sum.crawlRate, &sum.checkRate, &sum.lastMinute.liveness,
                &sum.lastMinute.crawls, &sum.lastMinute.checks, &sum.lastMinute.posts, &sum.lastMinute.items,
                &sum.lastMinute.failures);
  if (!scanned) return std::unexpected(scanned.error());
  return sum;
}

// The fixed id 1 keeps the table at one row. When the stored snapshot is newer, the WHERE leaves
// it in place and the statement still succeeds, so success doesn't prove that this snapshot was
// written. calculateStats sets UpdatedAt before it counts, so snapshots are ordered by when their
// computation began.
common::Result<void> storeSnapshot(storage::DB& db, const DashboardStats& s) {
  auto done = db.Exec(
      std::string("INSERT INTO stats_snapshot (id, ") + kSnapshotColumns +
          ") VALUES (1, $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20) "
          "ON CONFLICT (id) DO UPDATE SET (" + kSnapshotColumns +
          ") = (EXCLUDED.total_domains, EXCLUDED.hold_domains, EXCLUDED.pass_domains, EXCLUDED.skip_domains, "
          "EXCLUDED.dead_domains, EXCLUDED.total_feeds, EXCLUDED.pass_feeds, EXCLUDED.skip_feeds, "
          "EXCLUDED.hold_feeds, EXCLUDED.dead_feeds, EXCLUDED.empty_feeds, EXCLUDED.rss_feeds, EXCLUDED.atom_feeds, "
          "EXCLUDED.json_feeds, EXCLUDED.unknown_feeds, EXCLUDED.hosts_processed, EXCLUDED.liveness_rate, "
          "EXCLUDED.crawl_rate, EXCLUDED.check_rate, EXCLUDED.updated_at) "
          // A slower computation that started earlier does not replace a later one.
          "WHERE stats_snapshot.updated_at <= EXCLUDED.updated_at",
      (long long)s.TotalDomains, (long long)s.HoldDomains, (long long)s.PassDomains, (long long)s.SkipDomains,
      (long long)s.DeadDomains, (long long)s.TotalFeeds, (long long)s.PassFeeds, (long long)s.SkipFeeds,
      (long long)s.HoldFeeds, (long long)s.DeadFeeds, (long long)s.EmptyFeeds, (long long)s.RSSFeeds,
      (long long)s.AtomFeeds, (long long)s.JSONFeeds, (long long)s.UnknownFeeds, (long long)s.HostsProcessed,
      (long long)s.LivenessRate, (long long)s.CrawlRate, (long long)s.CheckRate, s.UpdatedAt);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The two layers keep apart a failed read (an error) and a table with no snapshot yet (an empty
// optional), which followStats handles differently.
common::Result<std::optional<DashboardStats>> loadSnapshot(storage::DB& db) {
  auto rows = db.Query(std::string("SELECT ") + kSnapshotColumns + " FROM stats_snapshot WHERE id = 1");
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return std::optional<DashboardStats>();
  DashboardStats s;
  // Read as 64 bits, the width storeSnapshot sends, then narrowed to 32 bits below, as
  // calculateStats does when it fills the field.
  int64_t hostsProcessed = 0;
  auto scanned = (*rows)[0].Scan(&s.TotalDomains, &s.HoldDomains, &s.PassDomains, &s.SkipDomains, &s.DeadDomains,
                                 &s.TotalFeeds, &s.PassFeeds, &s.SkipFeeds, &s.HoldFeeds, &s.DeadFeeds, &s.EmptyFeeds,
                                 &s.RSSFeeds, &s.AtomFeeds, &s.JSONFeeds, &s.UnknownFeeds, &hostsProcessed,
                                 &s.LivenessRate, &s.CrawlRate, &s.CheckRate, &s.UpdatedAt);
  if (!scanned) return std::unexpected(scanned.error());
  s.HostsProcessed = int32_t(hostsProcessed);
  return std::optional(s);
}

}  // namespace core
