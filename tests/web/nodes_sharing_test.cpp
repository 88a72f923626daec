// Nodes of one database: one of them runs each singleton task, and the web nodes serve the
// snapshot the statistics node computed; claims keep a domain or item with one node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "http/http_message.h"
#include "node/singleton.h"
#include "crawl/crawl.h"
#include "domains/domain_store.h"
#include "feeds/feed_check.h"
#include "feeds/feed_store.h"
#include "feeds/item_store.h"
#include "publish/publish_loop.h"
#include "support/database.h"
#include "support/local_web.h"
#include "web/api_stats.h"
#include "stats/stats_loop.h"

namespace {

using namespace std::chrono_literals;
using support::Reply;
using support::ServedRequest;

// Settings are read once per process: a crawl loop with one domain in flight has no room
// for more, so it claims nothing while that domain is crawled and only the renewal keeps it.
const bool kSettings = [] {
  setenv("CRAWL_CONCURRENCY", "1", 1);
  return true;
}();
support::LocalWeb* const web = support::LocalWebFor();

class NodesSharing : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    web->https->reset();
  }

  // A node of the database with the given roles and lock election.
  std::unique_ptr<core::Crawler> node(const std::string& name, const std::vector<std::string>& roles) {
    auto c = std::make_unique<core::Crawler>(db);
    c->node.name = name;
    c->node.roles = *core::NodeRoles::FromNames(roles);
    c->node.singletons = std::make_unique<core::Singletons>(db->conninfo(), 1s);
    return c;
  }

  // Claims of the feeds of the check loop, as the given node makes them: their URLs, sorted.
  std::vector<std::string> claimFeeds(const std::string& node, int limit, std::chrono::seconds lease = 60s) {
    auto claimed = feeds::ClaimFeedsDueForCheck(*db, limit, lease, node);
    EXPECT_TRUE(claimed) << claimed.error().message;
    std::vector<std::string> urls;
    for (const auto& f : claimed.value_or(std::vector<feeds::Feed>{})) urls.push_back(f.URL);
    std::sort(urls.begin(), urls.end());
    return urls;
  }

  // Waits until the query gives `want`.
  bool waitFor(const std::string& sql, const std::string& want, std::chrono::seconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      if (text(sql) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return text(sql) == want;
  }

  std::string stats(core::Crawler& c) {
    common::Request req;
    common::Response res;
    web::handleAPIStats(c, req, res);
    return res.body;
  }
};

TEST(NodeRoles, ReadsTheNamesAndRefusesUnknownOnes) {
  auto some = core::NodeRoles::FromNames({"web", "publish"});
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->has(core::Role::Web));
  EXPECT_FALSE(some->has(core::Role::Crawl));
  EXPECT_EQ(some->describe(), "web, publish");
  EXPECT_EQ(core::NodeRoles().describe(), "web, crawl, check, publish, maintenance");
  EXPECT_EQ(core::NodeRoles::FromNames({"web", "crawler"}).error().message, "unknown node role \"crawler\"");
  EXPECT_FALSE(core::NodeRoles::FromNames({}));
}

// The holder keeps a task until it goes; then another node takes it.
TEST_F(NodesSharing, OneNodeHoldsATaskUntilItGoes) {
  auto first = std::make_unique<core::Singletons>(db->conninfo(), 1s);
  core::Singletons second(db->conninfo(), 1s);
  EXPECT_TRUE(first->Holds(core::kCleanupTask));
  EXPECT_TRUE(first->Holds(core::kCleanupTask));
  EXPECT_FALSE(second.Holds(core::kCleanupTask));
  EXPECT_TRUE(second.Holds(core::kTLDSyncTask));  // each task has a lock of its own
  EXPECT_FALSE(first->Holds(core::kTLDSyncTask));
  first.reset();  // the server ends the session, and its locks, a moment later
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!second.Holds(core::kCleanupTask) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(second.Holds(core::kCleanupTask));
}

// A task's rounds run on the holder only; the other node runs them once the holder is gone.
TEST_F(NodesSharing, RoundsRunOnTheHolderAndMoveWhenItGoes) {
  auto holder = std::make_unique<core::Singletons>(db->conninfo(), 1s);
  ASSERT_TRUE(holder->Holds(core::kImportTask));
  auto other = std::make_shared<core::Singletons>(db->conninfo(), 1s);
  auto rounds = std::make_shared<std::atomic<int>>(0);
  std::jthread running([other, rounds](std::stop_token stop) {
    other->Run(
        core::kImportTask,
        [rounds](std::stop_token) -> std::optional<common::Time> {
          rounds->fetch_add(1);
          return common::Time::Now().Add(1h);
        },
        stop);
  });
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(rounds->load(), 0);
  holder.reset();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rounds->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rounds->load(), 1);
}

