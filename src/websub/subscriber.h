#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/task.h"
#include "websub/subscription_store.h"

namespace core {
struct Crawler;
}

// The WebSub subscriber: asks hubs to push the feeds that name them, renews, unsubscribes.
namespace websub {

// Lease asked of hubs; a hub may grant another. Renewed a fifth of the lease before its end.
inline constexpr std::chrono::seconds kLeaseAsked{10 * 86400};
// Leases a hub grants are taken within these bounds.
inline constexpr std::chrono::seconds kLeaseMin{300};
inline constexpr std::chrono::seconds kLeaseMax{30 * 86400};

struct SubscriberConfig {
  std::string callbackBase;  // OAUTH_BASE_URL, else https://DASHBOARD_HOST
  std::string key;           // OAUTH_COOKIE_SECRET: the secrets are derived from it
};
// From the settings; none without OAUTH_COOKIE_SECRET (the feeds are then polled only).
std::optional<SubscriberConfig> LoadSubscriberConfig();
std::string CallbackURL(const SubscriberConfig& config, std::string_view id);
// A new subscription id: 32 random hex digits, the callback's opaque path part.
std::string NewSubscriptionId();
// Whether text has the form of an id, so junk is answered without a database read.
bool LooksLikeId(std::string_view text);

// Renewal time before a lease's end.
std::chrono::seconds RenewBefore(std::chrono::seconds lease);

// Sends the subscription's due request (subscribe, renewal, retry, unsubscribe) and records it.
common::Task<void> ActOn(core::Crawler& c, const SubscriberConfig& config, Subscription s);

// Takes the due subscriptions every second and acts on them; until `stop`.
void StartSubscriberLoop(core::Crawler& c, const SubscriberConfig& config, std::stop_token stop);

}  // namespace websub
