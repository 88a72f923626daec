/*
 * Answers the hubs' calls on a subscription's callback address. The handler takes the id from the
 * path, loads the subscription and passes it to verify or distribute, where its stored state
 * decides what is accepted. A database failure gives 503, so that a hub may try again, while a
 * call that fits no subscription or state gets the plain 404.
 */
#include "web/websub_callback.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/text.h"
#include "feeds/feed_check.h"
#include "http/http_reply.h"
#include "websub/signature.h"
#include "websub/subscription_store.h"
#include "websub/throttle.h"

namespace web {

namespace {

constexpr std::string_view kPrefix = "/websub/";
// A hub may send 20 distributions of one subscription at once, then one every 3 seconds.
constexpr int kBurst = 20;
constexpr std::chrono::seconds kRefill{3};
// A hub's denial is asked again a day later (the publisher may change its mind).
constexpr std::chrono::hours kRetryDenied{24};

void notFound(common::Response& res) { common::httpError(res, 404, "404 page not found"); }

// Missing, malformed or overflowing text counts as the lease asked for; a number outside the
// limits is moved to the nearer one.
std::chrono::seconds grantedLease(const std::string& text) {
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return websub::kLeaseAsked;
  return std::clamp(std::chrono::seconds(seconds), websub::kLeaseMin, websub::kLeaseMax);
}

// Echoes the challenge only for what this service asked for: the mode it is waiting for,
// on the topic it named.
void verify(core::Crawler& c, const websub::Subscription& s, const common::Request& req, common::Response& res) {
  const std::string mode = req.get_param_value("hub.mode");
  const std::string challenge = req.get_param_value("hub.challenge");
  // Stands before the modes are told apart, so a denial too must name the subscribed topic.
  if (req.get_param_value("hub.topic") != s.topic) return notFound(res);
  // Handled before the challenge is required, since a denial has none to echo. An active
  // subscription can be denied as well as a pending one.
  if (mode == "denied") {
    if (s.state != websub::StateSubscribing && s.state != websub::StateActive) return notFound(res);
    const std::string given = req.get_param_value("hub.reason");
    const std::string reason = "denied by hub: " + std::string(common::CutUTF8(given, 200));
    std::printf("WebSub: %s %s\n", common::EscapeControls(s.feedURL).c_str(), common::EscapeControls(reason).c_str());
    if (auto failed = websub::MarkFailed(*c.db, s.id, reason, kRetryDenied); !failed)
      return common::httpError(res, 503, "database busy");
    return res.set_content("", "text/plain");
  }
  if (challenge.empty()) return notFound(res);
  if (mode == "subscribe" && s.state == websub::StateSubscribing) {
    const auto lease = grantedLease(req.get_param_value("hub.lease_seconds"));
    auto verified = websub::MarkVerified(*c.db, s.id, lease, websub::RenewBefore(lease));
    if (!verified) return common::httpError(res, 503, "database busy");
    if (!*verified) return notFound(res);
    return res.set_content(challenge, "text/plain");
  }
  if (mode == "unsubscribe" && s.state == websub::StateUnsubscribing) {
    // The row goes before the challenge is echoed: if the deletion fails, the hub gets 503 and
    // does not take the unsubscription as confirmed.
    if (auto deleted = websub::DeleteSubscription(*c.db, s.id); !deleted)
      return common::httpError(res, 503, "database busy");
    return res.set_content(challenge, "text/plain");
  }
  notFound(res);
}

void distribute(core::Crawler& c, const websub::SubscriberConfig& config, const websub::Subscription& s,
                const common::Request& req, common::Response& res) {
  if (s.state != websub::StateActive && s.state != websub::StateSubscribing) return notFound(res);
  const std::string signature = req.get_header_value("X-Hub-Signature");
  // Checked before the throttle, so posts with a wrong signature do not use up the subscription's
  // allowance. The secret is derived again from the key and the id, so changing either makes
  // existing signatures fail.
  if (!websub::SignatureValid(signature, websub::DeriveSecret(config.key, s.id), req.body))
    return common::httpError(res, 403, "signature mismatch");
  // Static, so one throttle lasts across requests and counts per subscription id; a local object
  // would start with a full burst on every call.
  static websub::Throttle throttle(kBurst, kRefill);
  if (!throttle.Allow(s.id)) {
    res.set_header("Retry-After", std::to_string(kRefill.count()));
    return common::httpError(res, 429, "too many distributions");
  }
  auto stored = feeds::ReceivePushedDocument(c, s.feedURL, req.body, req.get_header_value("Content-Type"));
  if (stored) return res.set_content("", "text/plain");
  // The answer depends on the wording of this message: "feed not found" gives 410, the prefix
  // "parse error: " gives 200, and anything else 503. Rewording them where they are produced
  // changes what the hub is told.
  const std::string& why = stored.error().message;
  std::printf("WebSub: distribution for %s not stored: %s\n", common::EscapeControls(s.feedURL).c_str(),
              common::EscapeControls(why).c_str());
  // A database failure is worth the hub's retry; a document that cannot be read is not.
  if (why == "feed not found") return common::httpError(res, 410, "gone");
  if (why.starts_with("parse error: ")) return res.set_content("", "text/plain");
  common::httpError(res, 503, "database busy");
}

}  // namespace

void handleWebSubCallback(core::Crawler& c, const websub::SubscriberConfig* config, const common::Request& req,
                          common::Response& res) {
  // min keeps substr from throwing on a path shorter than the prefix, which gives an empty id. The
  // prefix itself is not compared here; that is left to the route's pattern. The view points into
  // req.path.
  const std::string_view id = std::string_view(req.path).substr(std::min(req.path.size(), kPrefix.size()));
  if (!config || !websub::LooksLikeId(id)) return notFound(res);
  if (req.method != "GET" && req.method != "POST") {
    res.set_header("Allow", "GET, POST");
    return common::httpError(res, 405, "method not allowed");
  }
  auto found = websub::GetSubscription(*c.db, id);
  if (!found) return common::httpError(res, 503, "database busy");
  if (!*found) return notFound(res);
  if (req.method == "GET") return verify(c, **found, req, res);
  distribute(c, *config, **found, req, res);
}

}  // namespace web