// Every web node serves the snapshot of the one node that computes it, whose activity figures
// are the sums of all nodes'.
TEST_F(NodesSharing, WebNodesServeTheOneSnapshotWithEveryNodesActivity) {
  exec("INSERT INTO domains (host, tld, status) VALUES ('a','com','pass'), ('b','com','hold')");
  auto computing = node("computing", {"maintenance", "crawl"});
  auto crawling = node("crawling", {"crawl"});
  auto serving = node("serving", {"web"});
  auto alsoServing = node("also-serving", {"web", "maintenance"});
  crawling->hostsProcessed = 5;
  computing->hostsProcessed = 2;
  web::UpdateStats(*crawling);     // reports its activity
  web::UpdateStats(*computing);    // takes the statistics and computes
  web::UpdateStats(*alsoServing);  // the lock is taken: follows
  web::UpdateStats(*serving);
  const std::string served = stats(*serving);
  EXPECT_NE(served.find("\"total_domains\":2,"), std::string::npos) << served;
  EXPECT_NE(served.find("\"hosts_processed\":7,"), std::string::npos) << served;
  EXPECT_EQ(stats(*alsoServing), served);
  EXPECT_EQ(stats(*computing), served);
  EXPECT_EQ(text("SELECT COUNT(*) FROM stats_snapshot"), "1");
}

// A claimed domain is not handed out again until its lease ends or its outcome is written.
TEST_F(NodesSharing, AClaimedDomainWaitsForItsLeaseOrItsOutcome) {
  exec("INSERT INTO domains (host, tld, status) VALUES ('one','com','pass'), ('two','com','pass')");
  core::Crawler c(db);
  auto first = domains::ClaimDomainsToCrawl(*c.db, 1, 60s);
  ASSERT_TRUE(first && first->size() == 1);
  auto second = domains::ClaimDomainsToCrawl(*c.db, 10, 60s);
  ASSERT_TRUE(second && second->size() == 1);
  EXPECT_NE((*first)[0].Host, (*second)[0].Host);
  EXPECT_TRUE(domains::ClaimDomainsToCrawl(*c.db, 10, 60s)->empty());
  // Its liveness written, the domain is due for its crawl at once.
  ASSERT_TRUE(domains::markDomainLive(*c.db, (*first)[0].Host, "com", ""));
  auto again = domains::ClaimDomainsToCrawl(*c.db, 10, 1s);
  ASSERT_TRUE(again && again->size() == 1);
  EXPECT_EQ((*again)[0].Host, (*first)[0].Host);
  // A lease that ended gives the domain back.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(domains::ClaimDomainsToCrawl(*c.db, 10, 60s)->size(), 1u);
}

// Claimed items are not handed to a second publisher; released ones come back.
TEST_F(NodesSharing, AClaimedItemGoesToOnePublisher) {
  exec("INSERT INTO feeds (url, discovered_at, status, publish_status, publish_account) "
       "VALUES ('f.com/rss', NOW(), 'pass', 'pass', 'f.sorvane.test')");
  exec("INSERT INTO items (feed_url, guid, discovered_at) SELECT 'f.com/rss', 'g' || i, NOW() "
       "FROM generate_series(1, 4) i");
  core::Crawler c(db);
  auto mine = feeds::ClaimUnpublishedItems(*c.db, 3, 60s, c.node.name);
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->size(), 3u);
  // Another publisher leaves the feed to this one while it holds some of its items.
  core::Crawler other(db);
  other.node.name = "other";
  EXPECT_TRUE(feeds::ClaimUnpublishedItems(*other.db, 50, 60s, other.node.name)->empty());
  auto rest = feeds::ClaimUnpublishedItems(*c.db, 50, 60s, c.node.name);
  ASSERT_TRUE(rest && rest->size() == 1);
  EXPECT_EQ((*rest)[0].GUID, "g4");
  EXPECT_TRUE(feeds::RenewPublishClaim(*c.db, (*rest)[0].ID, 60s, c.node.name));
  EXPECT_FALSE(feeds::RenewPublishClaim(*other.db, (*rest)[0].ID, 60s, other.node.name));
  ASSERT_TRUE(feeds::ReleasePublishClaims(*c.db, *mine, c.node.name));
  ASSERT_TRUE(feeds::ReleasePublishClaims(*c.db, *rest, c.node.name));
  EXPECT_EQ(feeds::ClaimUnpublishedItems(*other.db, 50, 60s, other.node.name)->size(), 4u);
}

