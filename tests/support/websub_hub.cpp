/*
 * Plays the hub's side of WebSub for tests. A form POST is checked, noted in modes_ and answered
 * at once, while a thread of its own calls the subscriber back; only a confirmed callback changes
 * subscriptions_. The Wait methods sleep on changed_, which verify signals when it is done, and
 * Publish posts signed content to the subscriptions standing at that moment. mu_ guards the lists
 * and is not held during network calls, so a subscriber may call the hub again while it is being
 * served.
 */
#include "support/websub_hub.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "support/form.h"

namespace support {

namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

// "http://127.0.0.1:4321/websub/x" as the client's origin and the path.
std::pair<std::string, std::string> split(const std::string& url) {
  // The search starts after "://" so that its slashes don't count: in the example above it starts
  // at 7 and finds the path at 21. A URL without a path gets "/".
  std::size_t path = url.find('/', url.find("://") + 3);
  return {url.substr(0, path), path == std::string::npos ? "/" : url.substr(path)};
}

}  // namespace

std::string HubSignature(const std::string& method, const std::string& secret, const std::string& body) {
  const EVP_MD* md = method == "sha1"     ? EVP_sha1()
                     : method == "sha384" ? EVP_sha384()
                     : method == "sha512" ? EVP_sha512()
                                          : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &n);
  return method + "=" + hex(out, n);
}

WebSubHub::WebSubHub(HttpServer& server, std::string host, int leaseSeconds)
    : host_(std::move(host)), leaseSeconds_(leaseSeconds) {
  server.on(host_, "POST", "/", [this](const ServedRequest& req, Reply& reply) {
    auto fields = ParseForm(req.body);
    const std::string mode = fields["hub.mode"];
    if ((mode != "subscribe" && mode != "unsubscribe") || fields["hub.callback"].empty() ||
        fields["hub.topic"].empty()) {
      reply.status = 400;
      return;
    }
    Subscription s{fields["hub.topic"], fields["hub.callback"], fields["hub.secret"], fields["hub.lease_seconds"], 0};
    std::lock_guard lock(mu_);
    modes_.push_back(mode);
    // Verified after the answer, as hubs do.
    verifiers_.emplace_back([this, s, mode] { verify(s, mode); });
    reply.status = 202;
  });
}

WebSubHub::~WebSubHub() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined without the lock, since verify needs mu_ to finish and
    // would otherwise deadlock with the join.
    threads.swap(verifiers_);
  }
  for (auto& t : threads) t.join();
}

void WebSubHub::verify(Subscription s, std::string mode) {
  unsigned char random[16];
  RAND_bytes(random, sizeof random);
  const std::string challenge = hex(random, sizeof random);
  auto [origin, path] = split(s.callback);
  httplib::Client client(origin);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  httplib::Params params = {{"hub.mode", mode}, {"hub.topic", s.topic}, {"hub.challenge", challenge}};
  // The subscriber is told the hub's own lease, whatever it asked for; the asked value is only
  // kept in leaseAsked.
  if (mode == "subscribe") params.emplace("hub.lease_seconds", std::to_string(leaseSeconds_));
  auto res = client.Get(httplib::append_query_params(path, params));
  // Any 2xx status will do, but the body must be the challenge exactly, so even a trailing newline
  // fails the check.
  const bool confirmed = res && res->status / 100 == 2 && res->body == challenge;
  std::lock_guard lock(mu_);
  auto same = [&](const Subscription& x) { return x.callback == s.callback && x.topic == s.topic; };
  auto it = std::ranges::find_if(subscriptions_, same);
  if (confirmed && mode == "subscribe") {
    // A renewal for the same callback and topic updates the entry in place: its secret is replaced
    // and verifications goes from 1 to 2.
    if (it == subscriptions_.end()) it = subscriptions_.insert(subscriptions_.end(), s);
    it->secret = s.secret;
    it->leaseAsked = s.leaseAsked;
    it->verifications += 1;
  } else if (confirmed && it != subscriptions_.end()) {
    subscriptions_.erase(it);
  }
  // Signalled after a failed check too; the waiters test their own conditions again.
  changed_.notify_all();
}

std::vector<WebSubHub::Subscription> WebSubHub::subscriptions() const {
  std::lock_guard lock(mu_);
  return subscriptions_;
}

std::vector<std::string> WebSubHub::modesRequested() const {
  std::lock_guard lock(mu_);
  return modes_;
}

bool WebSubHub::WaitForSubscriptions(std::size_t count, int times, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // With count 2 and times 2 this holds once two subscriptions have each been confirmed twice,
    // so a test can wait for renewals.
    return std::ranges::count_if(subscriptions_, [&](const Subscription& s) { return s.verifications >= times; }) >=
           std::ptrdiff_t(count);
  });
}

bool WebSubHub::WaitForUnsubscribed(const std::string& callback, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // True at once for a callback that never subscribed, so a test should first wait for the
    // subscription.
    return std::ranges::none_of(subscriptions_, [&](const Subscription& s) { return s.callback == callback; });
  });
}

std::vector<WebSubHub::Delivery> WebSubHub::Publish(const std::string& topic, const std::string& body,
                                                    const std::string& contentType, const std::string& method,
                                                    const std::string& forgedSecret) {
  std::vector<Subscription> targets;
  // Works on a copy of the list, so the deliveries below run without the lock.
  for (const Subscription& s : subscriptions())
    if (s.topic == topic) targets.push_back(s);
  std::vector<Delivery> out;
  for (const Subscription& s : targets) {
    auto [origin, path] = split(s.callback);
    httplib::Client client(origin);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    httplib::Headers headers = {
        {"Link", "<https://" + host_ + "/>; rel=\"hub\", <" + topic + ">; rel=\"self\""},
        {"X-Hub-Signature", HubSignature(method, forgedSecret.empty() ? s.secret : forgedSecret, body)}};
    Delivery d;
    d.sentAt = std::chrono::steady_clock::now();
    auto res = client.Post(path, headers, body, contentType);
    // Zero means that no HTTP answer came, as opposed to an error status from the callback.
    d.status = res ? res->status : 0;
    out.push_back(d);
  }
  return out;
}

}  // namespace support
