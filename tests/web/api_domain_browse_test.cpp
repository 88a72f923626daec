/*
 * Checks the JSON endpoints for browsing domains and their feeds: paging, order, filters, omitted
 * fields and replies to bad input. Tests on DomainBrowseTest read the rows of a common fixture,
 * while those on DomainsApiTest insert what they need themselves. Many compare the whole body, so
 * key order and the final newline are part of what is kept. An empty result is [] from allDomains
 * but null from the other lists tested here.
 */
#include <gtest/gtest.h>

#include <string>

#include "domains_api_server.h"
#include "stats/stats_loop.h"

namespace {

using webtest::DomainsApiTest;

class DomainBrowseTest : public DomainsApiTest {
 protected:
  void SetUp() override {
    DomainsApiTest::SetUp();
    loadBrowsingFixture();
  }
};

TEST_F(DomainsApiTest, RequiredParametersAnswer400) {
  struct Case {
    std::string path, message;
  };
  // An empty value counts as missing, and a parameter meant for another endpoint does not help.
  const Case cases[] = {
      {"/api/domainsByStatus", "status parameter required"},
      {"/api/domainsByStatus?status=", "status parameter required"},
      {"/api/domainFeeds?tld=com", "host parameter required"},
      {"/api/tldDomains?host=alpha", "tld parameter required"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.path);
    EXPECT_EQ(reply.status, 400) << c.path;
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(reply.body, c.message + "\n") << c.path;
  }
}

TEST_F(DomainBrowseTest, AllDomainsPagesThePerHostCounts) {
  struct Case {
    std::string query, body;
  };
  // Hosts with most feeds come first, ties by TLD and then host, which puts eta.net before
  // delta.org. There are five, so offset 4 gives the last one and offset 5 nothing. A limit of 0
  // or less is an empty list, not an error.
  const Case cases[] = {
      {"",
       "[{\"host\":\"alpha.com\",\"feeds_found\":2},{\"host\":\"beta.com\",\"feeds_found\":1},"
       "{\"host\":\"eta.net\",\"feeds_found\":1},{\"host\":\"delta.org\",\"feeds_found\":1},"
       "{\"host\":\"gamma.org\",\"feeds_found\":1}]\n"},
      {"offset=1&limit=2", "[{\"host\":\"beta.com\",\"feeds_found\":1},{\"host\":\"eta.net\",\"feeds_found\":1}]\n"},
      {"offset=4&limit=9", "[{\"host\":\"gamma.org\",\"feeds_found\":1}]\n"},
      {"offset=5", "[]\n"},
      {"offset=99", "[]\n"},
      {"offset=-3&limit=1", "[{\"host\":\"alpha.com\",\"feeds_found\":2}]\n"},  // a negative offset is the start
      {"limit=-1", "[]\n"},
      {"limit=0", "[]\n"},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/allDomains?" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.contentType, "application/json") << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
}

TEST_F(DomainsApiTest, AllDomainsLimitIsCappedAt100) {
  exec(
      "INSERT INTO feeds (url, discovered_at, source_host, tld) "
      "SELECT 'h' || g || '.com/f', NOW(), 'h' || g || '.com', 'com' FROM generate_series(1, 150) g");
  // Runs after the insert so that the per-host counts take in the new rows.
  web::UpdateStats(*crawler);
  // The limit of 150 is cut to 100; from offset 120 only 30 of the 150 hosts remain, so the cap no
  // longer matters.
  EXPECT_EQ(get("/api/allDomains?limit=150").json().size(), 100u);
  EXPECT_EQ(get("/api/allDomains?offset=120&limit=150").json().size(), 30u);
}

TEST_F(DomainBrowseTest, DomainsByStatusInTLDThenHostOrder) {
  auto reply = get("/api/domainsByStatus?status=pass");
  ASSERT_EQ(reply.status, 200);
  // Host and TLD are separate fields and last_error appears only when set, but a feed_count of 0
  // is written. The 7 for alpha differs from the 2 that allDomains reports for alpha.com.
  EXPECT_EQ(reply.body,
            "[{\"host\":\"alpha\",\"tld\":\"com\",\"status\":\"pass\",\"feed_count\":7},"
            "{\"host\":\"beta\",\"tld\":\"com\",\"status\":\"pass\",\"last_error\":\"timeout\",\"feed_count\":1},"
            "{\"host\":\"eta\",\"tld\":\"net\",\"status\":\"pass\",\"feed_count\":1},"
            "{\"host\":\"plain\",\"tld\":\"net\",\"status\":\"pass\",\"feed_count\":0}]\n");
  EXPECT_EQ(get("/api/domainsByStatus?status=pass&limit=1&offset=1").json()[0]["host"], "beta");
  EXPECT_EQ(get("/api/domainsByStatus?status=dead").body, "null\n");
  EXPECT_EQ(get("/api/domainsByStatus?status=pass&limit=-1").status, 500);
}

TEST_F(DomainBrowseTest, DomainFeedsByFullHostName) {
  auto reply = get("/api/domainFeeds?host=alpha.com");
  ASSERT_EQ(reply.status, 200);
  // The stored item_count, omitted when 0.
  EXPECT_EQ(reply.body,
            "[{\"url\":\"alpha.com/atom\",\"title\":\"Alpha Comments\",\"type\":\"atom\",\"status\":\"pass\","
            "\"publish_status\":\"hold\"},"
            "{\"url\":\"alpha.com/rss\",\"title\":\"Alpha News\",\"type\":\"rss\",\"status\":\"pass\",\"item_count\":2,"
            "\"publish_status\":\"pass\",\"language\":\"en\"}]\n");
  EXPECT_EQ(get("/api/domainFeeds?host=alpha").body, "null\n");  // the stored host alone finds nothing
  // Feeds are ordered by URL, so offset 1 passes over alpha.com/atom.
  EXPECT_EQ(get("/api/domainFeeds?host=alpha.com&offset=1").json()[0]["url"], "alpha.com/rss");
}

TEST_F(DomainsApiTest, DomainFeedsSkipsRowsWithoutTypeAndWritesEmptyTitles) {
  // The two rows separate the cases: a missing type drops the row, a missing title becomes an
  // empty string, and a missing status or publish_status leaves out the key.
  exec(
      "INSERT INTO feeds (url, discovered_at, source_host, type, status, last_error, publish_status) VALUES "
      "('site.com/a', NOW(), 'site.com', 'rss', NULL, 'timeout', NULL), "
      "('site.com/b', NOW(), 'site.com', NULL, 'pass', NULL, 'hold')");
  EXPECT_EQ(get("/api/domainFeeds?host=site.com").body,
            "[{\"url\":\"site.com/a\",\"title\":\"\",\"type\":\"rss\",\"last_error\":\"timeout\"}]\n");
}

TEST_F(DomainBrowseTest, TLDDomainsLeaveTheTLDOut) {
  auto reply = get("/api/tldDomains?tld=org");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "[{\"host\":\"delta\",\"status\":\"skip\",\"feed_count\":1},"
            "{\"host\":\"gamma\",\"status\":\"hold\",\"feed_count\":1}]\n");
  EXPECT_EQ(get("/api/tldDomains?tld=org&limit=1&offset=1").json()[0]["host"], "gamma");
  EXPECT_EQ(get("/api/tldDomains?tld=de").body, "null\n");
  // de is accepted and finds nothing, while notatld makes the query itself fail; the client gets
  // only the general message.
  auto unknown = get("/api/tldDomains?tld=notatld");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "database error\n");
}