// A site whose feeds one node claimed is left to that node until it gives the site back or
// the lease runs out; the other node takes the feeds of other sites meanwhile.
TEST_F(NodesSharing, ASitesFeedsGoToTheNodeThatLeasesIt) {
  exec("INSERT INTO feeds (url, discovered_at, status, next_crawl_at, no_update) VALUES "
       "('a.com/1', NOW(), 'pass', NOW() - INTERVAL '1 minute', 5), ('WWW.A.com/2', NOW(), 'pass', NOW(), 5), "
       "('a.com/3', NOW(), 'hold', NOW(), 0), ('b.com/1', NOW(), 'pass', NOW(), 0), ('b.com:8080/1', NOW(), 'pass', NOW(), 0)");
  EXPECT_EQ(claimFeeds("one", 1), std::vector<std::string>{"a.com/1"});
  // a.com (whatever the case, with or without www.) is one's; b.com and b.com:8080 are two other sites.
  EXPECT_EQ(claimFeeds("two", 10), (std::vector<std::string>{"b.com/1", "b.com:8080/1"}));
  EXPECT_EQ(claimFeeds("one", 10), (std::vector<std::string>{"WWW.A.com/2", "a.com/3"}));
  EXPECT_EQ(text("SELECT string_agg(site || '=' || node, ' ' ORDER BY site) FROM check_hosts"),
            "a.com=one b.com=two b.com:8080=two");
  // Due again: two still gets only the feeds of its own sites.
  exec("UPDATE feeds SET next_crawl_at = NOW() - INTERVAL '1 second'");
  EXPECT_EQ(claimFeeds("two", 10, 1s).size(), 2u);
  // Given back, a.com goes to the next node that claims its feeds.
  ASSERT_TRUE(feeds::ReleaseCheckHosts(*db, "one"));
  EXPECT_EQ(claimFeeds("two", 10, 1s).size(), 3u);
  // Leases that ran out free the sites too, and are removed.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(claimFeeds("one", 10).size(), 5u);
  EXPECT_EQ(text("SELECT COUNT(*) FROM check_hosts WHERE node = 'one'"), "3");
  exec("INSERT INTO check_hosts VALUES ('gone.com', 'gone', NOW() - INTERVAL '1 second')");
  ASSERT_TRUE(feeds::ForgetEndedCheckHosts(*db));
  EXPECT_EQ(text("SELECT COUNT(*) FROM check_hosts"), "3");
}

// A host crawl that takes longer than the claim's lease keeps its domain: the other node
// never starts it a second time.
TEST_F(NodesSharing, ACrawlLongerThanItsLeaseKeepsItsDomain) {
  std::atomic<int> starts{0};
  web->https->on("slowsite.com", "GET", "/", [&starts](const ServedRequest&, Reply& out) {
    starts.fetch_add(1);
    std::this_thread::sleep_for(4s);
    out.headers = {{"Content-Type", "text/html"}};
    out.body = R"(<link rel="alternate" type="application/rss+xml" href="/feed.xml">)";
  });
  exec("INSERT INTO domains (host, tld, status, crawled_at) VALUES ('slowsite', 'com', 'pass', '0001-01-01 00:00:01')");
  std::vector<std::unique_ptr<core::Crawler>> nodes;
  std::vector<std::jthread> loops;
  for (const char* name : {"one", "two"}) {
    nodes.push_back(std::make_unique<core::Crawler>(db));
    nodes.back()->node.name = name;
    nodes.back()->node.claimLease = 1s;
    loops.emplace_back([&c = *nodes.back()](std::stop_token stop) { crawl::StartCrawlLoop(c, stop); });
  }
  EXPECT_TRUE(waitFor("SELECT crawled_at > '0001-01-02' FROM domains WHERE host = 'slowsite'", "t", 30s));
  for (auto& loop : loops) loop.request_stop();
  loops.clear();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(text("SELECT COUNT(*) FROM feeds WHERE url = 'slowsite.com/feed.xml'"), "1");
}

// A node that stops gives back at once the domain and feeds it claimed but did not finish,
// and its site lease: another node takes them without waiting for the leases.
TEST_F(NodesSharing, AStoppingNodeGivesBackWhatItDidNotFinish) {
  std::atomic<int> asked{0};
  web->https->onHost("stuck.com", [&asked](const ServedRequest&, Reply& out) {
    asked.fetch_add(1);
    std::this_thread::sleep_for(5s);
    out.headers = {{"Content-Type", "text/html"}};
  });
  exec("INSERT INTO domains (host, tld, status, crawled_at) VALUES ('stuck', 'com', 'pass', '0001-01-01 00:00:01')");
  exec("INSERT INTO feeds (url, discovered_at, status, next_crawl_at) SELECT 'stuck.com/f' || i, NOW(), 'pass', NOW() "
       "FROM generate_series(1, 4) i");
  core::Crawler one(db);
  one.node.name = "one";
  {
    std::jthread crawling([&one](std::stop_token stop) { crawl::StartCrawlLoop(one, stop); });
    std::jthread checking([&one](std::stop_token stop) { feeds::StartCheckLoop(one, stop); });
    EXPECT_TRUE(waitFor("SELECT COUNT(*) FROM check_hosts WHERE node = 'one'", "1", 10s));
    EXPECT_TRUE(waitFor("SELECT COUNT(*) FROM domains WHERE claimed_until > NOW()", "1", 10s));
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         asked.load() < 2 && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(text("SELECT COUNT(*) FROM check_hosts"), "0");
  EXPECT_EQ(text("SELECT claimed_until < NOW() FROM domains WHERE host = 'stuck'"), "t");
  EXPECT_EQ(text("SELECT COUNT(*) FROM feeds WHERE next_crawl_at < NOW() + INTERVAL '2 seconds'"), "4");
  auto domain = domains::ClaimDomainsToCrawl(*db, 10, 60s);
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->size(), 1u);
  std::this_thread::sleep_for(1500ms);  // a feed the busy site deferred is due a moment later
  EXPECT_EQ(claimFeeds("two", 10).size(), 4u);
}

}  // namespace
