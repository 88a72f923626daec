/*
 * Checks the feed endpoints of the web API by inserting rows with SQL, requesting a path and
 * comparing status, content type and JSON or plain text. Many replies are compared as whole
 * strings, so key order, escaping, left-out keys and the closing newline are part of what is fixed
 * here. The process's time zone is set before the tests run, and the expected times depend on it.
 * web::filterFeeds is called directly with a response object instead of through a path.
 * FeedListsTest and FilterFeedsTest add their own rows to the common set-up; the other tests
 * insert what they need.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "feeds_api_server.h"

namespace {

using webtest::ApiReply;
using webtest::FeedsApiTest;

// A zone far from UTC, so times shown in UTC instead of the local zone show.
const bool kLocalZone = [] {
  // In a POSIX TZ value the sign is reversed: IST-5:30 lies east of UTC, so 10:00 UTC is shown as
  // 15:30+05:30. This runs while the file's globals are initialized, before main starts the tests,
  // and tzset makes the C library take up the new value.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  return true;
}();

// The "url" of every element of a JSON list reply; empty for null.
std::vector<std::string> urlsOf(const std::string& body) {
  std::vector<std::string> urls;
  auto list = nlohmann::json::parse(body);
  if (list.is_null()) return urls;
  // at() throws when an element has no url, so a malformed list fails the test instead of giving a
  // shorter result.
  for (const auto& e : list) urls.push_back(e.at("url").get<std::string>());
  return urls;
}

TEST_F(FeedsApiTest, FeedInfoSendsTheStoredFeedWithItsItemsCountedNow) {
  // The stored item_count of 9 differs on purpose from the two items added below, so the reply
  // shows which number is used. The fraction .75 is dropped from discoveredAt, and the newest item
  // date moves from 29 February 23:59:59 UTC to 1 March 05:29:59 in the local zone.
  exec("INSERT INTO feeds (url, type, category, title, description, language, site_url, discovered_at, "
       "last_crawled_at, next_crawl_at, last_build_date, etag, status, last_error, last_error_at, source_host, tld, "
       "item_count, oldest_item_date, newest_item_date, no_update, publish_status, publish_account) VALUES "
       "('news.test/feed', 'rss', 'podcast', 'News <&>', 'Daily', 'en', 'news.test', '2024-03-01 10:00:00.75+00', "
       "'2024-03-02 10:00:00+00', '2024-03-02 10:01:40+00', '2024-03-01 09:00:00+00', '\"e\"', 'hold', "
       "'404 Not Found', NOW(), 'news.test', 'test', 9, '2024-01-01 00:00:00+00', '2024-02-29 23:59:59+00', 2, "
       "'pass', 'news.test.sorvane.com')");
  // The third item repeats guid g1 under another feed and must not be counted, which leaves 2.
  exec("INSERT INTO items (feed_url, guid, discovered_at) VALUES ('news.test/feed', 'g1', NOW()), "
       "('news.test/feed', 'g2', NOW()), ('other.test/feed', 'g1', NOW())");

  ApiReply r = get("/api/feedInfo?url=news.test/feed");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body,
            R"({"url":"news.test/feed","type":"rss","category":"podcast","title":"News \u003c\u0026\u003e",)"
            R"("description":"Daily","language":"en","siteUrl":"news.test","discoveredAt":"2024-03-01T15:30:00+05:30",)"
            R"("lastCrawledAt":"2024-03-02T15:30:00+05:30","nextCrawlAt":"2024-03-02T15:31:40+05:30",)"
            R"("lastBuildDate":"2024-03-01T14:30:00+05:30","status":"hold","lastError":"404 Not Found","itemCount":2,)"
            R"("oldestItemDate":"2024-01-01T05:30:00+05:30","newestItemDate":"2024-03-01T05:29:59+05:30",)"
            R"("publishStatus":"pass","publishAccount":"news.test.sorvane.com","sourceHost":"news.test",)"
            R"("pushed":false,"hub":null,"leaseExpires":null})"
            "\n");
}

TEST_F(FeedsApiTest, FeedInfoAndItemsTellWherePublishingWentAndWhyItStopped) {
  exec("INSERT INTO feeds (url, type, discovered_at, status, publish_status, publish_account, publish_error, "
       "publish_error_at) VALUES ('posted.test/feed', 'rss', '2024-03-01 10:00:00+00', 'pass', 'pass', "
       "'posted.sorvane.com', 'failed item 2: create record failed: 500', '2024-03-05 10:00:00+00')");
  // Item p was published and has a URI; item w has neither a time nor a URI. The later pub_date
  // puts p first, so the indexes below are fixed.
  exec("INSERT INTO items (feed_url, guid, pub_date, discovered_at, published_at, published_uri) VALUES "
       "('posted.test/feed', 'p', '2024-03-02 10:00:00+00', NOW(), NOW(), "
       "'at://did:plc:abc/app.bsky.feed.post/3kxyz'), ('posted.test/feed', 'w', '2024-03-01 10:00:00+00', NOW(), "
       "NULL, NULL)");
  const nlohmann::json info = nlohmann::json::parse(get("/api/feedInfo?url=posted.test/feed").body);
  EXPECT_EQ(info["publishError"], "failed item 2: create record failed: 500");
  EXPECT_EQ(info["publishErrorAt"], "2024-03-05T15:30:00+05:30");

  const nlohmann::json items = nlohmann::json::parse(get("/api/feedItems?url=posted.test/feed").body);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["published_uri"], "at://did:plc:abc/app.bsky.feed.post/3kxyz");
  // The web address is built from two parts of the stored URI: the account did:plc:abc and the
  // last segment 3kxyz.
  EXPECT_EQ(items[0]["post_url"], "https://bsky.app/profile/did:plc:abc/post/3kxyz");
  // Without a published URI both keys are absent, not null or empty.
  EXPECT_FALSE(items[1].contains("post_url"));
  EXPECT_FALSE(items[1].contains("published_uri"));
}

// The stored item_count is 5, but the feed has no items, so the live count is 0 and itemCount is
// left out like the empty texts. The NULLs are written out in the INSERT because columns not named
// there would get their defaults.
TEST_F(FeedsApiTest, FeedInfoLeavesOutEveryEmptyKeyButTheURL) {
  // NULL and empty texts alike, a NULL category included (it does not read as "main" here).
  exec("INSERT INTO feeds (url, discovered_at, type, category, title, status, last_error, item_count, "
       "publish_status) VALUES ('bare.test/feed', '2024-03-01 10:00:00+00', NULL, NULL, '', NULL, '', 5, NULL)");
  ApiReply r = get("/api/feedInfo?url=bare.test/feed");
  EXPECT_EQ(r.status, 200);
  // Whether a hub pushes it is always said.
  EXPECT_EQ(r.body, R"({"url":"bare.test/feed","discoveredAt":"2024-03-01T15:30:00+05:30",)"
                    R"("pushed":false,"hub":null,"leaseExpires":null})" "\n");
}

// One feed's pushed_until lies a day ahead, the other's ended a second ago. The INSERT names no
// category, status or publish_status, so main, pass and hold in the replies are the table's
// defaults.
TEST_F(FeedsApiTest, FeedInfoSaysWhetherAHubPushesTheFeedAndWhyItIsCheckedWhen) {
  exec("INSERT INTO feeds (url, discovered_at, next_crawl_at, check_reason, pushed_until) VALUES "
       "('pushed.test/feed', '2024-03-01 10:00:00+00', '2024-03-01 16:00:00+00', 'pushed by hub: safety poll', "
       "now() + interval '1 day'), "
       "('lapsed.test/feed', '2024-03-01 10:00:00+00', NULL, NULL, now() - interval '1 second')");
  exec("INSERT INTO websub_subscriptions (id, feed_url, hub, topic, state, lease_expires, next_action_at) VALUES "
       "('0123456789abcdef0123456789abcdef', 'pushed.test/feed', 'https://hub.test/', 'https://pushed.test/feed', "
       "'active', '2030-01-02 03:04:05+00', now()), "
       "('0123456789abcdef0123456789abcdee', 'lapsed.test/feed', 'https://hub.test/', 'https://lapsed.test/feed', "
       "'failed', NULL, now())");
  ApiReply pushed = get("/api/feedInfo?url=pushed.test/feed");
  EXPECT_EQ(pushed.body, R"({"url":"pushed.test/feed","category":"main","discoveredAt":"2024-03-01T15:30:00+05:30",)"
                         R"("nextCrawlAt":"2024-03-01T21:30:00+05:30","status":"pass","publishStatus":"hold","pushed":true,"hub":"https://hub.test/",)"
                         R"("leaseExpires":"2030-01-02T08:34:05+05:30","nextCheckReason":"pushed by hub: safety poll"})" "\n");
  // A feed whose push has ended still names its hub, but pushed is false and the missing lease is
  // sent as null. With no next crawl and no reason stored, those two keys are left out.
  ApiReply lapsed = get("/api/feedInfo?url=lapsed.test/feed");
  EXPECT_EQ(lapsed.body, R"({"url":"lapsed.test/feed","category":"main","discoveredAt":"2024-03-01T15:30:00+05:30",)"
                         R"("status":"pass","publishStatus":"hold","pushed":false,"hub":"https://hub.test/","leaseExpires":null})" "\n");
}

TEST_F(FeedsApiTest, RefusalsArePlainText) {
  exec("INSERT INTO feeds (url, discovered_at) VALUES ('news.test/feed', NOW())");
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/feedInfo", 400, "url parameter required\n"},
      {"/api/feedInfo?url=", 400, "url parameter required\n"},
      {"/api/feedItems?limit=5", 400, "url parameter required\n"},
      {"/api/feedsByStatus?limit=5", 400, "status parameter required\n"},
      {"/api/feedsByStatus?status=", 400, "status parameter required\n"},
      {"/api/checkFeed", 400, "url parameter required\n"},
      // The URL is used as given: the stored form has no scheme.
      {"/api/feedInfo?url=https%3A%2F%2Fnews.test%2Ffeed", 404, "feed not found\n"},
      {"/api/feedInfo?url=www.news.test/feed", 404, "feed not found\n"},
      {"/api/checkFeed?url=https%3A%2F%2Fnowhere.test%2Ffeed", 404, "feed not found\n"},
  };
  for (const Case& c : cases) {
    ApiReply r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8") << c.path;
  }
}

TEST_F(FeedsApiTest, DatabaseFailuresAnswer500WithoutTheDatabaseText) {
  // With the tables renamed, the queries behind these paths fail in the database itself, and the
  // reply must not carry PostgreSQL's message about the missing table.
  exec("ALTER TABLE feeds RENAME TO feeds_away");
  exec("ALTER TABLE items RENAME TO items_away");
  exec("ALTER TABLE row_counts RENAME TO row_counts_away");  // the kept counts behind /api/languages
  for (std::string path : {"/api/feedInfo?url=a.test/feed", "/api/feedItems?url=a.test/feed",
                           "/api/feedsByStatus?status=pass", "/api/feeds", "/api/languages",
                           "/api/checkFeed?url=a.test/feed"}) {
    ApiReply r = get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "database error\n") << path;
  }
  // The loop uses EXPECT and not ASSERT, so a failed check does not leave the test before the
  // tables have their names back.
  exec("ALTER TABLE feeds_away RENAME TO feeds");
  exec("ALTER TABLE items_away RENAME TO items");
  exec("ALTER TABLE row_counts_away RENAME TO row_counts");
}

TEST_F(FeedsApiTest, FeedItemsNewestFirstWithUndatedOnesBeforeThemAndPaged) {
  exec("INSERT INTO feeds (url, discovered_at) VALUES ('news.test/feed', NOW()), ('empty.test/feed', NOW())");
  // 120 items: g1..g5 undated, g6..g120 an hour apart, the highest number the newest.
  exec("INSERT INTO items (feed_url, guid, title, pub_date, discovered_at) SELECT 'news.test/feed', 'g' || i, "
       "'Item ' || i, CASE WHEN i <= 5 THEN NULL ELSE TIMESTAMPTZ '2024-01-01 00:00+00' + i * INTERVAL '1 hour' END, "
       "NOW() FROM generate_series(1, 120) AS i");
  struct Case {
    std::string query;
    size_t count;
  };
  // The default is 50 and the cap 100. A limit that is not a number counts as not given, while one
  // above the cap is lowered to it.
  const Case cases[] = {{"", 50}, {"&limit=3", 3}, {"&limit=abc", 50}, {"&limit=1000", 100}, {"&limit=100", 100}};
  for (const Case& c : cases) {
    ApiReply r = get("/api/feedItems?url=news.test/feed" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    auto items = nlohmann::json::parse(r.body);
    ASSERT_EQ(items.size(), c.count) << c.query;
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& item = items[i];
      EXPECT_EQ(item.at("feed_url"), "news.test/feed");
      // PostgreSQL puts NULLs first in descending order, so the five undated items lead and are
      // sent with the zero time of year 1. Their order among themselves is not fixed, so only the
      // date is checked. After them index 5 is g120 and index 49 is g76. With limit=3 only undated
      // items come back.
      if (i < 5) {
        EXPECT_EQ(item.at("pub_date"), "0001-01-01T00:00:00Z") << c.query << " #" << i;
      } else {
        EXPECT_EQ(item.at("guid"), "g" + std::to_string(120 - (i - 5))) << c.query << " #" << i;
      }
    }
  }
  // A negative limit is not replaced by the default as abc is; it reaches the database, which
  // refuses it.
  EXPECT_EQ(get("/api/feedItems?url=news.test/feed&limit=-1").status, 500);

  ApiReply none = get("/api/feedItems?url=empty.test/feed");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");  // an item list is never null
}

// The rows go in as c, a, b, so a list in URL order cannot be mere insertion order. Feed c has
// empty texts and a zero count, feed b has NULLs in the same places, and both must lead to
// left-out keys. Type is filled in throughout, because a list ends at a row without one.
class FeedListsTest : public FeedsApiTest {
 protected:
  void SetUp() override {
    FeedsApiTest::SetUp();
    exec("INSERT INTO feeds (url, discovered_at, title, type, source_host, tld, status, last_error, item_count, "
         "publish_status, language) VALUES "
         "('c.test/feed', NOW(), '', 'json', 'c.test', 'test', 'pass', '', 0, 'pass', ''), "
         "('a.test/feed', NOW(), 'A <1>', 'rss', 'a.test', 'test', 'hold', '404 Not Found', 3, 'hold', 'en'), "
         "('b.test/feed', NOW(), NULL, 'atom', NULL, NULL, 'hold', NULL, NULL, 'skip', NULL)");
  }
};

// The keys source_host and tld are kept even when empty, as feed b shows; its title, last_error
// and item_count disappear. The count of 3 is the stored one, since no items are inserted, unlike
// in feedInfo, which counts them. A status without feeds gives null, not an empty array.
TEST_F(FeedListsTest, FeedsByStatusInURLOrderWithEmptyKeysLeftOut) {
  ApiReply r = get("/api/feedsByStatus?status=hold");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body,
            R"([{"url":"a.test/feed","title":"A \u003c1\u003e","type":"rss","source_host":"a.test","tld":"test",)"
            R"("status":"hold","last_error":"404 Not Found","item_count":3},)"
            R"({"url":"b.test/feed","type":"atom","source_host":"","tld":"","status":"hold"}])"
            "\n");
  EXPECT_EQ(get("/api/feedsByStatus?status=dead").body, "null\n");
}

TEST_F(FeedListsTest, FeedsCarryPublishStatusAndLanguageAndFilterByPublishStatus) {
  ApiReply all = get("/api/feeds");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body,
            R"([{"url":"a.test/feed","title":"A \u003c1\u003e","type":"rss","source_host":"a.test","tld":"test",)"
            R"("status":"hold","last_error":"404 Not Found","item_count":3,"publish_status":"hold","language":"en"},)"
            R"({"url":"b.test/feed","type":"atom","source_host":"","tld":"","status":"hold","publish_status":"skip"},)"
            R"({"url":"c.test/feed","type":"json","source_host":"c.test","tld":"test","status":"pass","publish_status":"pass"}])"
            "\n");
  EXPECT_EQ(urlsOf(get("/api/feeds?publish_status=skip").body), std::vector<std::string>{"b.test/feed"});
  EXPECT_EQ(urlsOf(get("/api/feeds?publish_status=pass&limit=5&offset=0").body), std::vector<std::string>{"c.test/feed"});
  // Only a.test/feed is held for publishing, so an offset of 1 passes the end, and that gives null
  // as well.
  EXPECT_EQ(get("/api/feeds?publish_status=hold&offset=1").body, "null\n");
}

// Feed b has a NULL type, which these lists cannot read. They stop there without an error: the
// reply keeps what came before, and c is lost although its own row is complete. Rows for list
// tests therefore need a type.
TEST_F(FeedsApiTest, ListsEndAtARowThatCannotBeRead) {
  exec("INSERT INTO feeds (url, discovered_at, type, status, tld) VALUES ('a.test/feed', NOW(), 'rss', 'pass', 'test'), "
       "('b.test/feed', NOW(), NULL, 'pass', 'test'), ('c.test/feed', NOW(), 'rss', 'pass', 'test')");
  const std::vector<std::string> onlyFirst{"a.test/feed"};
  EXPECT_EQ(urlsOf(get("/api/feedsByStatus?status=pass").body), onlyFirst);
  EXPECT_EQ(urlsOf(get("/api/feeds").body), onlyFirst);
  common::Response res;
  web::filterFeeds(*crawler, res, "test", "", "", {}, 100, 0);
  // The list sits under data in this reply, so it is turned back into text for urlsOf.
  EXPECT_EQ(urlsOf(nlohmann::json::parse(res.body).at("data").dump()), onlyFirst);
}

// Padding the numbers to three digits makes text order equal number order; unpadded, p10 would
// come before p2.
TEST_F(FeedsApiTest, ListPagingDefaultsCapsAndRefusals) {
  // 505 held feeds p001.test/feed … p505.test/feed.
  exec("INSERT INTO feeds (url, discovered_at, type, status) SELECT 'p' || lpad(i::text, 3, '0') || '.test/feed', "
       "NOW(), 'rss', 'hold' FROM generate_series(1, 505) AS i");
  struct Case {
    std::string path;
    size_t count;
    std::string first;
  };
  // Both lists start at 100 rows or fewer by request, and /api/feeds stops at 500 of the 505. An
  // offset counts rows passed over, so offset=9 begins at p010. With offset=5 exactly 500 rows are
  // left, p006 to p505.
  const Case cases[] = {
      {"/api/feedsByStatus?status=hold", 100, "p001.test/feed"},
      {"/api/feedsByStatus?status=hold&offset=100", 100, "p101.test/feed"},
      {"/api/feedsByStatus?status=hold&limit=20abc&offset=500", 5, "p501.test/feed"},
      {"/api/feedsByStatus?status=hold&limit=abc", 100, "p001.test/feed"},
      {"/api/feeds?limit=1000", 500, "p001.test/feed"},
      {"/api/feeds?limit=2&offset=9", 2, "p010.test/feed"},
      {"/api/feeds?publish_status=hold&limit=1000&offset=5", 500, "p006.test/feed"},
  };
  for (const Case& c : cases) {
    ApiReply r = get(c.path);
    ASSERT_EQ(r.status, 200) << c.path << ": " << r.body;
    auto urls = urlsOf(r.body);
    // This has to be an ASSERT: front() on an empty vector is undefined, and the expected counts
    // are above zero.
    ASSERT_EQ(urls.size(), c.count) << c.path;
    EXPECT_EQ(urls.front(), c.first) << c.path;
    EXPECT_TRUE(std::is_sorted(urls.begin(), urls.end())) << c.path;
  }
  for (std::string path : {"/api/feedsByStatus?status=hold&limit=-1", "/api/feedsByStatus?status=hold&offset=-1",
                           "/api/feeds?limit=-1", "/api/feeds?publish_status=hold&offset=-3"}) {
    ApiReply r = get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "database error\n") << path;
  }
}

// Feed d.test/feed has source_host a.test, so a domain filter that read the URL instead would miss
// it. NULL and empty text both occur in category and in language, the two columns where they are
// given a name in the results.
class FilterFeedsTest : public FeedsApiTest {
 protected:
  void SetUp() override {
    FeedsApiTest::SetUp();
    exec("INSERT INTO feeds (url, discovered_at, type, category, source_host, tld, status, language) VALUES "
         "('a.test/feed', NOW(), 'rss', NULL, 'a.test', 'test', 'pass', 'en'), "
         "('b.test/feed', NOW(), 'atom', '', 'b.test', 'test', 'hold', NULL), "
         "('c.org/feed', NOW(), 'rss', 'podcast', 'c.org', 'org', 'pass', 'de'), "
         "('d.test/feed', NOW(), 'json', 'main', 'a.test', 'test', 'pass', ''), "
         "('e.org/feed', NOW(), 'rss', 'article', 'e.org', 'org', 'pass', 'en-GB')");
  }

  common::Response filter(const std::string& tld, const std::string& domain, const std::string& status,
                           const std::vector<std::string>& languages, int64_t limit = 100, int64_t offset = 0) {
    common::Response res;
    web::filterFeeds(*crawler, res, tld, domain, status, languages, limit, offset);
    return res;
  }
};

// Empty arguments set no condition, and the given ones must hold together: org with a.test finds
// nothing. Within the language list one match is enough. Languages are compared whole, so en does
// not find the feed with en-GB.
TEST_F(FilterFeedsTest, EachGivenArgumentIsACondition) {
  using Urls = std::vector<std::string>;
  struct Case {
    std::string tld, domain, status;
    std::vector<std::string> languages;
    Urls urls;
  };
  const Case cases[] = {
      {"", "", "", {}, {"a.test/feed", "b.test/feed", "c.org/feed", "d.test/feed", "e.org/feed"}},
      {"test", "", "", {}, {"a.test/feed", "b.test/feed", "d.test/feed"}},
      {"", "a.test", "", {}, {"a.test/feed", "d.test/feed"}},
      {"", "", "hold", {}, {"b.test/feed"}},
      {"", "", "", {"en"}, {"a.test/feed"}},
      // "unknown" is a feed without a language, NULL or empty.
      {"", "", "", {"en", "unknown"}, {"a.test/feed", "b.test/feed", "d.test/feed"}},
      {"", "", "", {"unknown"}, {"b.test/feed", "d.test/feed"}},
      {"org", "", "pass", {"de", "en-GB"}, {"c.org/feed", "e.org/feed"}},
      {"test", "a.test", "pass", {"unknown"}, {"d.test/feed"}},
      {"test", "a.test", "pass", {"en", "fr"}, {"a.test/feed"}},
      {"org", "a.test", "", {}, {}},
      {"", "", "", {"fr"}, {}},
  };
  for (const Case& c : cases) {
    std::string what = c.tld + "|" + c.domain + "|" + c.status + "|" + std::to_string(c.languages.size());
    common::Response res = filter(c.tld, c.domain, c.status, c.languages);
    ASSERT_EQ(res.status, 200) << what << ": " << res.body;
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json") << what;
    auto reply = nlohmann::json::parse(res.body);
    EXPECT_EQ(reply.at("type"), "feeds") << what;
    // urlsOf gives an empty vector for null and for an empty array alike, so the exact body is
    // compared here to insist on null.
    if (c.urls.empty()) {
      EXPECT_EQ(res.body, R"({"data":null,"type":"feeds"})" "\n") << what;
    } else {
      EXPECT_EQ(urlsOf(reply.at("data").dump()), c.urls) << what;
    }
  }
}

// Feed a has a NULL category and feed b an empty one, and both are sent as main, whereas b's
// missing language is left out. A stored category such as podcast is sent as it is.
TEST_F(FilterFeedsTest, RecordsReadAnEmptyCategoryAsMainAndArePaged) {
  common::Response res = filter("test", "", "", {}, 2, 0);
  EXPECT_EQ(res.body,
            R"({"data":[{"url":"a.test/feed","type":"rss","category":"main","source_host":"a.test","tld":"test",)"
            R"("status":"pass","language":"en"},)"
            R"({"url":"b.test/feed","type":"atom","category":"main","source_host":"b.test","tld":"test","status":"hold"}],)"
            R"("type":"feeds"})"
            "\n");
  // Of the five feeds in URL order, offset 2 passes over a and b, and limit 2 takes c and d.
  EXPECT_EQ(urlsOf(nlohmann::json::parse(filter("", "", "", {}, 2, 2).body).at("data").dump()),
            (std::vector<std::string>{"c.org/feed", "d.test/feed"}));
  EXPECT_EQ(nlohmann::json::parse(filter("", "", "", {}, 100, 0).body).at("data")[2].at("category"), "podcast");

  // The negative limit is handed straight to filterFeeds, which answers through the response
  // object with the same text as the paths do.
  common::Response refused = filter("test", "", "", {"en"}, -1, 0);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "database error\n");
}

// An empty table gives null. NULL and empty text fall into one group: d and e make unknown 2,
// which places it between en with 3 and de with 1. The three counts differ, so the expected order
// does not depend on how ties are sorted.
TEST_F(FeedsApiTest, LanguagesCountedMostFirstWithoutALanguageAsUnknown) {
  EXPECT_EQ(get("/api/languages").body, "null\n");
  exec("INSERT INTO feeds (url, discovered_at, language) VALUES ('a.test/f', NOW(), 'en'), ('b.test/f', NOW(), 'en'), "
       "('c.test/f', NOW(), 'en'), ('d.test/f', NOW(), NULL), ('e.test/f', NOW(), ''), ('f.test/f', NOW(), 'de')");
  ApiReply r = get("/api/languages");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body,
            R"([{"language":"en","count":3},{"language":"unknown","count":2},{"language":"de","count":1}])"
            "\n");
}

}  // namespace
