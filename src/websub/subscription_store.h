#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "storage/db.h"

// The statements on `websub_subscriptions`: one row per feed whose document or reply names a hub.
namespace websub {

// Subscription states.
inline constexpr char StateNew[] = "new";                      // hub named, not asked yet
inline constexpr char StateSubscribing[] = "subscribing";      // asked; the hub's verification awaited
inline constexpr char StateActive[] = "active";                // verified: the hub pushes until lease_expires
inline constexpr char StateFailed[] = "failed";                // the hub refused or failed; polled, retried later
inline constexpr char StateUnsubscribing[] = "unsubscribing";  // the feed is gone; the hub is told

struct Subscription {
  std::string id;
  std::string feedURL;
  std::string hub;
  std::string topic;
  std::string state;
  common::Time leaseExpires;  // zero until verified
  int failures = 0;
  std::string lastError;
};

// The hub and topic a check found for the feed. A new feed, or a changed hub or topic, gets a
// new row (id `newId`) due at once; the same pair changes nothing.
common::Result<void> RecordHub(storage::DB& db, std::string_view feedURL, std::string_view hub,
                               std::string_view topic, std::string_view newId);
// One primary-key read.
common::Result<std::optional<Subscription>> GetSubscription(storage::DB& db, std::string_view id);
common::Result<std::optional<Subscription>> SubscriptionOfFeed(storage::DB& db, std::string_view feedURL);
// The rows whose next action is due, each put off by `lease` in the same statement so that one
// node at a time acts on it.
common::Result<std::vector<Subscription>> ClaimDueSubscriptions(storage::DB& db, int limit, std::chrono::seconds lease);
// Before a (re)subscription request goes out; the hub may verify before it answers.
common::Result<void> MarkSubscribing(storage::DB& db, std::string_view id);
// The hub accepted the request: unless verified meanwhile, the subscription is asked again
// after `verifyWait` when no verification came. An ask without a verification counts as a
// failure, so that a hub that never verifies (or cannot reach the callback) is asked less
// and less often.
common::Result<void> MarkRequested(storage::DB& db, std::string_view id, std::chrono::seconds verifyWait);
// The hub verified a subscription this service asked for: active for the lease, renewed
// before its end, and the feed counted as pushed until then. False when the row was not
// waiting for a verification.
common::Result<bool> MarkVerified(storage::DB& db, std::string_view id, std::chrono::seconds lease,
                                  std::chrono::seconds renewBefore);
// The hub refused, failed or denied: the feed is polled on its own schedule again at once,
// and the subscription is retried after `retry`.
common::Result<void> MarkFailed(storage::DB& db, std::string_view id, std::string_view error,
                                std::chrono::seconds retry);
// Unsubscribe asked: the row is removed when the hub verifies, or at `giveUp`'s end.
common::Result<void> MarkUnsubscribeAsked(storage::DB& db, std::string_view id, std::chrono::seconds giveUp);
common::Result<void> DeleteSubscription(storage::DB& db, std::string_view id);

}  // namespace websub
