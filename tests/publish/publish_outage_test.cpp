// The PDS failing itself pauses publishing for every feed and charges none of them, and it is
// tried again often enough that posting resumes soon after it answers; items passed over cost
// no pause, and a stopping or dead publisher's items go to the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "feeds/item_store.h"
#include "publish/feed_accounts.h"
#include "publish_loop_fixture.h"
#include "publish_rows.h"

namespace publish {
namespace {

using namespace loop_fixture;
using namespace std::chrono_literals;
using common::Time;
using rows::addFeed;
using rows::addItem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPost = "com.atproto.repo.createRecord";
constexpr const char* kSignIn = "com.atproto.server.createSession";
const std::vector<std::string> kFeeds = {"a", "b", "c"};

class PdsOutageTest : public PublishLoopTest {
 protected:
  void SetUp() override {
    PublishLoopTest::SetUp();
    for (const std::string& f : kFeeds) addFeed(*db, {.url = f + ".test/feed", .account = f + ".sorvane.test"});
  }

  // `perFeed` items of every feed, titled "<feed><n>", each feed's n-th dated n hours after the
  // last backlog's.
  void addBacklog(int perFeed) {
    for (int n = 0; n < perFeed; ++n, ++dated)
      for (const std::string& f : kFeeds)
        addItem(*db, {f + ".test/feed", f + std::to_string(dated), base, f + std::to_string(dated),
                      "https://" + f + ".test/" + std::to_string(dated), base.Add(std::chrono::hours(dated))});
  }

  // The failures charged to the feeds and their items in all (a refused item's are its own),
  // and how many feeds carry an error.
  std::string feedFailures() {
    return text("SELECT SUM(publish_failures) + (SELECT COALESCE(SUM(publish_failures), 0) FROM items) || ' ' || "
                "COUNT(publish_error) FROM feeds");
  }
  std::string claimedItems() { return text("SELECT COUNT(*) FROM items WHERE publish_claimed_until IS NOT NULL"); }

  // The titles of the posts the PDS took, in order.
  std::vector<std::string> postedTitles() {
    std::vector<std::string> titles;
    for (const nlohmann::json& r : postedRecords(pds)) titles.push_back(r["record"]["embed"]["external"]["title"]);
    return titles;
  }

