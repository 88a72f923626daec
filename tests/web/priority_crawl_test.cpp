// The priority crawl against local web sites and a real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "node/crawler.h"
#include "support/database.h"
#include "support/local_web.h"
#include "support/printed.h"
#include "web/api_moderation.h"

namespace web {
namespace {

using support::Reply;
using support::ServedRequest;

// Both servers are shared by all tests of this process, so routes and recorded requests stay until
// SetUp resets them.
support::LocalWeb* const web = support::LocalWebFor();

// Calls the handler directly, with no HTTP server between. The crawler is a member, so each test
// starts with its own counters, while a start page counts as requested for the whole process; a
// new test that really crawls therefore needs a host no other test has crawled.
class PriorityCrawlTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    web->http->reset();
    web->https->reset();
  }

  struct Answer {
    int status;
    std::string body;
    std::string printed;
  };
  // Runs the handler to its end before returning, so the caller can check the database and the
  // servers' recorded requests right away. The output is captured around the handler call alone.
  Answer crawl(const std::string& host) {
    common::Request req;
    req.params.emplace("host", host);
    common::Response res;
    std::string printed = support::printedBy([&] { handleAPIPriorityCrawl(crawler, req, res); });
    return {res.status, res.body, printed};
  }
  // Registers the page on the https server only. The body is captured by value because the reply
  // is built later, when the caller's string may be gone.
  void html(const std::string& host, const std::string& path, const std::string& body) {
    web->https->on(host, "GET", path, [body](const ServedRequest&, Reply& out) {
      out.headers = {{"Content-Type", "text/html"}};
      out.body = body;
    });
  }
  // status|last_error|feeds_found|miss_count, and whether crawled_at lies an hour ahead
  // ("retry"), within the last minute ("now") or elsewhere.
  std::string domainRow(const std::string& host, const std::string& tld) {
    // One NULL operand would turn the whole row text into NULL, hence the COALESCE around
    // last_error. The "retry" case must come first, since a time an hour ahead is also later than
    // a minute ago.
    return text(
        "SELECT status || '|' || COALESCE(last_error, 'NULL') || '|' || feeds_found || '|' || miss_count || '|' || "
        "CASE WHEN crawled_at > LOCALTIMESTAMP + interval '50 minutes' THEN 'retry' "
        "WHEN crawled_at > LOCALTIMESTAMP - interval '1 minute' THEN 'now' ELSE crawled_at::text END "
        "FROM domains WHERE host = '" +
        host + "' AND tld = '" + tld + "'");
  }

  core::Crawler crawler{db};
};

TEST_F(PriorityCrawlTest, CrawlsANewHostAtOnceAndRepliesItsFeeds) {
  // The start page names one feed by a relative link and leads to /more, which names the other by
  // an absolute one; both are stored as host and path without a scheme.
  html("site.com", "/", R"(<link rel="alternate" type="application/atom+xml" title="T" href="/atom.xml">
                          <a href="/more">more</a>)");
  html("site.com", "/more", R"(<link rel="alternate" type="application/rss+xml" href="https://site.com/rss">)");
  Answer a = crawl("www.site.com");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.printed, "Priority crawl: site.com\n");
  // Keys in sorted order, no "error" after a good crawl; the feeds in the database's order.
  const std::string atom = R"({"url":"site.com/atom.xml","title":"","type":"atom","category":"main","status":"pass"})";
  const std::string rss = R"({"url":"site.com/rss","title":"","type":"rss","category":"main","status":"pass"})";
  const std::string tail = R"(],"feeds_found":2,"host":"site.com"})"
                           "\n";
  EXPECT_THAT(a.body,
              ::testing::AnyOf(R"({"feeds":[)" + atom + "," + rss + tail, R"({"feeds":[)" + rss + "," + atom + tail));
  EXPECT_EQ(domainRow("site", "com"), "pass|NULL|2|0|now");
  EXPECT_EQ(crawler.hostsProcessed.load(), 1);
}

