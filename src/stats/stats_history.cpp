/*
 * Keeps the per-minute series in a table used as a ring, so its size stays bounded without any
 * deletes. The queue is counted first and the number is handed to the upsert along with the
 * minute's figures. The upsert finds its row from the database's clock, and the reader selects by
 * age and ignores slots. No state is held here, and a database error goes back to the caller.
 */
#include "stats/stats_history.h"

#include <string>

namespace core {

common::Result<int64_t> countPublishQueue(storage::DB& db) {
  // The cap appears twice: inside, it bounds the rows read for one feed, and outside, the total.
  // With feeds of 150000 and 5 waiting items the inner query yields at most 100000 and 5, and the
  // outer one stops at 100000. A result equal to the cap therefore means "at least this many".
  const std::string cap = std::to_string(kQueueCountCap);
  int64_t n = 0;
  // The approved feeds by their index, each feed's waiting items by the index of unpublished
  // items, all stopping at the cap.
  auto scanned = db.QueryRow("SELECT COUNT(*) FROM (SELECT 1 FROM feeds f CROSS JOIN LATERAL (SELECT 1 FROM items i "
                             "WHERE i.feed_url = f.url AND i.published_at IS NULL LIMIT " + cap +
                             ") w WHERE f.publish_status = 'pass' AND f.status = 'pass' LIMIT " + cap + ") q")
                     .Scan(&n);
  if (!scanned) return std::unexpected(scanned.error());
  return n;
}

common::Result<void> storeHistoryPoint(storage::DB& db, const MinuteFigures& f, int64_t publishQueue) {
  // The slot is the minute number modulo 1440: epoch second 86460 is minute 1441, slot 1, the same
  // slot as second 60 a day before. The closing WHERE keeps a late write from replacing a newer
  // minute, while a second write in the same minute still replaces the first.
  auto done = db.Exec(
      "INSERT INTO stats_history (slot, minute, liveness, crawls, checks, posts, items, publish_queue, failures) "
      "SELECT (EXTRACT(EPOCH FROM m)::bigint / 60 % " + std::to_string(kHistoryMinutes) +
          ")::smallint, m, $1, $2, $3, $4, $5, $6, $7 FROM date_trunc('minute', NOW()) AS m "
          "ON CONFLICT (slot) DO UPDATE SET minute = EXCLUDED.minute, liveness = EXCLUDED.liveness, "
          "crawls = EXCLUDED.crawls, checks = EXCLUDED.checks, posts = EXCLUDED.posts, items = EXCLUDED.items, "
          "publish_queue = EXCLUDED.publish_queue, failures = EXCLUDED.failures "
          "WHERE stats_history.minute <= EXCLUDED.minute",
      (long long)f.liveness, (long long)f.crawls, (long long)f.checks, (long long)f.posts, (long long)f.items,
      (long long)publishQueue, (long long)f.failures);
  if (!done) return std::unexpected(done.error());
  return {};
}

common::Result<std::vector<HistoryPoint>> loadHistory(storage::DB& db) {
  // The ring's rows older than a day are the ones not yet overwritten.
  auto rows = db.Query(
      "SELECT minute, liveness, crawls, checks, posts, items, publish_queue, failures FROM stats_history "
      "WHERE minute > NOW() - INTERVAL '1 day' ORDER BY minute");
  if (!rows) return std::unexpected(rows.error());
  std::vector<HistoryPoint> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    HistoryPoint p;
    MinuteFigures& f = p.figures;
    // Scan fills by position, so these targets must stay in the order of the SELECT list.
    auto scanned = row.Scan(&p.minute, &f.liveness, &f.crawls, &f.checks, &f.posts, &f.items, &p.publishQueue,
                            &f.failures);
    if (!scanned) return std::unexpected(scanned.error());
    out.push_back(p);
  }
  return out;
}

}  // namespace core