  const Time base = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  int dated = 0;
};

TEST_F(PdsOutageTest, ThePdssOwnFailurePausesPublishingOncePerCycleARefusalIsTheFeeds) {
  struct Case {
    std::string name;
    std::string method;
    Handler answer;
    bool pdsFailure;
  };
  auto replying = [](int status, std::string body) {
    return Handler([status, body](const ServedRequest&, Reply& out) { out = JsonReply(status, body); });
  };
  const Handler silent = [](const ServedRequest&, Reply& out) {
    std::this_thread::sleep_for(800ms);  // past the client's time limit below
    out = JsonReply(503, "{}");
  };
  const std::vector<Case> cases = {
      {"503 to a post", kPost, replying(503, R"({"error":"ServiceUnavailable","message":"down"})"), true},
      {"500 to a post", kPost, replying(500, R"({"error":"InternalServerError","message":"oops"})"), true},
      {"502 of a proxy", kPost, replying(502, "<html>Bad Gateway</html>"), true},
      {"no reply in time", kPost, silent, true},
      {"503 to the sign-in", kSignIn, replying(503, R"({"error":"ServiceUnavailable","message":"down"})"), true},
      {"the item refused", kPost, replying(400, R"({"error":"InvalidRecord","message":"Invalid app.bsky.feed.post"})"),
       false},
      {"the sign-in refused", kSignIn, replying(400, R"({"error":"InvalidRequest","message":"bad handle"})"), false},
  };
  loop.publisher = Publisher(pds.url(), 300ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("TRUNCATE items CASCADE");
    dated = 0;
    exec("UPDATE feeds SET publish_failures = 0, publish_error = NULL, publish_error_at = NULL, "
         "publish_retry_at = NULL");
    loop.sessions.clear();
    loop.outage = PdsOutage{.first = 100ms, .most = 400ms};
    pds.reset();
    scriptPds();
    pds.answer(c.method, c.answer);
    addBacklog(2);

    std::string out = run([&] { loop.RunCycle(); });
    if (!c.pdsFailure) {
      // Every item and account is tried; the feeds carry the failures.
      EXPECT_EQ(pds.calls(c.method).size(), c.method == kPost ? 6u : 3u) << out;
      EXPECT_EQ(loop.outage.failures, 0);
      EXPECT_EQ(out.find("PDS failed"), std::string::npos) << out;
      EXPECT_NE(feedFailures().substr(0, 2), "0 ") << out;
      EXPECT_EQ(feedFailures().back(), '3');
      continue;
    }
    // The first failure ends the cycle; no feed is charged and every item is free again.
    EXPECT_EQ(pds.calls(c.method).size(), 1u) << out;
    EXPECT_NE(out.find("Publish: PDS failed, publishing paused for 0.1s: "), std::string::npos) << out;
    EXPECT_NE(out.find("Publish: 0 posted, 1 failed, 0 feeds with errors\n"), std::string::npos) << out;
    EXPECT_EQ(feedFailures(), "0 0");
    EXPECT_EQ(claimedItems(), "0");
    EXPECT_EQ(loop.outage.failures, 1);

    // The next cycle waits for the pause; failing again, it doubles it.
    const auto start = Clock::now();
    out = run([&] { loop.RunCycle(); });
    EXPECT_GE(Clock::now() - start, 90ms);
    EXPECT_NE(out.find("Publish: PDS failed, publishing paused for 0.2s: "), std::string::npos) << out;
    EXPECT_EQ(pds.calls(c.method).size(), 2u);
    EXPECT_EQ(feedFailures(), "0 0");

    // Answering again, it takes the whole backlog, oldest first.
    pds.reset();
    scriptPds();
    out = run([&] { loop.RunCycle(); });
    EXPECT_NE(out.find("Publish: the PDS answers again\n"), std::string::npos) << out;
    EXPECT_EQ(postedTitles(), (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "c1"})) << out;
    EXPECT_EQ(loop.outage.failures, 0);
    EXPECT_EQ(feedFailures(), "0 0");
  }
}

// Refused and unanswered requests in turn for five seconds, with the PDS's pause capped at a
// second: the loop asks a few times in all, and posts again within the cap once the PDS answers.
TEST_F(PdsOutageTest, AnOutageOfSecondsHoldsPublishingOnlyWhileItLasts) {
  constexpr auto kOutage = 5s;
  loop.outage = PdsOutage{.first = 250ms, .most = 1s};
  loop.pause = 50ms;
  loop.publisher = Publisher(pds.url(), 300ms);
  addBacklog(1);
  (void)run([&] { loop.RunCycle(); });  // every account signed in, one post each
  ASSERT_EQ(postedTitles().size(), 3u);
  addBacklog(3);

  std::atomic<bool> down{true};
  std::atomic<int> askedWhileDown{0};
  std::atomic<Clock::rep> firstPost{0};
  pds.answer(kPost, [&](const ServedRequest& r, Reply& out) {
    if (down) {
      if (askedWhileDown.fetch_add(1) % 2 == 1) std::this_thread::sleep_for(600ms);
      out = JsonReply(503, R"({"error":"ServiceUnavailable","message":"down"})");
      return;
    }
    Clock::rep none = 0;
    firstPost.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    const auto body = nlohmann::json::parse(r.body);
    out = JsonReply(200, R"({"uri":"at://)" + body["repo"].get<std::string>() + "/app.bsky.feed.post/" +
                             body["rkey"].get<std::string>() + R"(","cid":"bafy"})");
  });

