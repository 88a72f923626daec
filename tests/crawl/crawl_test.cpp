/*
 * Drives liveness checks and host crawls against local web servers and a test database, then
 * compares the requests those servers received with the rows and results left behind. A test
 * registers handlers for made-up hosts, calls checkDomainLiveness, crawlHost or processDomain with
 * the fixture's crawler, and reads the outcome back through paths and domainRow. The servers are
 * shared by the tests, so SetUp clears them, empties the tables and builds a new crawler each
 * time. Hosts whose ports must refuse, or must lead to an internal address, are fixed in the
 * connection map given to LocalWebFor, before the first test runs.
 */
#include "crawl/crawl.h"

#include <gtest/gtest.h>

#include "node/crawler.h"
#include "domains/domain.h"
#include "domains/domain_store.h"
#include "parse/feed.h"
#include "feeds/feed_store.h"
#include "parse/item.h"
#include "feeds/item_store.h"
#include "support/canary.h"
#include "support/database.h"
#include "support/local_web.h"

namespace {

using support::Reply;
using support::ServedRequest;

// On 127.0.0.2, which the tests' HTTP_ALLOW_ADDRESSES does not let through.
support::Canary& internalServer() {
  // Built at first use, which is the initializer of kInternal below: the port has to be known
  // before the connection map can be written.
  static support::Canary canary({"127.0.0.2"});
  return canary;
}

// Completes a map entry of the form host:port:address:port, so "gone.com:443" + kRefused sends
// https for gone.com to a port that refuses connections. Globals in one source file are
// initialized from top to bottom, so this and kInternal must stay above web, which reads them.
const std::string kRefused = ":127.0.0.1:" + std::to_string(support::kRefusingPort);
const std::string kInternal = ":127.0.0.2:" + std::to_string(internalServer().port());
support::LocalWeb* const web = support::LocalWebFor({
    "httponly.com:443" + kRefused,
    "gone.com:443" + kRefused,
    "gone.com:80" + kRefused,
    "internal.com:443" + kInternal,
    "internal.com:80" + kInternal,
});

const char* const kRSS = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Start</title>
<language>en</language><item><title>One</title><guid>s1</guid></item></channel></rss>)";

void page(support::HttpServer& server, const std::string& host, const std::string& path, std::string html) {
  // The handler holds its own copy of html, because it runs on later requests, when page has
  // returned and its parameter is gone.
  server.on(host, "GET", path, [html](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    out.body = html;
  });
}

class CrawlTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    web->http->reset();
    web->https->reset();
    crawler = std::make_unique<core::Crawler>(db);
  }

  // The page requests; robots.txt, read once per origin before them, has tests of its own.
  std::vector<std::string> paths(const support::HttpServer& server, const std::string& host) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.host == host && r.target != "/robots.txt") out.push_back(r.method + " " + r.target);
    return out;
  }

  domains::Domain domainRow(const std::string& host) {
    auto rows = db->Query("SELECT host, status, crawled_at, feeds_found, last_error, tld FROM domains WHERE host = $1", host);
    EXPECT_TRUE(rows);
    auto list = domains::scanDomains(*rows);
    EXPECT_EQ(list.size(), 1u);
    // EXPECT_EQ records a failure without leaving the function, so a missing row has to give an
    // empty Domain here instead of indexing an empty list.
    return list.empty() ? domains::Domain{} : list[0];
  }

  std::unique_ptr<core::Crawler> crawler;
};

// The liveness check is the host's robots.txt: one request, whatever it answers.
TEST_F(CrawlTest, AnyHttpReplyToRobotsTxtMakesAHostLive) {
  // Port 443 of httponly.com refuses, so its check has to fall back to http. broken.com answers on
  // https, and since a 500 is a reply too, http is not tried for it.
  web->http->onHost("httponly.com", [](const ServedRequest&, Reply& out) { out.status = 200; });
  web->https->onHost("broken.com", [](const ServedRequest&, Reply& out) { out.status = 500; });
  EXPECT_TRUE(crawl::checkDomainLiveness(*crawler, "httponly.com"));
  EXPECT_TRUE(crawl::checkDomainLiveness(*crawler, "broken.com"));
  // Unlike paths, this keeps robots.txt in the list, as that is the request under test.
  auto all = [](const support::HttpServer& server, const std::string& host) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.host == host) out.push_back(r.method + " " + r.target);
    return out;
  };
  EXPECT_EQ(all(*web->http, "httponly.com"), (std::vector<std::string>{"GET /robots.txt"}));
  EXPECT_EQ(all(*web->https, "broken.com"), (std::vector<std::string>{"GET /robots.txt"}));
  EXPECT_TRUE(all(*web->http, "broken.com").empty());
  EXPECT_EQ(web->http->requests()[0].header("User-Agent"), "Sorvane/1.0 (+https://sorvane.com/bot)");
}

