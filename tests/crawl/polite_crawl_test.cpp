/*
 * Checks how the crawler treats the sites it visits: which URLs robots.txt lets it request, how
 * many requests arrive at once and how far apart, and how long it stays away after a refusal.
 * Tests put handlers on shared local servers, run crawls, feed checks or icon fetches, and judge
 * by what arrived. Where timing matters, a Meter wrapped around the handlers counts requests in
 * flight on the server's side. Work that shares a crawler shares the gate in its hosts member,
 * while separate crawlers coordinate through the database. Settings and the connection map are
 * globals whose order of definition matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "node/crawler.h"
#include "crawl/crawl.h"
#include "domains/domain.h"
#include "domains/domain_store.h"
#include "parse/feed.h"
#include "feeds/feed_store.h"
#include "feeds/feed_check.h"
#include "feeds/item_store.h"
#include "polite/polite_client.h"
#include "publish/image.h"
#include "support/database.h"
#include "support/local_web.h"
#include "support/png.h"
#include "support/resetting_server.h"

namespace {

using namespace std::chrono_literals;
using support::Reply;
using support::ServedRequest;

// Settings are read once per process: short gaps keep the crawls quick, and a configured
// agent shows that it is the one sent.
const bool kSettings = [] {
  // The lambda runs while globals are initialized, before a test can start. The last argument, 1,
  // replaces a value already in the environment, so settings of the machine do not change the
  // outcome.
  setenv("USER_AGENT", "TestBot/2.0 (+https://crawler.test/bot)", 1);
  setenv("HOST_DELAY_MS", "10", 1);
  return true;
}();
// kGap and kAgent repeat the values set above and the expectations are worked out from them, so a
// change in one place needs the same change in the other.
constexpr auto kGap = 10ms;
constexpr const char* kAgent = "TestBot/2.0 (+https://crawler.test/bot)";

// An https port that takes the connection and the request, then resets it.
support::ResettingServer& resettingPort() {
  // Built at first use, which is the initializer of web below, where its port goes into the
  // connection map.
  static support::ResettingServer server(support::TestCa::Shared());
  return server;
}

const std::string kRefused = ":127.0.0.1:" + std::to_string(support::kRefusingPort);
// For these three hosts the https port alone is diverted; their http side is served by web->http,
// which is where the tests put their pages.
support::LocalWeb* const web = support::LocalWebFor({"plainonly.com:443" + kRefused, "refusing.com:443" + kRefused,
                                                     "resetting.com:443:127.0.0.1:" + std::to_string(resettingPort().port())});

const char* const kRSS = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Known</title>
<language>en</language><item><title>One</title><guid>k1</guid></item></channel></rss>)";

// A page that links a feed: the crawl has no well-known addresses to probe.
const char* const kFeedLink = R"(<link rel="alternate" type="application/rss+xml" href="/feed.xml">)";

// Per host, and for all hosts under "*": requests in flight now and at most, and when each arrived.
struct Meter {
  // Guards the three maps, as requests on different connections can be handled at the same time.
  std::mutex mu;
  std::map<std::string, int> now, most;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> starts;

  // The returned handler keeps a pointer to this Meter, so the Meter has to outlive the requests
  // that can reach it. A longer work time stretches each request and makes overlaps easier to see.
  support::Handler wrap(support::Handler inner, std::chrono::milliseconds work = 0ms) {
    return [this, inner, work](const ServedRequest& r, Reply& out) {
      {
        std::lock_guard lock(mu);
        for (const std::string& key : {r.host, std::string("*")}) {
          // The increment is part of the comparison, so a request counts itself: with one in
          // flight, a second arrival takes now to 2 and most from 1 to 2.
          most[key] = std::max(most[key], ++now[key]);
          starts[key].push_back(std::chrono::steady_clock::now());
        }
      }
      // The lock has been released here. Held across the sleep, it would make a second request
      // wait before it is counted, and most could not rise above 1.
      std::this_thread::sleep_for(work);
      inner(r, out);
      // The count drops before the handler returns its reply to the server, so a client that waits
      // for one reply before sending the next request is not seen as overlapping itself.
      std::lock_guard lock(mu);
      --now[r.host];
      --now["*"];
    };
  }
};

support::Handler html(std::string body) {
  return [body](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/html"}};
    out.body = body;
  };
}

support::Handler plainText(std::string body) {
  return [body](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/plain"}};
    out.body = body;
  };
}

support::Handler rss() {
  return [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "application/rss+xml"}};
    out.body = kRSS;
  };
}

class PoliteCrawlTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    web->http->reset();
    web->https->reset();
    // Host pauses live in the crawler, so one left by a test that answers 429 or 503 goes away
    // with the old crawler.
    crawler = std::make_unique<core::Crawler>(db);
  }

  // robots.txt stays in this list, because the tests here check when it is asked for and how
  // often.
  static std::vector<std::string> paths(const support::HttpServer& server, const std::string& host) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.host == host) out.push_back(r.method + " " + r.target);
    return out;
  }

  // The domain's row as the loop hands it out.
  domains::Domain domainRow(const std::string& host) {
    auto rows = db->Query("SELECT host, status, crawled_at, feeds_found, last_error, tld FROM domains WHERE host = $1", host);
    EXPECT_TRUE(rows);
    auto list = domains::scanDomains(*rows);
    return list.empty() ? domains::Domain{} : list[0];
  }

  // A new domain as the crawl loop takes it: the liveness check, then the host crawl.
  domains::Domain checkThenCrawl(const std::string& name) {
    // The name is given without ".com" and goes straight into the SQL text, so it has to be free
    // of quotes.
    exec("INSERT INTO domains (host, tld, status) VALUES ('" + name + "', 'com', 'pass')");
    crawl::processDomain(*crawler, domainRow(name));
    // The first call does no more than the check and leaves exactly this marker on a live host.
    // The row is then read again, so that the second call sees the marker and crawls.
    EXPECT_EQ(domainRow(name).CrawledAt.instant, core::CrawlStateLive.instant) << domainRow(name).LastError;
    crawl::processDomain(*crawler, domainRow(name));
    return domainRow(name);
  }

  std::vector<std::string> feedURLs(const std::string& host) {
    std::vector<std::string> urls;
    // A failed query gives an empty list, which shows up as a mismatch in the caller's comparison.
    for (const auto& f : feeds::GetFeedsByHost(*crawler->db, host).value_or(std::vector<feeds::Feed>{})) urls.push_back(f.URL);
    std::sort(urls.begin(), urls.end());
    return urls;
  }

  std::unique_ptr<core::Crawler> crawler;
};

// From its liveness check on, a site that disallows everything is asked for its robots.txt alone.
TEST_F(PoliteCrawlTest, ASiteThatDisallowsAllGetsOnlyItsRobotsTxt) {
  // A handler for one path goes ahead of the host-wide one below. That one offers a link and a
  // feed, so fetching the start page would leave traces in the request list.
  web->https->on("closed.com", "GET", "/robots.txt", plainText("User-agent: *\nDisallow: /\n"));
  web->https->onHost("closed.com", html(R"(<a href="/a">a</a><link rel="alternate" type="application/rss+xml" href="/f">)"));
  domains::Domain d = checkThenCrawl("closed");
  EXPECT_EQ(d.LastError, "");
  // A site that allows nothing still counts as crawled: no error, and a time later than the live
  // marker.
  EXPECT_GT(d.CrawledAt.instant, core::CrawlStateLive.instant);
  EXPECT_EQ(paths(*web->https, "closed.com"), (std::vector<std::string>{"GET /robots.txt"}));
  EXPECT_TRUE(paths(*web->http, "closed.com").empty());
  // robots.txt is kept: a second crawl asks for nothing.
  crawl::crawlHost(*crawler, "closed.com");
  EXPECT_EQ(paths(*web->https, "closed.com").size(), 1u);
}

TEST_F(PoliteCrawlTest, OnlyAllowedPagesAreFetchedAndOnlyTheirFeedsStored) {
  // There is one group for all agents and one for testbot. Matching ignores case, so TestBot/2.0
  // follows the second group alone. The first would close /blog/; the second opens exactly the
  // start page with "/$", opens /blog/ and closes the rest.
  web->https->on("blogonly.com", "GET", "/robots.txt",
                 plainText("User-agent: *\nDisallow: /blog/\n\nUser-agent: testbot\nAllow: /$\nAllow: /blog/\nDisallow: /\n"));
  web->https->on("blogonly.com", "GET", "/",
                 html(R"(<a href="/blog/a">a</a><a href="/private/x">x</a><a href="/blog/moved">moved</a>)"));
  web->https->on("blogonly.com", "GET", "/blog/a",
                 html(R"(<link rel="alternate" type="application/rss+xml" href="/blog/feed.xml">)"));
  web->https->on("blogonly.com", "GET", "/private/x",
                 html(R"(<link rel="alternate" type="application/rss+xml" href="/private/feed.xml">)"));
  // /blog/moved may be requested but its target may not, so the redirect is held against the rules
  // again and ends there.
  web->https->on("blogonly.com", "GET", "/blog/moved", [](const ServedRequest&, Reply& out) {
    out.status = 301;
    out.headers = {{"Location", "/private/x"}};
  });
  auto result = crawl::crawlHost(*crawler, "blogonly.com");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(paths(*web->https, "blogonly.com"),
            (std::vector<std::string>{"GET /robots.txt", "GET /", "GET /blog/a", "GET /blog/moved"}));
  // /private/feed.xml can be learned just by reading /private/x, so its absence shows that neither
  // the link nor the redirect led there.
  EXPECT_EQ(feedURLs("blogonly.com"), (std::vector<std::string>{"blogonly.com/blog/feed.xml"}));
  for (const auto& r : web->https->requests()) EXPECT_EQ(r.header("User-Agent"), kAgent) << r.target;
}

TEST_F(PoliteCrawlTest, AnUnreadableRobotsTxtStopsTheCrawlUntilTheRetry) {
  // A liveness check takes a 500 here as a sign of life, but a crawl needs the rules themselves.
  // Without them the start page is not requested, although its handler would answer.
  web->https->on("broken.com", "GET", "/robots.txt", [](const ServedRequest&, Reply& out) { out.status = 500; });
  web->https->onHost("broken.com", html("<p>front</p>"));
  auto result = crawl::crawlHost(*crawler, "broken.com");
  EXPECT_EQ(result.error, "robots.txt: status code: 500");
  EXPECT_EQ(paths(*web->https, "broken.com"), (std::vector<std::string>{"GET /robots.txt"}));
}

TEST_F(PoliteCrawlTest, PagesOfOneSiteAreOneAtATimeAndAGapApart) {
  Meter meter;
  // Each form of the host gets five requests, robots.txt, /, /1, /2 and /3, which makes ten for
  // the two. Probes of well-known addresses would raise that number, hence the feed link.
  for (const char* host : {"paced.com", "www.paced.com"})
    web->https->onHost(host, meter.wrap(html(std::string(kFeedLink) + R"(<a href="/1">1</a><a href="/2">2</a><a href="/3">3</a>)"), 5ms));
  auto crawlOnce = std::thread([&] { crawl::crawlHost(*crawler, "paced.com"); });
  // A second crawl of the same site at once (the bare and the "www." row, say) shares the gate.
  crawl::crawlHost(*crawler, "www.paced.com");
  crawlOnce.join();
  std::lock_guard lock(meter.mu);
  const auto& starts = meter.starts["*"];
  // Ten starts span nine gaps of 10 ms, or 90 ms; a tenth is let off for jitter, which leaves 81
  // ms. This is an ASSERT because front and back need a vector that is not empty.
  ASSERT_EQ(starts.size(), 10u);  // robots.txt and four pages of each form
  EXPECT_EQ(meter.most["*"], 1);
  // Nine gaps between ten starts (arrival times jitter a little around the gate's starts).
  EXPECT_GE(starts.back() - starts.front(), 9 * kGap * 9 / 10);
}

TEST_F(PoliteCrawlTest, CrawlDelayWidensTheGap) {
  Meter meter;
  // robots.txt is metered as well, so that its arrival is the first entry in starts.
  web->https->on("slowplease.com", "GET", "/robots.txt", meter.wrap(plainText("User-agent: *\nCrawl-delay: 0.2\n")));
  web->https->onHost("slowplease.com", meter.wrap(html(std::string(kFeedLink) + R"(<a href="/1">1</a><a href="/2">2</a>)")));
  crawl::crawlHost(*crawler, "slowplease.com");
  std::lock_guard lock(meter.mu);
  const auto& starts = meter.starts["slowplease.com"];
  // The loop below begins with the gap between / and /1, because the delay is not known until
  // robots.txt has been read. Its bound of 180 ms is the 200 ms asked for, less a tenth.
  ASSERT_EQ(starts.size(), 4u);  // robots.txt, /, /1, /2
  // 0.2 s apart (the gap here is 10 ms), give or take the arrival times' jitter.
  for (std::size_t i = 2; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 180ms) << i;
}

TEST_F(PoliteCrawlTest, TooManyRequestsStopsTheHostUntilRetryAfter) {
  // The row already carries the live marker, so a single processDomain call crawls it.
  ASSERT_TRUE(db->Exec("INSERT INTO domains (host, tld, status, crawled_at) VALUES ('limited', 'com', 'pass', '0001-01-01 00:00:01')"));
  web->https->on("limited.com", "GET", "/", html(R"(<a href="/a">a</a><a href="/b">b</a>)"));
  // The start page lists /a before /b, so the crawl meets the 429 with /b still to come, and the
  // absence of GET /b below shows that it stopped at once.
  web->https->on("limited.com", "GET", "/a", [](const ServedRequest&, Reply& out) {
    out.status = 429;
    out.headers = {{"Retry-After", "3600"}};
  });
  web->https->onHost("limited.com", html("<p>more</p>"));
  auto rows = db->Query("SELECT host, status, crawled_at, feeds_found, last_error, tld FROM domains WHERE host = 'limited'");
  ASSERT_TRUE(rows);
  crawl::processDomain(*crawler, domains::scanDomains(*rows).at(0));
  EXPECT_EQ(paths(*web->https, "limited.com"), (std::vector<std::string>{"GET /robots.txt", "GET /", "GET /a"}));

  auto after = db->Query("SELECT host, status, crawled_at, feeds_found, last_error, tld FROM domains WHERE host = 'limited'");
  ASSERT_TRUE(after);
  domains::Domain d = domains::scanDomains(*after).at(0);
  EXPECT_EQ(d.LastError, "rate limited: 429 Too Many Requests");
  // crawled_at comes back as a local wall clock, so the current time takes the same round trip
  // through text. Compared with the plain clock, the difference could be off by the time zone's
  // offset.
  auto wallNow = common::ParsePgWallClock(common::ToPgWallClock(common::Time::Now()));
  EXPECT_NEAR(std::chrono::duration<double>(d.CrawledAt.instant - wallNow->instant).count(), 3600, 10);

  // Before that time nothing goes to the host: not a priority crawl, not a feed check from the loop.
  auto again = crawl::crawlHost(*crawler, "limited.com");
  EXPECT_TRUE(again.error.starts_with("rate limited")) << again.error;
  // TryEnter does not wait: it gives either an entry or, as its error, the time until the host is
  // free again. Asking for more than 3590 s instead of 3600 leaves room for the time since the
  // 429.
  auto check = crawler->hosts.TryEnter("https://limited.com/feed.xml", polite::HostUse::Check);
  ASSERT_FALSE(check);
  EXPECT_GT(check.error(), 3590s);
  // These are still the three requests of the first crawl, so both refusals were decided without
  // contacting the host.
  EXPECT_EQ(paths(*web->https, "limited.com").size(), 3u);
}

TEST_F(PoliteCrawlTest, ServiceUnavailableWithoutRetryAfterPausesAnHour) {
  // The reply names no time to come back, so the hour expected below is the crawler's own default.
  web->https->on("down.com", "GET", "/", [](const ServedRequest&, Reply& out) { out.status = 503; });
  auto result = crawl::crawlHost(*crawler, "down.com");
  EXPECT_EQ(result.error, "rate limited: 503 Service Unavailable");
  // An ASSERT, because the next check dereferences retryAt.
  ASSERT_TRUE(result.retryAt);
  EXPECT_NEAR(std::chrono::duration<double>(result.retryAt->instant - common::Time::Now().instant).count(), 3600, 10);
  // The pause is held in the host gate as well as returned to the caller, so other users of the
  // gate are kept away too.
  EXPECT_GT(crawler->hosts.PausedFor("https://down.com"), 3590s);
}

TEST_F(PoliteCrawlTest, AnHttpOnlySiteIsCrawledOverHttp) {
  // Port 443 refuses for this host, so robots.txt is asked for over http, and the start page
  // follows on the scheme that answered.
  web->http->on("plainonly.com", "GET", "/",
                html(R"(<link rel="alternate" type="application/atom+xml" href="/atom.xml">)"));
  auto result = crawl::crawlHost(*crawler, "plainonly.com");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.feedsFound, 1);
  EXPECT_EQ(paths(*web->http, "plainonly.com"), (std::vector<std::string>{"GET /robots.txt", "GET /"}));
}

// Whether its https port refuses the connection or resets it once connected, a site that
// answers on http is live, and robots.txt (asked for once) and its pages are fetched there.
TEST_F(PoliteCrawlTest, ASiteAnsweringOnlyOnHttpIsCheckedAndCrawledThere) {
  for (const std::string name : {"refusing", "resetting"}) {
    const std::string host = name + ".com";
    web->http->on(host, "GET", "/", html(R"(<link rel="alternate" type="application/atom+xml" href="/atom.xml">)"));
    domains::Domain d = checkThenCrawl(name);
    EXPECT_EQ(d.LastError, "") << host;
    EXPECT_EQ(d.FeedsFound, 1) << host;
    EXPECT_EQ(feedURLs(host), (std::vector<std::string>{host + "/atom.xml"}));
    EXPECT_EQ(paths(*web->http, host), (std::vector<std::string>{"GET /robots.txt", "GET /"})) << host;
  }
  // The counter runs for the whole process; a total of one holds because no other test here uses
  // resetting.com.
  EXPECT_EQ(resettingPort().resets(), 1) << "the liveness check's https robots.txt; the crawl knows the scheme";
}

TEST_F(PoliteCrawlTest, ABareHostRedirectingToWwwIsCrawledThere) {
  web->https->on("bare.com", "GET", "/", [](const ServedRequest&, Reply& out) {
    out.status = 301;
    out.headers = {{"Location", "https://www.bare.com/"}};
  });
  web->https->on("www.bare.com", "GET", "/", html(R"(<a href="/inner">inner</a><a href="https://bare.com/x">x</a>)"));
  web->https->on("www.bare.com", "GET", "/inner",
                 html(R"(<link rel="alternate" type="application/rss+xml" href="/inner/feed.xml">)"));
  auto result = crawl::crawlHost(*crawler, "bare.com");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(feedURLs("bare.com"), (std::vector<std::string>{"bare.com/inner/feed.xml"}));
  EXPECT_EQ(paths(*web->https, "www.bare.com"),
            (std::vector<std::string>{"GET /robots.txt", "GET /", "GET /inner"}));
  EXPECT_EQ(paths(*web->https, "bare.com"), (std::vector<std::string>{"GET /robots.txt", "GET /", "GET /x"}));
}

TEST_F(PoliteCrawlTest, AFeedOnlyAtAWellKnownPathIsFound) {
  // The start page names no feed, so common addresses are tried in the order listed below, up to
  // /feed.xml, which answers with one.
  web->https->on("hidden.com", "GET", "/", html("<p>no links at all</p>"));
  web->https->on("hidden.com", "GET", "/feed.xml", rss());
  auto result = crawl::crawlHost(*crawler, "hidden.com");
  EXPECT_EQ(result.feedsFound, 1);
  EXPECT_EQ(paths(*web->https, "hidden.com"),
            (std::vector<std::string>{"GET /robots.txt", "GET /", "GET /feed", "GET /feed/", "GET /rss", "GET /rss.xml",
                                      "GET /atom.xml", "GET /feed.xml"}));
  // The item comes from the probe's own reply: the list above has a single GET /feed.xml.
  EXPECT_EQ(feeds::GetItemsByFeed(*crawler->db, "hidden.com/feed.xml", 10)->size(), 1u);
}

TEST_F(PoliteCrawlTest, WellKnownProbesStayInTheBudgetAndRobotsTxt) {
  // Rules match by prefix, so this closes /feed, /feed/ and /feed.xml alike.
  web->https->on("probed.com", "GET", "/robots.txt", plainText("User-agent: *\nDisallow: /feed\n"));
  // The start page and its six links use seven of the ten pages. Probing then passes over /feed
  // and /feed/ without charging them and spends the last three on /rss, /rss.xml and /atom.xml.
  // With robots.txt that makes eleven requests.
  web->https->on("probed.com", "GET", "/", html(R"(<a href="/1">1</a><a href="/2">2</a><a href="/3">3</a>
      <a href="/4">4</a><a href="/5">5</a><a href="/6">6</a>)"));
  web->https->onHost("probed.com", html("<p>leaf</p>"));
  crawl::crawlHost(*crawler, "probed.com");
  auto got = paths(*web->https, "probed.com");
  EXPECT_EQ(got.size(), 11u);  // robots.txt and ten pages
  EXPECT_EQ(std::count(got.begin(), got.end(), "GET /feed"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "GET /rss"), 1);
}

TEST_F(PoliteCrawlTest, ChecksOfManyFeedsOnOneHostAreTwoAtATimeAndSpread) {
  Meter meter;
  web->https->onHost("feeds.com", meter.wrap(rss(), 3ms));
  std::vector<feeds::Feed> all;
  for (int i = 0; i < 100; ++i) {
    feeds::Feed f;
    f.URL = "feeds.com/tag/" + std::to_string(i) + "/feed";
    all.push_back(f);
  }
  // Many workers at once, as the check loop's.
  std::vector<std::thread> workers;
  std::atomic<std::size_t> next{0};
  for (int w = 0; w < 30; ++w) {
    workers.emplace_back([&] {
      // The atomic next++ gives each index to one worker. Each of the 30 workers stops on drawing
      // a number past the end, so next finishes at 130.
      for (std::size_t i; (i = next++) < all.size();) (void)feeds::CheckFeed(*crawler, all[i]);
    });
  }
  for (auto& t : workers) t.join();
  std::lock_guard lock(meter.mu);
  // Feed checks may have two requests in flight at a host, where the pages of a crawl go one at a
  // time.
  EXPECT_LE(meter.most["feeds.com"], 2);
  const auto& starts = meter.starts["feeds.com"];
  // The host-wide handler would have metered robots.txt too, so exactly 100 starts also shows that
  // a feed check does not ask for it. The span checked below is 99 gaps of 10 ms, less a tenth:
  // 891 ms.
  ASSERT_EQ(starts.size(), 100u);
  // Starts are spread one gap apart (arrival times jitter a little around the gate's starts).
  EXPECT_GE(starts.back() - starts.front(), 99 * kGap * 9 / 10);
  for (const auto& r : web->https->requests()) ASSERT_EQ(r.header("User-Agent"), kAgent);
}

TEST_F(PoliteCrawlTest, TheLoopDefersAFeedWhoseHostIsBusyToWhenItIsFree) {
  feeds::Feed f;
  f.URL = "busyhost.com/b";
  f.Type = "rss";
  f.Category = "main";
  f.Status = "pass";
  // The feed is due from this moment, so without the deferral below the claim would return it.
  f.DiscoveredAt = f.NextCrawlAt = common::Time::Now();
  ASSERT_TRUE(feeds::saveFeed(*crawler->db, f));
  auto held = crawler->hosts.TryEnter("https://busyhost.com/a", polite::HostUse::Check);
  ASSERT_TRUE(held);
  // The two attempts name different feeds, so the refusal shows that the gate goes by host and not
  // by URL.
  auto refused = crawler->hosts.TryEnter("https://busyhost.com/b", polite::HostUse::Check);
  ASSERT_FALSE(refused);
  // Moves the next check 60 seconds ahead, so the claim, which would take up to ten feeds, finds
  // none due.
  ASSERT_TRUE(feeds::DeferFeedChecks(*crawler->db, {{"busyhost.com/b", 60s}}));
  auto due = feeds::ClaimFeedsDueForCheck(*crawler->db, 10, 300s);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
}

// Several nodes check the feeds of one site as they fall due: the site is with one node at a
// time, so it sees its limit of requests in flight, not the limit once per node.
TEST_F(PoliteCrawlTest, NodesCheckingOneSiteKeepToItsLimitTogether) {
  Meter meter;
  // 800 ms is far longer than the 70 ms between due times below, so more feeds fall due while a
  // request is in flight, and nodes that did not coordinate would overlap at the server.
  web->https->onHost("shared.com", meter.wrap(rss(), 800ms));
  constexpr int kFeeds = 16;
  // The feeds fall due from 70 ms to 16 * 70 = 1120 ms after the insert. With loops started 330 ms
  // apart, about four feeds are due when the second begins and about nine when the third does, so
  // an early claim cannot find them all.
  exec("INSERT INTO feeds (url, type, discovered_at, status, next_crawl_at) SELECT 'shared.com/f' || i, 'rss', "
       "NOW(), 'pass', NOW() + i * INTERVAL '70 milliseconds' FROM generate_series(1, " + std::to_string(kFeeds) + ") i");
  std::vector<std::unique_ptr<core::Crawler>> nodes;
  // Declared after nodes and so destroyed before it: if the test leaves early, the threads are
  // joined while their crawlers still exist.
  std::vector<std::jthread> loops;
  for (int n = 0; n < 3; ++n) {
    nodes.push_back(std::make_unique<core::Crawler>(db));
    nodes.back()->node.name = "node" + std::to_string(n);
    // The capture refers to the Crawler itself, not to the unique_ptr, so the vector can grow and
    // move its pointers while earlier loops run.
    loops.emplace_back([&c = *nodes.back()](std::stop_token stop) { feeds::StartCheckLoop(c, stop); });
    std::this_thread::sleep_for(330ms);  // the loops claim at different moments
  }
  const std::string checked = "SELECT COUNT(*) FROM feeds WHERE last_crawled_at IS NOT NULL";
  // Polls until each feed has a crawl time. The deadline turns a stalled loop into a failed
  // expectation below instead of an endless wait.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       text(checked) != std::to_string(kFeeds) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  // All loops are told to stop before clear joins them, so they wind down side by side, and the
  // counts below are read once they have ended.
  for (auto& loop : loops) loop.request_stop();
  loops.clear();
  EXPECT_EQ(text(checked), std::to_string(kFeeds));
  EXPECT_LE(meter.most["shared.com"], 2);
  // Sixteen arrivals for sixteen feeds: no feed was checked by two nodes.
  EXPECT_EQ(meter.starts["shared.com"].size(), size_t(kFeeds));
  EXPECT_EQ(text("SELECT COUNT(*) FROM check_hosts"), "0");  // each node gave its sites back at its stop
}

// The crawl, the check loop, a manual check and icon fetches all at one site at once: it
// never has more than its two requests in flight, and each of them gets its turn.
TEST_F(PoliteCrawlTest, EveryLoopTogetherKeepsToTwoRequestsInFlightAtASite) {
  Meter meter;
  std::string front = R"(<link rel="icon" type="image/png" sizes="64x64" href="/icon.png">
      <link rel="alternate" type="application/rss+xml" href="/feeds/1">)";
  for (int i = 0; i < 6; ++i) front += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
  // The last branch also answers /robots.txt with this HTML, which holds no rules, so the crawl is
  // not restricted. The linked pages repeat the same front page and so add no new links.
  web->https->onHost("busy.com", meter.wrap([front](const ServedRequest& r, Reply& out) {
    if (r.path == "/icon.png") {
      out.headers = {{"Content-Type", "image/png"}};
      out.body = support::kPng;
    } else if (r.path.starts_with("/feeds/")) {
      out.headers = {{"Content-Type", "application/rss+xml"}};
      out.body = kRSS;
    } else {
      out.headers = {{"Content-Type", "text/html"}};
      out.body = front;
    }
  }, 30ms));
  exec("INSERT INTO feeds (url, type, discovered_at, status, next_crawl_at) SELECT 'busy.com/feeds/' || i, 'rss', NOW(), "
       "'pass', NOW() FROM generate_series(1, 12) i");
  // The loop and the threads below all use the fixture's crawler or its hosts member, so their
  // requests pass through one gate.
  std::jthread loop([this](std::stop_token stop) { feeds::StartCheckLoop(*crawler, stop); });
  const publish::Publisher publisher("http://pds.test");
  std::vector<std::jthread> others;
  others.emplace_back([this] { crawl::crawlHost(*crawler, "busy.com"); });
  for (int i = 0; i < 2; ++i) {
    // i is captured by value, because the for loop changes it while the thread may still be
    // running.
    others.emplace_back([this, i] {
      feeds::Feed manual;
      manual.URL = "busy.com/feeds/manual" + std::to_string(i);
      (void)feeds::CheckFeed(*crawler, manual);
    });
    others.emplace_back([this] { EXPECT_TRUE(publish::FetchFaviconBytes(crawler->hosts, "busy.com")); });
    others.emplace_back([this, &publisher] {
      EXPECT_EQ(publish::FetchFavicon(publisher, crawler->hosts, "busy.com"), "https://busy.com/icon.png");
    });
  }
  // Destroying the jthreads joins them, so the crawl, the manual checks and the icon fetches are
  // finished before the wait for the loop begins.
  others.clear();
  // The manual feeds are left out, so the count reaches 12 through the loop's own feeds.
  const std::string checked = "SELECT COUNT(*) FROM feeds WHERE url LIKE 'busy.com/feeds/%' AND url NOT LIKE '%manual%' AND last_crawled_at IS NOT NULL";
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       text(checked) != "12" && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  loop.request_stop();
  // Joined before the requests are counted, so that a late check cannot change the totals.
  loop.join();
  EXPECT_EQ(text(checked), "12");
  std::lock_guard lock(meter.mu);
  EXPECT_LE(meter.most["busy.com"], 2);
  std::map<std::string, int> kinds;
  for (const auto& r : web->https->requests()) {
    if (r.host != "busy.com") continue;
    const bool icon = r.path == "/icon.png" || r.path == "/favicon.ico";
    // The tests run from robots.txt to feeds to icons, and what matches none of them counts as a
    // page.
    kinds[r.path == "/robots.txt" ? "robots" : r.path.starts_with("/feeds/") ? "feed" : icon ? "icon" : "page"] += 1;
  }
  EXPECT_EQ(kinds["robots"], 1);
  // Seven pages come from the crawl. Two calls of FetchFaviconBytes and two of FetchFavicon each
  // read the front page once, which adds four.
  EXPECT_EQ(kinds["page"], 11) << "the crawl's start page and six links, and the front page for each icon lookup";
  // Twelve from the loop and two manual. The crawl sees the link to /feeds/1 but does not request
  // it, or there would be fifteen.
  EXPECT_EQ(kinds["feed"], 14) << "the loop's feeds and the manual checks";
  // Two calls of each function with one icon request per call make four.
  EXPECT_EQ(kinds["icon"], 4) << "the icon for FetchFaviconBytes, /favicon.ico for FetchFavicon";
}

}  // namespace