  ::testing::internal::CaptureStdout();
  Clock::time_point healed;
  {
    std::jthread publishing([&](std::stop_token stop) {
      while (!stop.stop_requested()) loop.RunCycle(stop);
    });
    std::this_thread::sleep_for(kOutage);
    healed = Clock::now();
    down = false;
    for (auto deadline = Clock::now() + 15s;
         text("SELECT COUNT(*) FROM items WHERE published_at IS NULL") != "0" && Clock::now() < deadline;)
      std::this_thread::sleep_for(20ms);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_NE(firstPost.load(), 0);
  const auto resumed = Clock::time_point(Clock::duration(firstPost.load())) - healed;
  std::printf("PDS answering again to the first post: %lld ms, %d requests during the outage\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count(), askedWhileDown.load());
  // At most the cap, plus the time limit of a request that was waiting when the PDS came back.
  EXPECT_LE(resumed, loop.outage.most + 300ms + 500ms) << out;
  // One request a try: 0, 0.25, 0.75, 1.75 s and then every second or so, not one per item.
  EXPECT_GE(askedWhileDown.load(), 4) << out;
  EXPECT_LE(askedWhileDown.load(), 9) << out;
  EXPECT_EQ(feedFailures(), "0 0") << out;
  EXPECT_NE(out.find("Publish: the PDS answers again\n"), std::string::npos) << out;
  EXPECT_EQ(text("SELECT string_agg(title, ' ' ORDER BY published_at) FROM items"),
            "a0 b0 c0 a1 b1 c1 a2 b2 c2 a3 b3 c3");
}

TEST_F(PdsOutageTest, AnItemPassedOverCostsNoPause) {
  struct Case {
    std::string name;
    std::chrono::seconds lease;
    bool signInRefused;
    int pauses;  // one after each request and one at the end of the cycle
  };
  const std::vector<Case> cases = {
      // A cycle that outlived its claims: each item is found another publisher's.
      {"claims ran out", 0s, false, 1},
      // The accounts that could not be signed into: their later items are passed over.
      {"accounts refused", 60s, true, 3 + 1},
  };
  loop.pause = 400ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("TRUNCATE items CASCADE");
    pds.reset();
    scriptPds();
    if (c.signInRefused) pds.reply(kSignIn, 400, R"({"error":"InvalidRequest","message":"bad handle"})");
    crawler.node.claimLease = c.lease;
    addBacklog(3);  // nine items

    const auto start = Clock::now();
    std::string out = run([&] { loop.RunCycle(); });
    const auto took = Clock::now() - start;
    // One a passed-over item would be nine in all, plus the end's.
    EXPECT_LT(took, (c.pauses + 1) * loop.pause) << out;
    EXPECT_TRUE(postedRecords(pds).empty()) << out;
  }
}

TEST_F(PdsOutageTest, AStoppingPublisherGivesItsItemsBackAtOnceWhileAPostWaitsOnThePds) {
  std::promise<void> entered, released;
  std::shared_future<void> release = released.get_future().share();
  std::atomic<bool> first{true};
  pds.answer(kPost, [&, release](const ServedRequest&, Reply& out) {
    if (first.exchange(false)) entered.set_value();
    release.wait_for(20s);
    out = JsonReply(503, "{}");
  });
  addBacklog(2);

  std::jthread publishing([&](std::stop_token stop) {
    while (!stop.stop_requested()) loop.RunCycle(stop);
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(claimedItems(), "6");
  const auto start = Clock::now();
  publishing.request_stop();
  EXPECT_LT(Clock::now() - start, 1s);
  // Given back while the post still waits: another publisher takes them all.
  EXPECT_EQ(claimedItems(), "0");
  auto taken = feeds::ClaimUnpublishedItems(*db, 50, 60s, "other");
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->size(), 6u);
  released.set_value();
  publishing.join();
  EXPECT_EQ(text("SELECT COUNT(*) FROM items WHERE publish_claimed_by = 'other' AND publish_claimed_until > NOW()"),
            "6");
}

TEST_F(PdsOutageTest, ClaimsOfAPublisherThatDiedComeBackAfterTheirLease) {
  addBacklog(1);
  auto held = feeds::ClaimUnpublishedItems(*db, 50, 1s, "dead");
  ASSERT_TRUE(held && held->size() == 3u);
  (void)run([&] { loop.RunCycle(); });
  EXPECT_TRUE(postedRecords(pds).empty());
  std::this_thread::sleep_for(1100ms);
  std::string out = run([&] { loop.RunCycle(); });
  EXPECT_EQ(postedTitles(), (std::vector<std::string>{"a0", "b0", "c0"})) << out;
}

TEST_F(PdsOutageTest, AProfileRefreshEndsAtThePdssFailure) {
  pds.reply(kSignIn, 503, R"({"error":"ServiceUnavailable","message":"down"})");
  const std::string out = run([&] { RefreshAllProfiles(crawler, loop.publisher, kFeedPassword); });
  EXPECT_EQ(pds.calls(kSignIn).size(), 1u) << out;
  EXPECT_NE(out.find("RefreshProfiles: the PDS failed, the other profiles are left as they are\n"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace publish
