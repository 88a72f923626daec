#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"

namespace support {

// A WebSub hub on a local server, after the W3C Recommendation: it takes subscription
// requests (form POSTs to "/" of its host), answers 202 and then verifies the subscriber's
// intent with a GET to the callback carrying hub.mode, hub.topic, hub.challenge and
// hub.lease_seconds; a subscription counts once the callback echoed the challenge. Publish
// sends a content distribution to the topic's subscribers, signed with X-Hub-Signature.
class WebSubHub {
 public:
  struct Subscription {
    std::string topic;
    std::string callback;
    std::string secret;
    std::string leaseAsked;  // hub.lease_seconds as the subscriber sent it
    int verifications = 0;   // intents verified for this callback and topic
  };
  struct Delivery {
    int status = 0;  // the callback's answer, 0 when it could not be reached
    std::chrono::steady_clock::time_point sentAt;
  };

  // Serves https://<host>/ on `server`, granting leases of `leaseSeconds`.
  WebSubHub(HttpServer& server, std::string host, int leaseSeconds = 3600);
  ~WebSubHub();
  WebSubHub(const WebSubHub&) = delete;
  WebSubHub& operator=(const WebSubHub&) = delete;

  std::vector<Subscription> subscriptions() const;
  // Subscription requests received, of either mode.
  std::vector<std::string> modesRequested() const;
  // Waits until `count` verified subscriptions stand, each verified at least `times` times.
  bool WaitForSubscriptions(std::size_t count, int times = 1,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until no subscription of the callback stands (after a verified unsubscription).
  bool WaitForUnsubscribed(const std::string& callback, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Distributes `body` to every verified subscriber of `topic`, signed with `method`
  // (sha1, sha256, sha384, sha512) under the subscriber's secret, or under `forgedSecret`
  // when that is given.
  std::vector<Delivery> Publish(const std::string& topic, const std::string& body,
                                const std::string& contentType = "application/rss+xml",
                                const std::string& method = "sha256", const std::string& forgedSecret = "");

 private:
  void verify(Subscription request, std::string mode);

  std::string host_;
  int leaseSeconds_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Subscription> subscriptions_;
  std::vector<std::string> modes_;
  std::vector<std::thread> verifiers_;
};

// HMAC of the body under the secret as "<method>=<hex>".
std::string HubSignature(const std::string& method, const std::string& secret, const std::string& body);

}  // namespace support