TEST_F(CrawlTest, ADeadHostIsRetriedInAnHour) {
  // Host and tld together make gone.com. The row has no crawled_at marker, so processDomain begins
  // with the liveness check.
  ASSERT_TRUE(db->Exec("INSERT INTO domains (host, tld, status) VALUES ('gone', 'com', 'pass')"));
  crawl::processDomain(*crawler, domainRow("gone"));
  domains::Domain d = domainRow("gone");
  // Both ports refuse, and the stored error is that of the http attempt. Just its start is
  // compared, as the rest is the text of the connection failure.
  EXPECT_TRUE(d.LastError.starts_with("Get \"http://gone.com/robots.txt\": ")) << d.LastError;
  // crawled_at holds the local wall clock, read back as that wall clock.
  auto wallNow = common::ParsePgWallClock(common::ToPgWallClock(common::Time::Now()));
  // For a dead host crawled_at lies in the future: it is the time of the next try, 3600 seconds
  // on. The tolerance of 10 covers the time between the write and this reading.
  auto ahead = d.CrawledAt.instant - wallNow->instant;
  EXPECT_NEAR(std::chrono::duration<double>(ahead).count(), 3600, 10);
  EXPECT_EQ(crawler->domainsChecked.load(), 1);
}

TEST_F(CrawlTest, AMissingHttpsStartPageIsOnePageAndNoHttpAttempt) {
  // A 404 is still a reply, so the crawl ends without an error and without the http fallback that
  // a refused connection would bring.
  web->https->onHost("nofront.com", [](const ServedRequest&, Reply& out) { out.status = 404; });
  auto result = crawl::crawlHost(*crawler, "nofront.com");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.feedsFound, 0);
  EXPECT_EQ(paths(*web->https, "nofront.com"), (std::vector<std::string>{"GET /"}));
  EXPECT_TRUE(paths(*web->http, "nofront.com").empty());
  EXPECT_EQ(crawler->hostsProcessed.load(), 1);
}

TEST_F(CrawlTest, AStartPageThatIsAFeedIsStoredAndNotSearched) {
  web->https->on("feedfront.com", "GET", "/", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "application/rss+xml"}};
    // The link sits behind the feed, so a crawler that searched this body for anchors would give
    // itself away with a GET /next.
    out.body = std::string(kRSS) + "<!-- <a href=\"/next\">next</a> -->";
  });
  auto result = crawl::crawlHost(*crawler, "feedfront.com");
  EXPECT_EQ(result.feedsFound, 1);
  EXPECT_EQ(paths(*web->https, "feedfront.com"), (std::vector<std::string>{"GET /"}));
  // The start page's feed is keyed by the host alone, without scheme or trailing slash.
  auto feed = feeds::getFeed(*crawler->db, "feedfront.com");
  ASSERT_TRUE(feed && *feed);
  EXPECT_EQ((*feed)->Title, "Start");
  EXPECT_EQ(feeds::GetItemsByFeed(*crawler->db, "feedfront.com", 10)->size(), 1u);
}

TEST_F(CrawlTest, FollowsSameSiteLinksOnceAndStoresFeedLinks) {
  // Two links count as feeds: the alternate link gives /feed.xml with type rss, the anchor
  // /blog/rss gives one of type unknown. /feed.xml is recorded without being requested. The
  // anchors to another host and to port 8443 are not followed.
  page(*web->https, "site.com", "/",
       R"(<html><head><link rel="alternate" type="application/rss+xml" href="/feed.xml"></head><body>
          <a href="/a">a</a> <a href="/a">a again</a> <a href="https://site.com/b">b</a>
          <a href="https://other.com/x">other host</a> <a href="https://site.com:8443/c">other port</a>
          <a href="/blog/rss">feed-like</a></body></html>)");
  // /a is worked through before the rest of the start page, so /b is first reached from here, and
  // the start page's own link to it then finds it already requested.
  page(*web->https, "site.com", "/a", R"(<a href="/a">self</a><a href="/b">b</a>)");
  page(*web->https, "site.com", "/b", R"(<p>leaf</p>)");
  auto result = crawl::crawlHost(*crawler, "site.com");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.feedsFound, 2);
  // Depth first in document order; each URL once; the feed-like anchor is followed too, as a page.
  EXPECT_EQ(paths(*web->https, "site.com"),
            (std::vector<std::string>{"GET /", "GET /a", "GET /b", "GET /blog/rss"}));
  EXPECT_TRUE(paths(*web->https, "other.com").empty());
  auto found = feeds::GetFeedsByHost(*crawler->db, "site.com");
  ASSERT_TRUE(found);
  std::vector<std::string> urls;
  for (const auto& f : *found) urls.push_back(f.URL + " " + f.Type + " " + f.SourceURL);
  // Sorted so that the comparison does not depend on the order in which the rows come back.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"site.com/blog/rss unknown site.com", "site.com/feed.xml rss site.com"}));
}

