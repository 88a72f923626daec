/*
 * Runs the subscriber against a local hub and local sites, with a database and an HTTP server
 * between them. Checking a feed records the hub it names as a subscription row; the subscriber
 * loop, or a direct ActOn call, then asks the hub, whose verification and distributions come back
 * to the callback route. The tests read the outcome from the database: the row's state and next
 * action, and the feed's pushed_until and next_crawl_at, which tell how it is polled. A feed has
 * to be stored before it can be checked.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "common/task.h"
#include "feeds/feed_check.h"
#include "feeds/feed_store.h"
#include "http/router.h"
#include "http/running_server.h"
#include "node/crawler.h"
#include "support/database.h"
#include "support/local_web.h"
#include "support/websub_hub.h"
#include "web/websub_callback.h"
#include "websub/subscriber.h"
#include "websub/subscription_store.h"

namespace {

using support::Reply;
using support::ServedRequest;

support::LocalWeb* const web = support::LocalWebFor();

std::string site(int i) { return "site" + std::to_string(i) + ".test"; }
std::string topic(int i) { return "https://" + site(i) + "/feed.xml"; }
std::string guid(int i, int k) { return site(i) + "-" + std::to_string(k); }

// A feed document of `items` items; with the hub named in it when asked.
std::string feedDoc(int i, int items, bool hubInDocument, const std::string& extraGuid = "") {
  std::string out = R"(<?xml version="1.0"?><rss version="2.0" xmlns:atom="http://www.w3.org/2005/Atom"><channel><title>)" +
                    site(i) + "</title><language>en</language>";
  // The self link gives the subscription its topic; without one, the address that answered is
  // used.
  if (hubInDocument)
    out += R"(<atom:link rel="hub" href="https://hub.test/"/><atom:link rel="self" href=")" + topic(i) + R"("/>)";
  for (int k = 0; k < items; ++k)
    out += "<item><title>Post " + std::to_string(k) + "</title><link>https://" + site(i) + "/" + std::to_string(k) +
           "</link><guid>" + guid(i, k) + "</guid></item>";
  if (!extraGuid.empty()) out += "<item><title>Extra</title><guid>" + extraGuid + "</guid></item>";
  return out + "</channel></rss>";
}

// Wires the crawler, callback server and hub together for one test. SetUp does not start the
// subscriber loop, so a test can look at a row or act on it before anything else changes it.
class WebSubTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    web->https->reset();
    crawler = std::make_unique<core::Crawler>(db);
    // The handler reads crawler and config through the fixture at each request, so config can
    // still be filled in after the server is up, once its port is known.
    router.handle("/websub/", [this](const common::Request& req, common::Response& res) {
      web::handleWebSubCallback(*crawler, &config, req, res);
    });
    server = std::make_unique<webtest::RunningServer>(router);
    config.callbackBase = "http://127.0.0.1:" + std::to_string(server->port());
    config.key = "a test key";
    hub = std::make_unique<support::WebSubHub>(*web->https, "hub.test", 3600);
  }
  void TearDown() override {
    // Assigning an empty jthread asks the old one to stop and joins it, so the loop is gone before
    // the hub and the server are destroyed.
    loop = {};
    hub.reset();
    server.reset();
  }

  // Site i serves its document; i < 5 name the hub in it, 5 ≤ i < 10 in a Link header.
  void serve(int i, int items) {
    {
      // Requests may be answered on another thread than the test's, so docs is read and written
      // under mu. The handler looks the document up per request, so a later serve(i, 2) changes
      // what the next poll gets.
      std::lock_guard lock(mu);
      docs[i] = feedDoc(i, items, i < 5);
    }
    web->https->on(site(i), "GET", "/feed.xml", [this, i](const ServedRequest&, Reply& out) {
      out.headers = {{"Content-Type", "application/rss+xml"}};
      if (i >= 5 && i < 10) out.headers.push_back({"Link", "<https://hub.test/>; rel=\"hub\", <" + topic(i) + ">; rel=\"self\""});
      std::lock_guard lock(mu);
      out.body = docs[i];
    });
  }
  void check(int i) {
    auto f = feeds::getFeed(*db, site(i) + "/feed.xml");
    // The outer test is for a failed lookup, the inner for a feed that is not there. A failed
    // ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(f && *f);
    auto checked = feeds::CheckFeed(*crawler, **f);
    ASSERT_TRUE(checked) << checked.error().message;
  }
  void store(int i) {
    feeds::Feed f;
    f.URL = site(i) + "/feed.xml";
    f.Type = "rss";
    f.Status = "pass";
    f.DiscoveredAt = common::Time::Now();
    ASSERT_TRUE(feeds::saveFeed(*db, f));
  }
  void startLoop() {
    loop = std::jthread([this](std::stop_token stop) { websub::StartSubscriberLoop(*crawler, config, stop); });
  }
  // Exactly one row counts as stored, so an item saved twice fails too.
  bool stored(const std::string& g) { return text("SELECT count(*) FROM items WHERE guid = '" + g + "'") == "1"; }
  std::string idOf(int i) { return text("SELECT id FROM websub_subscriptions WHERE feed_url = '" + site(i) + "/feed.xml'"); }
  httplib::Result callbackGet(const std::string& id, const httplib::Params& params) {
    auto client = server->client();
    return client.Get(httplib::append_query_params("/websub/" + id, params));
  }

  std::mutex mu;
  std::map<int, std::string> docs;
  std::unique_ptr<core::Crawler> crawler;
  web::Router router;
  websub::SubscriberConfig config;
  std::unique_ptr<webtest::RunningServer> server;
  std::unique_ptr<support::WebSubHub> hub;
  std::jthread loop;
};

TEST_F(WebSubTest, PushedFeedsGetTheirItemsFromTheHubAndTheOthersByPolling) {
  for (int i = 0; i < 20; ++i) {
    serve(i, 1);
    store(i);
    check(i);
  }
  startLoop();
  ASSERT_TRUE(hub->WaitForSubscriptions(10));
  auto subscriptions = hub->subscriptions();
  std::set<std::string> topics;
  for (const auto& s : subscriptions) {
    topics.insert(s.topic);
    EXPECT_EQ(s.secret.size(), 64u);
    // Ten days are asked for, but the hub grants the 3600 seconds set in SetUp; the lease stored
    // has to follow the hub, with 10 seconds of slack either way.
    EXPECT_EQ(s.leaseAsked, "864000");
    EXPECT_TRUE(s.callback.starts_with(config.callbackBase + "/websub/")) << s.callback;
  }
  std::set<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.insert(topic(i));
  EXPECT_EQ(topics, expected);
  EXPECT_EQ(text("SELECT count(*) FROM websub_subscriptions WHERE state = 'active' "
                 "AND lease_expires BETWEEN now() + interval '3590 seconds' AND now() + interval '3610 seconds'"),
            "10");
  EXPECT_EQ(text("SELECT count(*) FROM feeds WHERE pushed_until > now()"), "10");

  // Each pushed feed gains an item; the hub's distribution stores it before it is answered.
  for (int i = 0; i < 10; ++i) {
    // The site itself still serves one item, so item 1 can come only from the hub. Odd feeds are
    // signed with sha512, even ones with sha256.
    auto sent = hub->Publish(topic(i), feedDoc(i, 2, false), "application/rss+xml", i % 2 ? "sha512" : "sha256");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 200);
    EXPECT_TRUE(stored(guid(i, 1))) << i;
  }
  // A forged distribution, and one without a signature, are refused and stored nowhere.
  auto forged = hub->Publish(topic(0), feedDoc(0, 1, false, "forged"), "application/rss+xml", "sha256", "guessed");
  ASSERT_EQ(forged.size(), 1u);
  EXPECT_EQ(forged[0].status, 403);
  auto unsigned_ = server->client().Post("/websub/" + idOf(1), feedDoc(1, 1, false, "unsigned"), "application/rss+xml");
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ(unsigned_->status, 403);
  EXPECT_EQ(text("SELECT count(*) FROM items WHERE guid IN ('forged', 'unsigned')"), "0");

  // The feeds without a hub get their new items by polling.
  for (int i = 10; i < 20; ++i) {
    serve(i, 2);
    check(i);
    EXPECT_TRUE(stored(guid(i, 1))) << i;
  }
  EXPECT_EQ(text("SELECT count(*) FROM websub_subscriptions"), "10");

  // A pushed feed is still polled, but only now and then.
  check(0);
  EXPECT_EQ(text("SELECT check_reason FROM feeds WHERE url = 'site0.test/feed.xml'"), "pushed by hub: safety poll");
  EXPECT_EQ(text("SELECT round(extract(epoch FROM next_crawl_at - now()) / 3600) FROM feeds "
                 "WHERE url = 'site0.test/feed.xml'"),
            "6");
}

TEST_F(WebSubTest, VerificationEchoesOnlyWhatTheServiceAskedFor) {
  serve(0, 1);
  store(0);
  check(0);
  // Asked, not yet verified: the hub's own verification is held back by answering it here.
  const std::string id = idOf(0);
  // With no loop running, no request goes out to the hub, so the row is put into the subscribing
  // state by hand.
  ASSERT_TRUE(websub::MarkSubscribing(*db, id));
  const struct {
    std::string name, id;
    httplib::Params params;
  } refused[] = {
      {"another topic", id, {{"hub.mode", "subscribe"}, {"hub.topic", topic(1)}, {"hub.challenge", "c1"}}},
      {"a mode not asked for", id, {{"hub.mode", "unsubscribe"}, {"hub.topic", topic(0)}, {"hub.challenge", "c2"}}},
      {"no challenge", id, {{"hub.mode", "subscribe"}, {"hub.topic", topic(0)}}},
      {"an unknown id", std::string(32, 'a'), {{"hub.mode", "subscribe"}, {"hub.topic", topic(0)}, {"hub.challenge", "c3"}}},
      {"an id of another form", "not-an-id", {{"hub.mode", "subscribe"}, {"hub.topic", topic(0)}, {"hub.challenge", "c4"}}},
  };
  // Each refusal must leave the row in subscribing, otherwise the next case, and the valid request
  // after the loop, would start from another state.
  for (const auto& c : refused) {
    auto res = callbackGet(c.id, c.params);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 404) << c.name;
    EXPECT_EQ(text("SELECT state FROM websub_subscriptions"), "subscribing") << c.name;
  }
  auto ok = callbackGet(id, {{"hub.mode", "subscribe"}, {"hub.topic", topic(0)}, {"hub.challenge", "yes"},
                             {"hub.lease_seconds", "999999999"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "yes");
  // The lease is taken within its bounds; a second verification nobody asked for is refused.
  EXPECT_EQ(text("SELECT round(extract(epoch FROM lease_expires - now()) / 86400) FROM websub_subscriptions"), "30");
  auto again = callbackGet(id, {{"hub.mode", "subscribe"}, {"hub.topic", topic(0)}, {"hub.challenge", "again"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  // A denial ends the push: the feed is polled on its own schedule at once.
  auto denied = callbackGet(id, {{"hub.mode", "denied"}, {"hub.topic", topic(0)}, {"hub.reason", "no thanks"}});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 200);
  EXPECT_EQ(text("SELECT state || ' ' || last_error FROM websub_subscriptions"), "failed denied by hub: no thanks");
  EXPECT_EQ(text("SELECT pushed_until IS NULL AND next_crawl_at <= now() FROM feeds"), "t");
}

TEST_F(WebSubTest, RenewsUnsubscribesDroppedFeedsAndLimitsAFloodingHub) {
  serve(5, 1);
  store(5);
  check(5);
  startLoop();
  ASSERT_TRUE(hub->WaitForSubscriptions(1));
  // Renewal: the same subscription is asked again and verified again.
  exec("UPDATE websub_subscriptions SET next_action_at = now()");
  ASSERT_TRUE(hub->WaitForSubscriptions(1, 2));
  EXPECT_EQ(hub->subscriptions().size(), 1u);

  // More distributions than the burst: the excess is refused with 429.
  std::map<int, int> statuses;
  // The same document sent 25 times brings no new item, yet 20 are still answered with 200; the
  // other 5 exceed the burst.
  for (int n = 0; n < 25; ++n) statuses[hub->Publish(topic(5), feedDoc(5, 1, false)).at(0).status] += 1;
  EXPECT_EQ(statuses[200], 20);
  EXPECT_EQ(statuses[429], 5);

  // A dropped feed is unsubscribed at its hub and its row goes once the hub verified that.
  const std::string callback = hub->subscriptions().at(0).callback;
  exec("DELETE FROM items");
  exec("DELETE FROM feeds");
  ASSERT_TRUE(hub->WaitForUnsubscribed(callback));
  auto modes = hub->modesRequested();
  EXPECT_EQ(modes.back(), "unsubscribe");
  // The row can outlast the hub's verification by a moment, so the test looks again every 50 ms,
  // for up to 5 seconds.
  for (int tries = 0; tries < 100 && text("SELECT count(*) FROM websub_subscriptions") != "0"; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(text("SELECT count(*) FROM websub_subscriptions"), "0");
}

TEST_F(WebSubTest, AFeedThatMovesLeavesItsSubscriptionForUnsubscribing) {
  serve(0, 1);
  store(0);
  check(0);
  // Marked active by hand because a verified subscription has to be ended at the hub, while an
  // unverified one is just dropped, as the end of the test shows. No loop runs, so the
  // unsubscribing row stays to be read.
  exec("UPDATE websub_subscriptions SET state = 'active'");
  ASSERT_TRUE(feeds::MoveFeed(*db, "site0.test/feed.xml", "site0.test/moved.xml"));
  // The row keeps the old address and is due at once. A boolean joined to text reads "true", while
  // one selected alone reads "t".
  EXPECT_EQ(text("SELECT state || ' ' || feed_url || ' ' || (next_action_at <= now()) FROM websub_subscriptions"),
            "unsubscribing site0.test/feed.xml true");
  // One never verified simply goes.
  exec("DELETE FROM websub_subscriptions");
  ASSERT_TRUE(websub::RecordHub(*db, "site0.test/moved.xml", "https://hub.test/", topic(0), websub::NewSubscriptionId()));
  exec("DELETE FROM feeds");
  EXPECT_EQ(text("SELECT count(*) FROM websub_subscriptions"), "0");
}

TEST_F(WebSubTest, AHubThatAcceptsButNeverVerifiesIsAskedLessAndLessOften) {
  // A 202 only accepts the request; the subscription counts once the hub has called back, which
  // this one never does.
  web->https->on("silent-hub.test", "POST", "/", [](const ServedRequest&, Reply& out) { out.status = 202; });
  web->https->on(site(0), "GET", "/feed.xml", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Link", "<https://silent-hub.test/>; rel=\"hub\""}};
    out.body = feedDoc(0, 1, false);
  });
  store(0);
  check(0);
  for (int ask = 1; ask <= 3; ++ask) {
    // Read afresh for each ask, since the failure count in the row grows and the delay depends on
    // it. ActOn is called directly, without waiting for next_action_at.
    auto s = websub::SubscriptionOfFeed(*db, "site0.test/feed.xml");
    ASSERT_TRUE(s && *s);
    common::RunBlocking(websub::ActOn(*crawler, config, **s));
  }
  // Three asks without a verification: after the third, the next waits 5 min × 2².
  EXPECT_EQ(text("SELECT state || ' ' || failures || ' ' || round(extract(epoch FROM next_action_at - now()) / 60) "
                 "FROM websub_subscriptions"),
            "subscribing 3 20");
  EXPECT_EQ(text("SELECT pushed_until IS NULL FROM feeds"), "t");
}

TEST_F(WebSubTest, AHubThatFailsLeavesTheFeedPolled) {
  web->https->on("down-hub.test", "POST", "/", [](const ServedRequest&, Reply& out) { out.status = 500; });
  web->https->on(site(0), "GET", "/feed.xml", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Link", "<https://down-hub.test/>; rel=\"hub\""}};
    out.body = feedDoc(0, 1, false);
  });
  store(0);
  check(0);
  auto s = websub::SubscriptionOfFeed(*db, "site0.test/feed.xml");
  ASSERT_TRUE(s && *s);
  // The topic is the address that answered when the feed names no self link.
  EXPECT_EQ((*s)->topic, "https://site0.test/feed.xml");
  common::RunBlocking(websub::ActOn(*crawler, config, **s));
  EXPECT_EQ(text("SELECT state || ' ' || last_error || ' ' || failures FROM websub_subscriptions"),
            "failed hub answered 500 Internal Server Error 1");
  // An error answer counts as a failure too, so the next ask is put off, here by more than 200
  // seconds.
  EXPECT_EQ(text("SELECT extract(epoch FROM next_action_at - now()) > 200 FROM websub_subscriptions"), "t");
  EXPECT_EQ(text("SELECT pushed_until IS NULL FROM feeds"), "t");
}

}  // namespace