TEST_F(DomainsApiTest, TLDDomainsSkipsRowsWithoutFeedCount) {
  // A count of NULL is not read as 0: row a is absent from both lists.
  exec(
      "INSERT INTO domains (host, tld, status, feeds_found) VALUES ('a', 'com', 'pass', NULL), ('b', 'com', 'pass', "
      "2)");
  EXPECT_EQ(get("/api/tldDomains?tld=com").body, "[{\"host\":\"b\",\"status\":\"pass\",\"feed_count\":2}]\n");
  EXPECT_EQ(get("/api/domainsByStatus?status=pass").body,
            "[{\"host\":\"b\",\"tld\":\"com\",\"status\":\"pass\",\"feed_count\":2}]\n");
}

TEST_F(DomainBrowseTest, FilterShowsDomainsUnlessFeedConditionsAreGiven) {
  struct Case {
    std::string query, type, list;
  };
  // Without show, a feed condition (languages, domain or feedStatus) switches to feeds, while tld
  // alone does not. Languages made up of blanks and commas are no condition, and sort needs lower
  // case. An explicit show=domains wins and ignores the feed conditions, so all seven domains come
  // back.
  const Case cases[] = {
      {"", "domains", "alpha beta quiet eta plain delta gamma"},  // by TLD, then host
      {"languages=%20,%20,", "domains", "alpha beta quiet eta plain delta gamma"},
      {"sort=feeds", "domains", "alpha beta delta eta gamma plain quiet"},  // most feeds first, then host
      {"sort=FEEDS", "domains", "alpha beta quiet eta plain delta gamma"},
      {"tld=org&domainStatus=hold", "domains", "gamma"},
      {"show=domains&domain=alpha.com&feedStatus=pass&languages=en", "domains",
       "alpha beta quiet eta plain delta gamma"},
      {"show=other&tld=net", "domains", "eta plain"},
      {"limit=2&offset=2", "domains", "quiet eta"},
      {"tld=de", "domains", "null"},
      {"languages=%20en%20,", "feeds", "alpha.com/rss"},  // pieces trimmed
      {"domain=gamma.org", "feeds", "gamma.org/feed.json"},
      {"feedStatus=hold", "feeds", "delta.org/rss"},
      {"show=feeds&tld=org", "feeds", "delta.org/rss gamma.org/feed.json"},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/filter?" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
    auto json = reply.json();
    EXPECT_EQ(json["type"], c.type) << c.query;
    std::string list;
    // Keeps null apart from an empty array, which would leave the text empty. Iterating over null
    // does nothing, so the loop below adds nothing to it.
    if (json["data"].is_null()) list = "null";
    for (const auto& e : json["data"]) {
      if (!list.empty()) list += ' ';
      list += e[c.type == "domains" ? "host" : "url"].get<std::string>();
    }
    EXPECT_EQ(list, c.list) << c.query;
  }
}

TEST_F(DomainBrowseTest, FilterDomainViewShape) {
  auto reply = get("/api/filter?tld=com&domainStatus=pass");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/json");
  // The entries have the same shape as in domainsByStatus; type tells which kind data holds.
  EXPECT_EQ(reply.body,
            "{\"data\":[{\"host\":\"alpha\",\"tld\":\"com\",\"status\":\"pass\",\"feed_count\":7},"
            "{\"host\":\"beta\",\"tld\":\"com\",\"status\":\"pass\",\"last_error\":\"timeout\",\"feed_count\":1}],"
            "\"type\":\"domains\"}\n");
  EXPECT_EQ(get("/api/filter?domainStatus=dead").body, "{\"data\":null,\"type\":\"domains\"}\n");
  auto failed = get("/api/filter?limit=-1");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "database error\n");
}

}  // namespace
