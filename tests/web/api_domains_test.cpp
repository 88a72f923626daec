/*
 * Sends GET requests to /api/domains on a test database and compares the listed domains and their
 * attached feeds with expected text. A query goes through get(), and listing() shrinks the JSON
 * reply to one string, so that order, selection and attached feeds are checked in a single
 * comparison. DomainsListingTest loads a shared set of domains before each test and runs tables of
 * cases through expect(). One of its tests also calls feeds::ListDomainRows directly, and the last
 * test inserts its own rows instead of using that set.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domains_api_server.h"
#include "search/search_store.h"

namespace {

using webtest::DomainsApiTest;

// The listed domains with their attached feeds, "alpha(alpha.com/atom alpha.com/rss) beta()",
// or "null".
std::string listing(const webtest::DomainsReply& reply) {
  // Null and an empty array stay apart: an array without elements gives an empty string.
  auto json = reply.json();
  if (json.is_null()) return "null";
  std::string out;
  for (const auto& d : json) {
    if (!out.empty()) out += ' ';
    out += d["host"].get<std::string>() + "(";
    if (d.contains("feeds")) {
      std::string feeds;
      // The brackets around the conditional are needed: + binds tighter than ?:, so without them
      // feeds would stay empty and no URL would be added.
      for (const auto& f : d["feeds"]) feeds += (feeds.empty() ? "" : " ") + f["url"].get<std::string>();
      out += feeds;
    }
    out += ")";
  }
  return out;
}

// The query is what follows the question mark, already percent-encoded; expected has the form that
// listing() returns.
struct Case {
  std::string query;
  std::string expected;
};

class DomainsListingTest : public DomainsApiTest {
 protected:
  void SetUp() override {
    DomainsApiTest::SetUp();
    loadBrowsingFixture();
  }
  // ASSERT_EQ returns from this function only: a status other than 200 drops the remaining cases
  // of the table, while the calling test goes on after expect().
  void expect(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      auto reply = get("/api/domains?" + c.query);
      ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
      EXPECT_EQ(reply.contentType, "application/json") << c.query;
      EXPECT_EQ(listing(reply), c.expected) << c.query;
    }
  }
};

TEST_F(DomainsListingTest, FeedFilterSelectsDomainsByTheirFeedsAndAttachesOnlyMatchingFeeds) {
  const std::string all =
      "alpha(alpha.com/atom alpha.com/rss) beta(beta.com/feed) delta(delta.org/rss) eta(eta.net/feed) "
      "gamma(gamma.org/feed.json)";
  // The filter picks feeds, and a domain is listed when one of its feeds is picked, so plain and
  // quiet, which have none, are missing. Exclude also works feed by feed: alpha shows its rss feed
  // for pass and its atom feed for the reverse. With two lists, include needs both to match, while
  // exclude keeps a feed that misses both: eta.net/feed is hold but untyped, so excluding hold and
  // atom drops it.
  expect({
      {"feedMode=include", all},  // ordered by host alone, every feed attached
      {"feedMode=exclude", all},
      {"feedMode=anything", all},
      {"feedStatuses=pass", "alpha(alpha.com/rss) delta(delta.org/rss)"},
      {"feedStatuses=pass&feedMode=exclude",
       "alpha(alpha.com/atom) beta(beta.com/feed) eta(eta.net/feed) gamma(gamma.org/feed.json)"},  // NULL passes
      {"feedStatuses=hold,skip", "alpha(alpha.com/atom) beta(beta.com/feed) eta(eta.net/feed)"},
      {"feedStatuses=pass,%20hold", "alpha(alpha.com/rss) delta(delta.org/rss)"},  // pieces are not trimmed
      {"feedTypes=rss", "alpha(alpha.com/rss) delta(delta.org/rss)"},
      {"feedTypes=rss&feedMode=exclude",
       "alpha(alpha.com/atom) beta(beta.com/feed) eta(eta.net/feed) gamma(gamma.org/feed.json)"},
      {"feedTypes=empty", "alpha(alpha.com/atom) beta(beta.com/feed)"},  // stored count NULL or 0
      {"feedTypes=empty&feedMode=exclude",
       "alpha(alpha.com/rss) delta(delta.org/rss) eta(eta.net/feed) gamma(gamma.org/feed.json)"},
      {"feedTypes=json,empty", "alpha(alpha.com/atom) beta(beta.com/feed) gamma(gamma.org/feed.json)"},
      {"feedTypes=json,empty&feedMode=exclude",
       "alpha(alpha.com/rss) delta(delta.org/rss) eta(eta.net/feed)"},  // an untyped feed with items counts
      {"feedStatuses=hold&feedTypes=atom", "alpha(alpha.com/atom)"},
      {"feedStatuses=hold&feedTypes=atom&feedMode=exclude",
       "alpha(alpha.com/rss) beta(beta.com/feed) delta(delta.org/rss) gamma(gamma.org/feed.json)"},
      {"feedMode=include&status=pass", "alpha(alpha.com/atom alpha.com/rss) beta(beta.com/feed) eta(eta.net/feed)"},
      {"feedMode=include&tld=org", "delta(delta.org/rss) gamma(gamma.org/feed.json)"},
      {"feedStatuses=nothing", "null"},
  });
}

// Filters that few feeds meet find their domains from those feeds, others by asking each
// domain in listing order: both ways list the same domains.
TEST_F(DomainsListingTest, FeedFilterListsTheSameDomainsFromItsFeedsAsFromTheDomains) {
  auto filter = [](std::vector<std::string> statuses, std::vector<std::string> types, bool withoutItems,
                   std::string mode) {
    feeds::FeedFilter f;
    f.statuses = std::move(statuses);
    f.types = std::move(types);
    f.withoutItems = withoutItems;
    f.mode = std::move(mode);
    return f;
  };
  const std::vector<feeds::FeedFilter> filters = {
      filter({}, {}, false, "include"),
      filter({"pass"}, {}, false, ""),
      filter({"pass"}, {}, false, "exclude"),
      filter({"hold", "skip"}, {}, false, ""),
      filter({}, {"rss"}, false, "exclude"),
      filter({}, {}, true, ""),
      filter({}, {"json"}, true, "exclude"),
      filter({"hold"}, {"atom"}, false, "exclude"),
  };
  auto hosts = [&](const feeds::DomainListing& which) {
    auto rows = feeds::ListDomainRows(*db, which, 100, 0);
    if (!rows) return "error: " + rows.error().message;
    std::string out;
    for (const storage::Row row : *rows) {
      std::string host, tld, status;
      std::optional<std::string> lastError;
      std::optional<int64_t> feedsFound;
      // The lambda has no stated return type, so its returns must agree on one; the literal alone
      // would be a const char*.
      if (!row.Scan(&host, &tld, &status, &lastError, &feedsFound)) return std::string("unreadable row");
      out += host + "." + tld + " ";
    }
    return out;
  };
  for (const feeds::FeedFilter& f : filters) {
    for (const char* tld : {"", "org"}) {
      for (const char* status : {"", "pass"}) {
        feeds::DomainListing fromFeeds;
        fromFeeds.filter = &f;
        // A limit of 1000 is far above the number of feeds loaded, so the search starts from the
        // feeds; 0 in the copy makes it start from the domains. The two listings are otherwise
        // equal, so a difference comes from the way taken.
        fromFeeds.fewFeeds = 1000;
        fromFeeds.tld = tld;
        fromFeeds.status = status;
        feeds::DomainListing byDomain = fromFeeds;
        byDomain.fewFeeds = 0;
        EXPECT_EQ(hosts(fromFeeds), hosts(byDomain)) << f.mode << " " << f.statuses.size() << " " << tld << status;
      }
    }
  }
  // The loop compares the two ways only with each other. This pins one filter, pass, to known
  // hosts, with fewFeeds left at its default.
  feeds::DomainListing approved;
  approved.filter = &filters[1];
  EXPECT_EQ(hosts(approved), "alpha.com delta.org ");
}

// The whole body is compared, so key order and the closing newline count. It also shows that
// feedStatuses reads publish_status: alpha.com/atom has status pass and publish_status hold, and
// feedStatuses=hold finds it.
TEST_F(DomainsListingTest, FeedFilterModeWritesStoredFeedCountAndLiveItemCounts) {
  auto reply = get("/api/domains?feedTypes=empty");
  ASSERT_EQ(reply.status, 200);
  // feed_count is the stored feeds_found; item_count the items counted now (beta's stored
  // count is NULL, yet it has one item); empty fields are left out.
  EXPECT_EQ(
      reply.body,
      "[{\"host\":\"alpha\",\"tld\":\"com\",\"status\":\"pass\",\"feed_count\":7,\"feeds\":["
      "{\"url\":\"alpha.com/atom\",\"title\":\"Alpha Comments\",\"type\":\"atom\",\"status\":\"pass\","
      "\"publish_status\":\"hold\"}]},"
      "{\"host\":\"beta\",\"tld\":\"com\",\"status\":\"pass\",\"last_error\":\"timeout\",\"feed_count\":1,"
      "\"feeds\":[{\"url\":\"beta.com/feed\",\"status\":\"pass\",\"publish_status\":\"skip\",\"item_count\":1}]}]\n");
}

TEST_F(DomainsListingTest, FeedFilterModeSearchesByKindWithTheDetectedTLD) {
  const std::string alpha = "alpha(alpha.com/atom alpha.com/rss)";
  // Hosts match on a part of the name, so d:eta finds beta as well. An ending TLD is split off for
  // d: and for text without a kind: d:eta.net means eta under net, and with tld=com it means eta
  // under com, which gives beta. The other filters still apply: d:a fits all five hosts with
  // feeds, yet pass leaves two.
  expect({
      {"feedMode=include&search=f:atom", alpha},  // the search does not narrow the attached feeds
      {"feedMode=include&search=t:SOLAR", "gamma(gamma.org/feed.json)"},
      {"feedMode=include&search=s:solar", "delta(delta.org/rss)"},
      {"feedMode=include&search=i:eclipse", "gamma(gamma.org/feed.json)"},
      {"feedMode=include&search=d:eta", "beta(beta.com/feed) eta(eta.net/feed)"},
      {"feedMode=include&search=d:eta.net", "eta(eta.net/feed)"},  // host part eta under net
      {"feedMode=include&search=solar", "delta(delta.org/rss) gamma(gamma.org/feed.json)"},
      {"feedMode=include&search=alpha.com", alpha},
      {"feedMode=include&search=a:solar.watch", "gamma(gamma.org/feed.json)"},  // never split
      {"feedMode=include&search=solar.watch", "null"},                          // split: nothing under watch
      {"feedMode=include&search=d:.org", "delta(delta.org/rss) gamma(gamma.org/feed.json)"},  // TLD alone
      {"feedMode=include&search=d:eta.net&tld=com", "beta(beta.com/feed)"},                   // the parameter wins
      {"feedStatuses=pass&search=d:a", "alpha(alpha.com/rss) delta(delta.org/rss)"},
      {"feedMode=include&search=i:weather&status=pass", "alpha(alpha.com/atom alpha.com/rss)"},
  });
}

TEST_F(DomainsListingTest, HasFeedsCountsFeedsWithItemsAndReadsTheWholeSearchText) {
  // The stored item counts decide here: beta's is NULL, so beta is missing although one item can
  // be counted for it. Attached feeds are not narrowed, so alpha keeps its atom feed without
  // items. Skipped domains stay out unless status=skip asks for them.
  expect({
      {"has_feeds=true", "alpha(alpha.com/atom alpha.com/rss) eta(eta.net/feed) gamma(gamma.org/feed.json)"},
      {"has_feeds=true&status=skip", "delta(delta.org/rss)"},
      {"has_feeds=true&tld=org", "gamma(gamma.org/feed.json)"},
      {"has_feeds=true&tld=org&status=skip", "delta(delta.org/rss)"},
      {"has_feeds=true&search=AL", "alpha(alpha.com/atom alpha.com/rss)"},
      {"has_feeds=true&search=a&status=skip",  // the search outranks the status
       "alpha(alpha.com/atom alpha.com/rss) eta(eta.net/feed) gamma(gamma.org/feed.json)"},
      {"has_feeds=true&search=d:al", "null"},                           // prefix included
      {"has_feeds=true&search=zzz.org", "gamma(gamma.org/feed.json)"},  // with a TLD the text plays no part
  });
  auto reply = get("/api/domains?has_feeds=true&tld=com");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()[0]["feed_count"], 1);  // alpha's feeds with items, not its stored 7
}

TEST_F(DomainsListingTest, PlainListingFollowsTLDStatusAndSearch) {
  const std::string notSkipped =
      "alpha(alpha.com/atom alpha.com/rss) beta(beta.com/feed) eta(eta.net/feed) plain() gamma(gamma.org/feed.json)";
  // Skipped domains are left out while no TLD is given; tld=com brings quiet back. The value TRUE
  // is not the exact text true, so it gives the plain listing. Paging counts domains in listing
  // order: passing over alpha with limit=2 leaves beta and eta.
  expect({
      {"", notSkipped},  // by TLD, then host
      {"has_feeds=TRUE", notSkipped},
      {"search=et", notSkipped},  // without a TLD the search does nothing
      {"status=skip", "quiet() delta(delta.org/rss)"},
      {"tld=com", "alpha(alpha.com/atom alpha.com/rss) beta(beta.com/feed) quiet()"},
      {"tld=com&status=skip", "quiet()"},
      {"tld=com&search=ET", "beta(beta.com/feed) quiet()"},
      {"tld=com&search=et&status=skip", "quiet()"},
      {"tld=com&search=et&status=hold", "null"},
      {"search=beta.com", "null"},  // the host must contain the whole text beta.com
      {"tld=org&search=TA", "delta(delta.org/rss)"},
      {"limit=2&offset=1", "beta(beta.com/feed) eta(eta.net/feed)"},
      {"tld=com&limit=1", "alpha(alpha.com/atom alpha.com/rss)"},
  });
}

TEST_F(DomainsListingTest, SearchTextAndListsAreOnlyEverValues) {
  // Texts are percent-decoded and then compared as values, so %25 arrives as a percent sign and
  // fits the three com hosts. Quotes, braces and backslashes have a meaning in PostgreSQL's array
  // text, but here they stay part of the element, which then equals no stored type or status.
  expect({
      {"tld=com&search=x'%20OR%20'1'='1", "null"},
      {"tld=com&search=%27%3B%20DROP%20TABLE%20domains%3B%20--", "null"},
      {"tld=com&search=%25", "alpha(alpha.com/atom alpha.com/rss) beta(beta.com/feed) quiet()"},  // a LIKE wildcard
      {"feedMode=include&search=d:')%20OR%20TRUE%20--", "null"},
      {"has_feeds=true&search=')%20OR%20TRUE%20--", "null"},
      {"feedTypes=rss%22,%22atom", "null"},  // quotes inside an element stay in it
      {"feedTypes=rss%5C", "null"},
      {"feedStatuses=pass%22%7D", "null"},
      {"feedStatuses=%7Bpass%7D", "null"},
  });
  auto count = db->QueryRow("SELECT COUNT(*) FROM domains");
  int64_t n = 0;
  ASSERT_TRUE(count.Scan(&n));
  EXPECT_EQ(n, 7);
}

TEST_F(DomainsListingTest, FailedListingAnswers500WithoutTheDatabaseText) {
  // PostgreSQL refuses a negative LIMIT or OFFSET, so these values fail in the query instead of
  // being raised to zero. The unknown TLD fails as well and does not give an empty list.
  for (const char* query : {"limit=-1", "feedMode=include&offset=-1", "tld=notatld"}) {
    auto reply = get(std::string("/api/domains?") + query);
    EXPECT_EQ(reply.status, 500) << query;
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8") << query;
    EXPECT_EQ(reply.body, "database error\n") << query;
  }
}

TEST_F(DomainsListingTest, LimitIsCappedAt500) {
  // With the loaded alpha, beta and quiet there are 603 com domains, so 500 is the cap and not the
  // end of the data.
  exec("INSERT INTO domains (host, tld, status) SELECT 'bulk' || g, 'com', 'pass' FROM generate_series(1, 600) g");
  auto reply = get("/api/domains?tld=com&limit=100000");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json().size(), 500u);
}

// Without the shared set, the two domains inserted here are the whole list. A NULL feeds_found
// drops its domain in both kinds of listing, although its feed exists, and the reply stays 200.
TEST_F(DomainsApiTest, DomainRowsWithNullInRequiredColumnsAreSkipped) {
  exec(
      "INSERT INTO domains (host, tld, status, feeds_found) VALUES ('counted', 'com', 'pass', 1), "
      "('uncounted', 'com', 'pass', NULL)");
  exec(
      "INSERT INTO feeds (url, discovered_at, source_host, tld) VALUES ('counted.com/f', NOW(), 'counted.com', 'com'), "
      "('uncounted.com/f', NOW(), 'uncounted.com', 'com')");
  for (const char* query : {"", "feedMode=include"}) {
    auto reply = get(std::string("/api/domains?") + query);
    ASSERT_EQ(reply.status, 200) << query;
    EXPECT_EQ(listing(reply), "counted(counted.com/f)") << query;
  }
}

}  // namespace