TEST_F(PriorityCrawlTest, AStoredDomainPassesAgainWhateverItsStatus) {
  // Each stored value differs from what a good crawl leaves, so the final row shows that status,
  // error, miss count and time were all rewritten.
  exec(
      "INSERT INTO domains (host, tld, status, last_error, miss_count, crawled_at) "
      "VALUES ('dropped', 'com', 'drop', 'timeout', 7, '2024-01-01')");
  // A 404 is still an answer from the host, so the crawl counts as connected: no error and no
  // miss, just no feeds, which the reply gives as null rather than an empty list.
  web->https->onHost("dropped.com", [](const ServedRequest&, Reply& out) { out.status = 404; });
  Answer a = crawl("dropped.com");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"feeds":null,"feeds_found":0,"host":"dropped.com"})"
                    "\n");
  EXPECT_EQ(domainRow("dropped", "com"), "pass|NULL|0|0|now");
}

TEST_F(PriorityCrawlTest, ACrawlThatRequestsNothingIsReportedAndRetriedInAnHour) {
  web->https->onHost("again.com", [](const ServedRequest&, Reply& out) { out.status = 404; });
  web->http->onHost("again.com", [](const ServedRequest&, Reply& out) { out.status = 404; });
  // Each start page is requested once per process: https first, then http, then nothing is left.
  EXPECT_EQ(crawl("again.com").body, R"({"feeds":null,"feeds_found":0,"host":"again.com"})"
                                     "\n");
  EXPECT_EQ(crawl("again.com").body, R"({"feeds":null,"feeds_found":0,"host":"again.com"})"
                                     "\n");
  // Nothing is requested this time, which is reported in the reply's "error" while the status
  // stays 200. The row keeps "pass", but gains one miss and a crawled_at an hour ahead.
  Answer third = crawl("again.com");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, R"({"error":"could not connect","feeds":null,"feeds_found":0,"host":"again.com"})"
                        "\n");
  EXPECT_EQ(domainRow("again", "com"), "pass|could not connect|0|1|retry");
  // Two start pages, and robots.txt once for each scheme before them.
  int pages = 0, robots = 0;
  for (const auto* server : {web->https.get(), web->http.get()})
    for (const auto& r : server->requests()) (r.target == "/robots.txt" ? robots : pages) += 1;
  // Three crawls make only two page requests, one for each scheme; the third adds none.
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(robots, 2);
}

TEST_F(PriorityCrawlTest, AFailedDomainWriteIsAnErrorReplyAndNothingIsCrawled) {
  // The trigger names its table in the message, so on domains it raises "domains locked", with
  // P0001 as PostgreSQL's default code for RAISE EXCEPTION.
  exec(
      "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger AS $$ "
      "BEGIN RAISE EXCEPTION '% locked', TG_TABLE_NAME; END $$ LANGUAGE plpgsql");
  struct Case {
    std::string host, cause;
    bool refuse;
  };
  // The first host fails on the enum conversion with no trigger in place; the second has a valid
  // TLD and fails only through the trigger.
  const Case cases[] = {
      {"site.notatld", "ERROR: invalid input value for enum tld_enum: \"notatld\" (SQLSTATE 22P02)", false},
      {"site.com", "ERROR: domains locked (SQLSTATE P0001)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.refuse) exec("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON domains EXECUTE FUNCTION refuse()");
    Answer a = crawl(c.host);
    // Dropped right after the call: emptying tables does not remove a trigger, and it would refuse
    // the domain writes of later tests.
    if (c.refuse) exec("DROP TRIGGER refuse ON domains");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "database error\n");
    EXPECT_EQ(a.printed, "Request failed: " + c.cause + "\n") << "the cause is logged, not sent";
  }
  // The domain is written before the first request, so a failed write leaves both servers
  // untouched, even for robots.txt.
  EXPECT_TRUE(web->https->requests().empty());
  EXPECT_TRUE(web->http->requests().empty());
  EXPECT_EQ(crawler.hostsProcessed.load(), 0);
}

}  // namespace
}  // namespace web
