#include "websub/subscriber.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/settings.h"
#include "common/settings_file.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/worker_pool.h"
#include "net/http_engine.h"
#include "node/crawler.h"
#include "polite/host_gate.h"
#include "websub/signature.h"

namespace websub {

namespace {

// A subscription the hub accepted but did not verify within this is asked again.
constexpr std::chrono::minutes kVerifyWait{10};
// A failed request is retried after 5 minutes, doubling with each failure in a row up to a day.
constexpr std::chrono::minutes kRetryFirst{5};
constexpr std::chrono::hours kRetryMax{24};
// An unsubscription the hub never verified is forgotten after this.
constexpr std::chrono::hours kUnsubscribeGiveUp{24};
// How long a claimed row stays with this node: longer than any request of it.
constexpr std::chrono::minutes kClaim{2};
constexpr std::chrono::seconds kRequestTimeout{20};
constexpr std::size_t kInFlight = 100;

std::chrono::seconds retryAfter(int failures) {
  std::chrono::seconds gap = kRetryMax;
  if (failures < 20) gap = std::min<std::chrono::seconds>(kRetryMax, kRetryFirst * (int64_t(1) << failures));
  return gap;
}

std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += common::QueryEscape(k) + "=" + common::QueryEscape(v);
  }
  return out;
}

// The hub's answer to a request: empty when it accepted (any 2xx), else why not.
common::Task<std::string> request(core::Crawler& c, const SubscriberConfig& config, const Subscription& s,
                                  std::string_view mode) {
  // A hub is an outside host like any other: its turn at the host gate, and the destination guard.
  polite::HostGate::Permit permit =
      co_await polite::WaitForTurn(c.hosts, c.fetcher, s.hub, polite::HostUse::Check);
  common::http::Request req;
  req.method = "POST";
  req.url = s.hub;
  req.headers = {{"User-Agent", c.UserAgent}, {"Content-Type", "application/x-www-form-urlencoded"}};
  const std::string secret = DeriveSecret(config.key, s.id);
  const std::string lease = std::to_string(kLeaseAsked.count());
  req.body = mode == "subscribe" ? form({{"hub.mode", mode},
                                         {"hub.topic", s.topic},
                                         {"hub.callback", CallbackURL(config, s.id)},
                                         {"hub.secret", secret},
                                         {"hub.lease_seconds", lease}})
                                 : form({{"hub.mode", mode}, {"hub.topic", s.topic},
                                         {"hub.callback", CallbackURL(config, s.id)}});
  req.maxBody = 64 * 1024;
  common::http::ClientOptions options = c.client.options();
  options.timeout = kRequestTimeout;
  common::http::Fetched got = co_await common::http::Fetch(c.fetcher, std::move(req), options);
  if (!got.result) co_return got.result.error().message;
  if (got.result->status < 200 || got.result->status > 299) co_return "hub answered " + got.result->statusText;
  co_return std::string();
}

}  // namespace

std::optional<SubscriberConfig> LoadSubscriberConfig() {
  SubscriberConfig config;
  config.key = common::Setting("OAUTH_COOKIE_SECRET", common::kOAuthFile);
  if (config.key.empty()) return std::nullopt;
  config.callbackBase = common::Setting("OAUTH_BASE_URL", common::kOAuthFile);
  if (config.callbackBase.empty()) config.callbackBase = "https://" + common::Settings::Get().dashboardHost;
  while (config.callbackBase.ends_with('/')) config.callbackBase.pop_back();
  return config;
}

std::string CallbackURL(const SubscriberConfig& config, std::string_view id) {
  return config.callbackBase + "/websub/" + std::string(id);
}

std::string NewSubscriptionId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no secure randomness: nothing is safe
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool LooksLikeId(std::string_view text) {
  return text.size() == 32 &&
         std::ranges::all_of(text, [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::chrono::seconds RenewBefore(std::chrono::seconds lease) {
  return std::max<std::chrono::seconds>(lease / 5, std::chrono::seconds(60));
}

common::Task<void> ActOn(core::Crawler& c, const SubscriberConfig& config, Subscription s) {
  if (s.state == StateUnsubscribing) {
    // Asked once already and never verified: the hub's lease runs out by itself.
    if (s.failures > 0) {
      common::logIfFailed(DeleteSubscription(*c.db, s.id), "Error removing subscription");
      co_return;
    }
    std::string error = co_await request(c, config, s, "unsubscribe");
    if (!error.empty()) std::printf("WebSub: unsubscribe at %s failed: %s\n", common::EscapeControls(s.hub).c_str(),
                                    common::EscapeControls(error).c_str());
    common::logIfFailed(MarkUnsubscribeAsked(*c.db, s.id, kUnsubscribeGiveUp), "Error recording unsubscription");
    co_return;
  }
  // New, failed, due for renewal, or asked without a verification: asked (again).
  if (auto marked = MarkSubscribing(*c.db, s.id); !marked) {
    common::logIfFailed(marked, "Error recording subscription");
    co_return;
  }
  std::string error = co_await request(c, config, s, "subscribe");
  if (error.empty()) {
    common::logIfFailed(MarkRequested(*c.db, s.id, std::max<std::chrono::seconds>(kVerifyWait, retryAfter(s.failures))),
                        "Error recording subscription");
    co_return;
  }
  std::printf("WebSub: subscribe to %s at %s failed: %s\n", common::EscapeControls(s.topic).c_str(),
              common::EscapeControls(s.hub).c_str(), common::EscapeControls(error).c_str());
  common::logIfFailed(MarkFailed(*c.db, s.id, error, retryAfter(s.failures)), "Error recording subscription");
}

void StartSubscriberLoop(core::Crawler& c, const SubscriberConfig& config, std::stop_token stop) {
  common::WorkerPool pool(2, kInFlight);
  while (pool.WaitForRoom(stop)) {
    auto due = ClaimDueSubscriptions(*c.db, int(pool.Room()), kClaim);
    common::logIfFailed(due, "Error claiming subscriptions");
    if (due)
      for (Subscription& s : *due)
        if (!pool.Spawn(ActOn(c, config, std::move(s)), stop)) break;
    common::SleepFor(stop, std::chrono::seconds(1));
  }
  pool.Finish(std::chrono::seconds(3));
}

}  // namespace websub
