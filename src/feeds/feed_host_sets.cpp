#include "feeds/feed_host_sets.h"

#include "storage/advisory_locks.h"

namespace feeds {

namespace {

constexpr int kBatch = 10000;
// At most this many batches a fold, so that a long queue (the hosts of a database that has
// just taken the sets) is folded over several rounds.
constexpr int kBatchesPerFold = 100;

// A feed_hosts row's kind, as feed_kinds names it.
std::string kindOf(std::string_view alias) {
  const std::string a(alias);
  return "jsonb_build_object('publish_status', " + a + ".publish_status, 'type', " + a + ".type, 'item_count', " + a +
         ".item_count)::text";
}

// One batch: the queued hosts' sets as their feeds are now (kinds seen for the first time
// numbered on the way), each changed set moved from its old count to its new one. Only folds
// change the kinds, sets and counts, one at a time, so the old sets read here are the ones
// counted.
const std::string kFoldSQL =
    "WITH taken AS (DELETE FROM feed_host_dirty WHERE ctid = ANY(ARRAY(SELECT ctid FROM feed_host_dirty LIMIT $1)) "
    "RETURNING tld, source_host), "
    "hosts AS MATERIALIZED (SELECT DISTINCT tld, source_host FROM taken), "
    "hosts_feeds AS MATERIALIZED (SELECT h.tld, h.source_host, " + kindOf("f") +
    " AS kind, f.publish_status, f.type, f.item_count FROM hosts h "
    "JOIN feed_hosts f ON f.tld = h.tld AND f.source_host = h.source_host), "
    "numbered AS (INSERT INTO feed_kinds (kind, publish_status, type, item_count) "
    "SELECT DISTINCT kind, publish_status, type, item_count FROM hosts_feeds ON CONFLICT (kind) DO NOTHING "
    "RETURNING id, kind), "
    "kinds AS MATERIALIZED (SELECT id, kind FROM feed_kinds UNION ALL SELECT id, kind FROM numbered), "
    "current AS MATERIALIZED (SELECT h.tld, h.source_host, a.kinds FROM hosts h LEFT JOIN ("
    "SELECT o.tld, o.source_host, array_agg(DISTINCT k.id ORDER BY k.id) AS kinds FROM hosts_feeds o "
    "JOIN kinds k ON k.kind = o.kind GROUP BY o.tld, o.source_host) a ON a.tld = h.tld AND a.source_host = h.source_host), "
    "changed AS MATERIALIZED (SELECT c.tld, c.source_host, s.kinds AS old_kinds, c.kinds AS new_kinds FROM current c "
    "LEFT JOIN feed_host_sets s ON s.tld = c.tld AND s.source_host = c.source_host "
    "WHERE s.kinds IS DISTINCT FROM c.kinds), "
    "kept AS (INSERT INTO feed_host_sets SELECT tld, source_host, new_kinds FROM changed WHERE new_kinds IS NOT NULL "
    "ON CONFLICT (tld, source_host) DO UPDATE SET kinds = EXCLUDED.kinds), "
    "gone AS (DELETE FROM feed_host_sets s USING changed c "
    "WHERE c.new_kinds IS NULL AND s.tld = c.tld AND s.source_host = c.source_host), "
    "counted AS (INSERT INTO feed_host_counts SELECT tld, kinds, SUM(n) FROM ("
    "SELECT tld, old_kinds AS kinds, -1 AS n FROM changed WHERE old_kinds IS NOT NULL UNION ALL "
    "SELECT tld, new_kinds, 1 FROM changed WHERE new_kinds IS NOT NULL) moved GROUP BY tld, kinds "
    "ON CONFLICT (tld, kinds) DO UPDATE SET n = feed_host_counts.n + EXCLUDED.n) "
    "SELECT COUNT(*) FROM taken";

// The lock of the fold within the service's lock space (the schema's is 0, the singletons'
// from 1).
constexpr int kFoldLock = 100;

common::Result<int64_t> foldBatch(storage::DB& db) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  bool locked = false;
  if (auto r = tx->QueryRow("SELECT pg_try_advisory_xact_lock($1, $2)", storage::kLockSpace, kFoldLock).Scan(&locked);
      !r)
    return std::unexpected(r.error());
  if (!locked) return 0;
  int64_t taken = 0;
  if (auto r = tx->QueryRow(kFoldSQL, kBatch).Scan(&taken); !r) return std::unexpected(r.error());
  if (auto r = tx->Exec("DELETE FROM feed_host_counts WHERE n = 0"); !r) return std::unexpected(r.error());
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return taken;
}

}  // namespace

common::Result<int64_t> FoldFeedHostSets(storage::DB& db) {
  int64_t all = 0;
  for (int i = 0; i < kBatchesPerFold; ++i) {
    auto taken = foldBatch(db);
    if (!taken) return std::unexpected(taken.error());
    all += *taken;
    if (*taken < kBatch) break;
  }
  return all;
}

}  // namespace feeds
