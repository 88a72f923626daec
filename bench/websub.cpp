// Freshness through WebSub: time from a hub's content distribution to the stored item.
//
//   bench_websub [--rounds=N]
//
// 20 feeds on local HTTPS sites (the test CA, reached through HTTP_CONNECT_TO): 10 name a
// hub, 5 in the document and 5 in a Link header; 10 name none. The service's check loop and
// WebSub subscriber run in this process on a temporary cluster, with its callback served by
// its own listener on a loopback port. Once the hub has verified all 10 subscriptions, each
// round gives every pushed feed a new item and has the hub distribute it (signed, sha256);
// the time from the distribution's start to the item's row, seen by polling the database
// from a connection of its own every millisecond, is one sample. Then a forged distribution
// per pushed feed (signed with a wrong secret) must store nothing, and the 10 feeds without a
// hub, given a new item and made due, must get it by polling.
// Prints the subscription time, median and max of the samples, and the two checks.
// Build without sanitizers (-DCMAKE_BUILD_TYPE=Release -DSORVANE_SANITIZE=OFF).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "feeds/feed_check.h"
#include "feeds/feed_store.h"
#include "http/router.h"
#include "http/running_server.h"
#include "node/crawler.h"
#include "storage/open.h"
#include "support/http_server.h"
#include "support/temp_cluster.h"
#include "support/websub_hub.h"
#include "web/websub_callback.h"
#include "websub/subscriber.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFeeds = 20, kPushed = 10;

std::string site(int i) { return "site" + std::to_string(i) + ".test"; }
std::string topic(int i) { return "https://" + site(i) + "/feed.xml"; }
std::string guid(int i, int k) { return site(i) + "-" + std::to_string(k); }

std::string feedDoc(int i, int items, const std::string& extraGuid = "") {
  std::string out = R"(<?xml version="1.0"?><rss version="2.0" xmlns:atom="http://www.w3.org/2005/Atom"><channel><title>)" +
                    site(i) + "</title><language>en</language>";
  if (i < kPushed / 2)
    out += R"(<atom:link rel="hub" href="https://hub.test/"/><atom:link rel="self" href=")" + topic(i) + R"("/>)";
  for (int k = 0; k < items; ++k)
    out += "<item><title>Post " + std::to_string(k) + "</title><guid>" + guid(i, k) + "</guid></item>";
  if (!extraGuid.empty()) out += "<item><title>Extra</title><guid>" + extraGuid + "</guid></item>";
  return out + "</channel></rss>";
}

bool stored(storage::DB& db, const std::string& g) {
  int64_t n = 0;
  return db.QueryRow("SELECT count(*) FROM items WHERE guid = $1", g).Scan(&n) && n > 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));

  support::HttpServer https(support::TestCa::Shared());
  setenv("HTTP_CONNECT_TO", https.connectTo().c_str(), 1);
  setenv("HTTP_CA_FILE", support::TestCa::Shared().certFile().c_str(), 1);
  setenv("HTTP_ALLOW_ADDRESSES", "127.0.0.1", 1);

  support::TempCluster cluster("bench-websub-pg");
  const std::string url = cluster.freshDatabase("bench_websub");
  if (url.empty()) return 1;
  auto opened = storage::OpenDatabase(url), watcher = storage::OpenDatabase(url);
  if (!opened || !watcher) {
    std::fprintf(stderr, "open database failed\n");
    return 1;
  }
  core::Crawler c(*opened);
  storage::DB& watch = **watcher;

  websub::SubscriberConfig config;
  web::Router router;
  router.handle("/websub/", [&](const common::Request& req, common::Response& res) {
    web::handleWebSubCallback(c, &config, req, res);
  });
  webtest::RunningServer listener(router);
  config.callbackBase = "http://127.0.0.1:" + std::to_string(listener.port());
  config.key = "bench key";
  support::WebSubHub hub(https, "hub.test", 3600);

  std::mutex mu;
  std::map<int, std::string> docs;
  for (int i = 0; i < kFeeds; ++i) {
    docs[i] = feedDoc(i, 1);
    https.on(site(i), "GET", "/feed.xml", [&, i](const support::ServedRequest&, support::Reply& out) {
      out.headers = {{"Content-Type", "application/rss+xml"}};
      if (i >= kPushed / 2 && i < kPushed)
        out.headers.push_back({"Link", "<https://hub.test/>; rel=\"hub\", <" + topic(i) + ">; rel=\"self\""});
      std::lock_guard lock(mu);
      out.body = docs[i];
    });
    feeds::Feed f;
    f.URL = site(i) + "/feed.xml";
    f.Type = "rss";
    f.Status = "pass";
    f.DiscoveredAt = common::Time::Now();
    f.NextCrawlAt = f.DiscoveredAt;
    if (!feeds::saveFeed(*c.db, f)) return 1;
  }

  const auto start = Clock::now();
  std::jthread checks([&](std::stop_token stop) { feeds::StartCheckLoop(c, stop); });
  std::jthread subscriber([&](std::stop_token stop) { websub::StartSubscriberLoop(c, config, stop); });
  if (!hub.WaitForSubscriptions(kPushed, 1, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the hub did not verify %d subscriptions\n", kPushed);
    return 1;
  }
  std::printf("%d of %d feeds subscribed (secret and lease) %.0f ms after the loops started\n",
              int(hub.subscriptions().size()), kFeeds, ms(Clock::now() - start));

  std::vector<double> samples;
  for (int r = 1; r <= rounds; ++r)
    for (int i = 0; i < kPushed; ++i) {
      const std::string body = feedDoc(i, 1 + r);
      std::thread sender([&] { hub.Publish(topic(i), body); });
      const auto sent = Clock::now();
      while (!stored(watch, guid(i, r)) && Clock::now() - sent < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      samples.push_back(ms(Clock::now() - sent));
      sender.join();
    }
  std::sort(samples.begin(), samples.end());
  std::printf("distribution to stored item, %zu samples: median %.1f ms, max %.1f ms\n", samples.size(),
              samples[samples.size() / 2], samples.back());

  int forgedStatus403 = 0;
  for (int i = 0; i < kPushed; ++i)
    for (const auto& d : hub.Publish(topic(i), feedDoc(i, 1, "forged-" + std::to_string(i)), "application/rss+xml",
                                     "sha256", "a guessed secret"))
      forgedStatus403 += d.status == 403;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int forgedStored = 0;
  for (int i = 0; i < kPushed; ++i) forgedStored += stored(watch, "forged-" + std::to_string(i));
  std::printf("forged distributions: %d of %d refused with 403, %d stored\n", forgedStatus403, kPushed, forgedStored);

  {
    std::lock_guard lock(mu);
    for (int i = kPushed; i < kFeeds; ++i) docs[i] = feedDoc(i, 2);
  }
  (void)watch.Exec("UPDATE feeds SET next_crawl_at = now() WHERE pushed_until IS NULL");
  const auto due = Clock::now();
  int polled = 0;
  while (Clock::now() - due < std::chrono::seconds(60)) {
    polled = 0;
    for (int i = kPushed; i < kFeeds; ++i) polled += stored(watch, guid(i, 1));
    if (polled == kFeeds - kPushed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("feeds without a hub: %d of %d got their new item by polling, %.0f ms after they were due\n", polled,
              kFeeds - kPushed, ms(Clock::now() - due));
  checks.request_stop();
  subscriber.request_stop();
  return forgedStored == 0 && polled == kFeeds - kPushed ? 0 : 1;
}