TEST_F(CrawlTest, ThePageBudgetEndsTheCrawl) {
  std::string links;
  // Each reply carries the same 30 links, so 31 distinct pages are on offer and a stop at ten
  // comes from the budget, not from running out of links.
  for (int i = 0; i < 30; ++i) links += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
  web->https->onHost("big.com", [links](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/html"}};
    out.body = links;
  });
  crawl::crawlHost(*crawler, "big.com");
  EXPECT_EQ(paths(*web->https, "big.com").size(), 10u);
}

TEST_F(CrawlTest, ASecondCrawlOfTheSameHostCannotConnect) {
  web->https->onHost("twice.com", [](const ServedRequest&, Reply& out) { out.status = 404; });
  web->http->onHost("twice.com", [](const ServedRequest&, Reply& out) { out.status = 404; });
  EXPECT_EQ(crawl::crawlHost(*crawler, "twice.com").error, "");
  // The https start page was requested before: the http one is tried, and then nothing is left.
  EXPECT_EQ(crawl::crawlHost(*crawler, "twice.com").error, "");
  // Both start pages have been requested by now, so this call has no request left to send and
  // reports that as a failed connection.
  EXPECT_EQ(crawl::crawlHost(*crawler, "twice.com").error, "could not connect");
  EXPECT_EQ(paths(*web->https, "twice.com").size(), 1u);
  EXPECT_EQ(paths(*web->http, "twice.com").size(), 1u);
}

TEST_F(CrawlTest, LiveDomainsAreCrawledAndRecorded) {
  // One second into year 1 marks a host that has passed its liveness check, so processDomain goes
  // on to the crawl instead of checking it again.
  ASSERT_TRUE(db->Exec("INSERT INTO domains (host, tld, status, crawled_at) VALUES ('deep', 'com', 'pass', '0001-01-01 00:00:01')"));
  page(*web->https, "deep.com", "/", R"(<link rel="alternate" type="application/atom+xml" href="/atom">)");
  crawl::processDomain(*crawler, domainRow("deep"));
  domains::Domain d = domainRow("deep");
  EXPECT_EQ(d.FeedsFound, 1);
  EXPECT_EQ(d.LastError, "");
  EXPECT_GT(d.CrawledAt.instant, core::CrawlStateLive.instant);
}

// A name that leads to an internal address is dead with the reason, and a site that
// redirects there is crawled no further, with the reason as the domain's error.
TEST_F(CrawlTest, InternalAddressesAreNeitherCheckedNorCrawledAndTheReasonIsStored) {
  const std::string internal = "http://127.0.0.2:" + std::to_string(internalServer().port()) + "/admin";
  web->https->on("redirecting.com", "GET", "/", [internal](const ServedRequest&, Reply& out) {
    out.status = 302;
    out.headers = {{"Location", internal}};
  });
  // The two rows fail at different stages: internal has no marker and stops in the liveness check,
  // while redirecting is marked live and stops in the crawl, after its start page has answered
  // 302.
  ASSERT_TRUE(db->Exec("INSERT INTO domains (host, tld, status) VALUES ('internal', 'com', 'pass')"));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO domains (host, tld, status, crawled_at) VALUES ('redirecting', 'com', 'pass', '0001-01-01 00:00:01')"));
  crawl::processDomain(*crawler, domainRow("internal"));
  crawl::processDomain(*crawler, domainRow("redirecting"));

  EXPECT_EQ(domainRow("internal").LastError,
            "Get \"http://internal.com/robots.txt\": destination not allowed: 127.0.0.2 is a loopback address");
  // "/admin" is six characters long, so substr leaves scheme, address and port. The error names
  // robots.txt because the crawl asks a new origin for its rules before it fetches the target of
  // the redirect.
  EXPECT_EQ(domainRow("redirecting").LastError, "robots.txt: Get \"" + internal.substr(0, internal.size() - 6) +
                                                    "/robots.txt\": destination not allowed: 127.0.0.2 is a loopback address");
  EXPECT_EQ(paths(*web->https, "redirecting.com"), (std::vector<std::string>{"GET /"}));
  // Zero connections shows that the address is turned down before a connection is made, not after
  // a reply has been read.
  EXPECT_EQ(internalServer().connections(), 0);
}

}  // namespace
