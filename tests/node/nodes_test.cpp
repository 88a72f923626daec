// Three nodes of the built service on one database share the work: every domain is crawled
// once, every feed checked once, every item posted once, each singleton task runs on one
// node, and a node killed in the middle of a crawl leaves its domain to the others.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "net/http_client.h"
#include "support/database.h"
#include "support/local_pds.h"
#include "support/local_web.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using support::Reply;
using support::ServedRequest;

support::LocalPds* const pds = support::LocalPds::Register();
support::LocalWeb* const web = support::LocalWebFor();

constexpr int kSites = 12;
const std::string kFeedPassword = "feed-pass-nodes";

std::string site(int i) { return "site" + std::to_string(i) + ".com"; }

std::string rss(const std::string& host) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + host +
         "</title><item><title>One</title><link>https://" + host + "/1</link><guid>" + host + "-1</guid></item>"
         "</channel></rss>";
}

// A site whose start page links its feed.
void serveSite(const std::string& host) {
  web->https->on(host, "GET", "/", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/html"}};
    out.body = R"(<html><head><link rel="alternate" type="application/rss+xml" href="/rss.xml"></head></html>)";
  });
  web->https->on(host, "GET", "/rss.xml", [host](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "application/rss+xml"}};
    out.body = rss(host);
  });
}

