/*
 * Moves subscription rows through their states in SQL and sets next_action_at, the time a row is
 * due again. A due row is first claimed, then marked as subscribing before its request goes out,
 * and the outcome is recorded afterwards. Since a verification may arrive before that record, the
 * statements check the state in their WHERE clause where a late call must change nothing.
 * Statements that also touch the feed do so in one CTE, so that subscription and feed change
 * together.
 */
#include "websub/subscription_store.h"

namespace websub {

namespace {

// The order must match the arguments of row.Scan in scan(); both SELECT and RETURNING use this
// list.
constexpr char kColumns[] = "id, feed_url, hub, topic, state, lease_expires, failures, last_error";

// The lease and the error can be NULL, so they are read through optionals. One row that fails to
// scan fails the whole result.
common::Result<std::vector<Subscription>> scan(const common::Result<storage::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<Subscription> out;
  for (const storage::Row& row : *rows) {
    Subscription s;
    std::optional<common::Time> lease;
    std::optional<std::string> error;
    if (auto ok = row.Scan(&s.id, &s.feedURL, &s.hub, &s.topic, &s.state, &lease, &s.failures, &error); !ok)
      return std::unexpected(ok.error());
    s.leaseExpires = storage::TimeValue(lease);
    s.lastError = storage::StringValue(error);
    out.push_back(std::move(s));
  }
  return out;
}

// No row is a successful nullopt, so callers can tell an unknown id from a database error.
common::Result<std::optional<Subscription>> first(common::Result<std::vector<Subscription>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// Drops the row count: a statement whose WHERE matched nothing still counts as success.
common::Result<void> done(const common::Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string select(std::string_view where) { return std::string("SELECT ") + kColumns + " FROM websub_subscriptions " + std::string(where); }

}  // namespace

common::Result<void> RecordHub(storage::DB& db, std::string_view feedURL, std::string_view hub,
                               std::string_view topic, std::string_view newId) {
  // The WHERE on the update keeps a repeated sighting of the same pair from resetting a live
  // subscription; newId then goes unused. A changed pair replaces the id too, so the old callback
  // id no longer finds a row, and failures restart at 0.
  return done(db.Exec(
      "INSERT INTO websub_subscriptions (id, feed_url, hub, topic, state, next_action_at) "
      "VALUES ($1, $2, $3, $4, 'new', now()) ON CONFLICT (feed_url) DO UPDATE SET id = EXCLUDED.id, "
      "hub = EXCLUDED.hub, topic = EXCLUDED.topic, state = 'new', lease_expires = NULL, next_action_at = now(), "
      "failures = 0, last_error = NULL "
      "WHERE (websub_subscriptions.hub, websub_subscriptions.topic) IS DISTINCT FROM (EXCLUDED.hub, EXCLUDED.topic)",
      newId, feedURL, hub, topic));
}

common::Result<std::optional<Subscription>> GetSubscription(storage::DB& db, std::string_view id) {
  return first(scan(db.Query(select("WHERE id = $1"), id)));
}

common::Result<std::optional<Subscription>> SubscriptionOfFeed(storage::DB& db, std::string_view feedURL) {
  return first(scan(db.Query(select("WHERE feed_url = $1"), feedURL)));
}

common::Result<std::vector<Subscription>> ClaimDueSubscriptions(storage::DB& db, int limit,
                                                                std::chrono::seconds lease) {
  // SKIP LOCKED lets nodes claiming at the same moment take different rows instead of waiting for
  // each other. The longest overdue go first. If a node stops before recording an outcome, the row
  // simply comes due again when the claim runs out.
  return scan(db.Query(std::string("UPDATE websub_subscriptions SET next_action_at = now() + make_interval(secs => $2) "
                                   "WHERE id IN (SELECT id FROM websub_subscriptions WHERE next_action_at <= now() "
                                   "ORDER BY next_action_at LIMIT $1 FOR UPDATE SKIP LOCKED) RETURNING ") +
                           kColumns,
                       limit, int64_t(lease.count())));
}

common::Result<void> MarkSubscribing(storage::DB& db, std::string_view id) {
  // Leaves next_action_at at the claim's end, so a request that never gets recorded is picked up
  // again.
  return done(db.Exec("UPDATE websub_subscriptions SET state = 'subscribing' WHERE id = $1", id));
}

common::Result<void> MarkRequested(storage::DB& db, std::string_view id, std::chrono::seconds verifyWait) {
  // If the hub verified before this runs, the row is already active with failures at 0, and the
  // state check keeps both that and its renewal time.
  return done(db.Exec("UPDATE websub_subscriptions SET next_action_at = now() + make_interval(secs => $2), "
                      "failures = failures + 1 WHERE id = $1 AND state = 'subscribing'",
                      id, int64_t(verifyWait.count())));
}

common::Result<bool> MarkVerified(storage::DB& db, std::string_view id, std::chrono::seconds lease,
                                  std::chrono::seconds renewBefore) {
  // Renewal falls at lease - renewBefore, but not before half the lease: 300 s with 60 s gives 240
  // s, while 100 s with 60 s gives 50 s rather than 40 s. The feed update runs although the final
  // SELECT reads only s, and it takes lease_expires from s so that both tables hold the same
  // instant.
  auto rows = db.Query(
      "WITH s AS (UPDATE websub_subscriptions SET state = 'active', "
      "lease_expires = now() + make_interval(secs => $2), "
      "next_action_at = now() + make_interval(secs => $3), failures = 0, last_error = NULL "
      "WHERE id = $1 AND state = 'subscribing' RETURNING feed_url, lease_expires), "
      "f AS (UPDATE feeds SET pushed_until = s.lease_expires FROM s WHERE feeds.url = s.feed_url) "
      "SELECT count(*) FROM s",
      id, int64_t(lease.count()), int64_t(std::max(lease - renewBefore, lease / 2).count()));
  if (!rows) return std::unexpected(rows.error());
  int64_t n = 0;
  // count(*) without grouping yields one row even when nothing was updated, so row 0 exists.
  if (auto ok = (*rows)[0].Scan(&n); !ok) return std::unexpected(ok.error());
  return n > 0;
}

common::Result<void> MarkFailed(storage::DB& db, std::string_view id, std::string_view error,
                                std::chrono::seconds retry) {
  // LEAST only brings the next crawl forward and never delays one already due. Feeds without
  // pushed_until are left alone, so repeated failures of a subscription that was never verified do
  // not trigger extra crawls.
  return done(db.Exec(
      "WITH s AS (UPDATE websub_subscriptions SET state = 'failed', lease_expires = NULL, failures = failures + 1, "
      "last_error = $2, next_action_at = now() + make_interval(secs => $3) "
      "WHERE id = $1 AND state <> 'unsubscribing' RETURNING feed_url) "
      "UPDATE feeds SET pushed_until = NULL, next_crawl_at = LEAST(next_crawl_at, now()) FROM s "
      "WHERE feeds.url = s.feed_url AND feeds.pushed_until IS NOT NULL",
      id, error, int64_t(retry.count())));
}

common::Result<void> MarkUnsubscribeAsked(storage::DB& db, std::string_view id, std::chrono::seconds giveUp) {
  // The raised failures count is the mark ActOn looks for: when the row comes due again with
  // failures above 0, it is deleted instead of asked a second time.
  return done(db.Exec("UPDATE websub_subscriptions SET failures = failures + 1, "
                      "next_action_at = now() + make_interval(secs => $2) WHERE id = $1 AND state = 'unsubscribing'",
                      id, int64_t(giveUp.count())));
}

common::Result<void> DeleteSubscription(storage::DB& db, std::string_view id) {
  return done(db.Exec("DELETE FROM websub_subscriptions WHERE id = $1", id));
}

}  // namespace websub