class Nodes : public support::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pds->url().empty()) << "the local PDS did not start";
    dir = support::MakeTempDir("sorvane-nodes");
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // A node in a working folder of its own (each with the same domain list); its requests
  // name it in their User-Agent.
  std::unique_ptr<support::Process> start(const std::string& name, const std::string& roles) {
    auto work = dir / name;
    std::filesystem::create_directories(work);
    support::WriteFile(work / "vertices.txt.gz", vertices);  // plain text is read as such
    return std::make_unique<support::Process>(
        support::ServiceBinary(), work,
        support::ServiceEnv(dbUrl, {{"HTTP_CONNECT_TO", std::getenv("HTTP_CONNECT_TO")},
                                    {"HTTP_CA_FILE", std::getenv("HTTP_CA_FILE")},
                                    {"SERVICE_DOMAIN", "sorvane.test"},
                                    {"NODE_ROLES", roles},
                                    {"USER_AGENT", "node-" + name},
                                    {"CLAIM_LEASE_SECONDS", "4"},
                                    {"LOCK_RETRY_SECONDS", "1"},
                                    {"HOST_DELAY_MS", "0"},
                                    {"PDS_HOST", pds->url()},
                                    {"PDS_ADMIN_PASSWORD", pds->adminPassword()},
                                    {"FEED_PASSWORD", kFeedPassword}}));
  }

  // Waits until the query gives `want`.
  bool waitFor(const std::string& sql, const std::string& want, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (text(sql) == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return text(sql) == want;
  }

  // Requests of the local web for a path, by host.
  std::map<std::string, int> requestsFor(const std::string& path) {
    std::map<std::string, int> out;
    for (const auto& r : web->https->requests())
      if (r.method == "GET" && r.path == path) out[r.host] += 1;
    return out;
  }

  std::filesystem::path dir;
  std::string vertices;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Nodes, ShareTheWorkOnceAndTakeOverTheWorkOfOneThatDied) {
  for (int i = 0; i < kSites; ++i) {
    serveSite(site(i));
    vertices += std::to_string(i) + "\tcom.site" + std::to_string(i) + "\n";
  }
  // Approved feeds with items waiting, for the three publishers.
  for (int f = 0; f < 3; ++f) {
    const std::string url = "pub" + std::to_string(f) + ".com/rss.xml";
    exec("INSERT INTO feeds (url, type, discovered_at, status, publish_status, publish_account, next_crawl_at) "
         "VALUES ('" + url + "', 'rss', NOW(), 'pass', 'pass', 'pub" + std::to_string(f) +
         ".sorvane.test', NOW() + INTERVAL '1 day')");
    for (int i = 0; i < 3; ++i)
      exec("INSERT INTO items (feed_url, guid, title, link, discovered_at) VALUES ('" + url + "', 'g" +
           std::to_string(i) + "', 'Item " + std::to_string(i) + "', 'https://pub" + std::to_string(f) + ".com/" +
           std::to_string(i) + "', NOW() - INTERVAL '" + std::to_string(10 - i) + " minutes')");
  }

  auto a = start("a", "web,crawl,check,publish,maintenance");
  auto b = start("b", "crawl,check,publish,maintenance");
  auto c = start("c", "crawl,check,publish,maintenance");
  std::vector<support::Process*> nodes = {a.get(), b.get(), c.get()};
  for (auto* node : nodes) ASSERT_TRUE(node->WaitForOutput("Starting import")) << node->Stdout() << node->Stderr();
  EXPECT_NE(b->Stdout().find("roles: crawl, check, publish, maintenance\n"), std::string::npos) << b->Stdout();

  // Every site crawled and its feed checked; every item posted.
  EXPECT_TRUE(waitFor("SELECT COUNT(*) FROM feeds WHERE url LIKE 'site%' AND last_crawled_at IS NOT NULL",
                      std::to_string(kSites), 90s))
      << a->Stdout() << b->Stdout() << c->Stdout();
  EXPECT_TRUE(waitFor("SELECT COUNT(*) FROM items WHERE feed_url LIKE 'pub%' AND published_at IS NOT NULL", "9", 90s))
      << a->Stdout() << b->Stdout() << c->Stdout();

  auto starts = requestsFor("/");
  auto checks = requestsFor("/rss.xml");
  for (int i = 0; i < kSites; ++i) {
    EXPECT_EQ(starts[site(i)], 1) << site(i);  // one crawl of each domain
    EXPECT_EQ(checks[site(i)], 1) << site(i);  // one check of each feed within its interval
  }
  std::set<std::string> crawlers;
  for (const auto& r : web->https->requests()) crawlers.insert(r.header("User-Agent"));
  EXPECT_GE(crawlers.size(), 2u) << "the work went to one node only";

  // Each item once on the PDS.
  common::http::Client client;
  for (int f = 0; f < 3; ++f) {
    auto listed = client.Get(pds->url() + "/xrpc/com.atproto.repo.listRecords?repo=pub" + std::to_string(f) +
                             ".sorvane.test&collection=app.bsky.feed.post&limit=100");
    ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : listed.error().message);
    EXPECT_EQ(nlohmann::json::parse(listed->body)["records"].size(), 3u) << f;
  }

  // The singleton tasks each ran on one node; the statistics too.
  std::string all;
  for (auto* node : nodes) all += node->Stdout();
  for (const char* task : {"TLD sync", "domain list import", "cleanup", "maintenance", "statistics"})
    EXPECT_EQ(count(all, std::string("Node: this node runs the ") + task + "\n"), 1) << task << "\n" << all;
  EXPECT_EQ(count(all, "TLD sync error: "), 1) << all;
  EXPECT_EQ(count(all, "Import batch 1: "), 1) << all;
  EXPECT_EQ(text("SELECT COUNT(*) FROM stats_snapshot"), "1");

  // A node dies in the middle of a crawl: the domain returns to the others once its lease ends.
  std::atomic<int> slowAsked{0};
  std::string slowAgent;
  std::mutex slowMu;
  web->https->on("slow.com", "GET", "/", [&](const ServedRequest& r, Reply& out) {
    if (slowAsked.fetch_add(1) == 0) {
      {
        std::lock_guard lock(slowMu);
        slowAgent = r.header("User-Agent");
      }
      std::this_thread::sleep_for(8s);
    }
    out.headers = {{"Content-Type", "text/html"}};
    out.body = R"(<a href="/feed.xml">feed</a>)";
  });
  web->https->on("slow.com", "GET", "/feed.xml", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "application/rss+xml"}};
    out.body = rss("slow.com");
  });
  exec("INSERT INTO domains (host, tld, status, crawled_at) VALUES ('slow', 'com', 'pass', '0001-01-01 00:00:01')");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (slowAsked.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(slowAsked.load(), 1);
  std::string victim;
  {
    std::lock_guard lock(slowMu);
    victim = slowAgent;
  }
  ASSERT_TRUE(victim.starts_with("node-"));
  support::Process* dead = victim == "node-a" ? a.get() : victim == "node-b" ? b.get() : c.get();
  dead->Signal(SIGKILL);
  dead->Wait();
  EXPECT_TRUE(waitFor("SELECT COUNT(*) FROM feeds WHERE url = 'slow.com/feed.xml' AND last_crawled_at IS NOT NULL",
                      "1", 40s))
      << a->Stdout() << b->Stdout() << c->Stdout();
  EXPECT_EQ(slowAsked.load(), 2);  // the start page again, from another node
  EXPECT_EQ(text("SELECT crawled_at > '0001-01-02' FROM domains WHERE host = 'slow'"), "t");

  for (auto* node : nodes) {
    if (node == dead) continue;
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(), 0);
  }
}

}  // namespace
