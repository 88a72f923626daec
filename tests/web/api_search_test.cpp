#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "node/crawler.h"
#include "support/database.h"
#include "web/api_search.h"
#include "http/router.h"
#include "http/running_server.h"
#include "search/search_store.h"
#include "search/search_syntax.h"

namespace {

// A zone far from UTC, so times shown in UTC instead of the local zone show.
const bool kLocalZone = [] {
  setenv("TZ", "IST-5:30", 1);
  tzset();
  return true;
}();

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

std::string encode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// A few domains and feeds with items, chosen so each kind of search finds a different set:
//   domains example.com (pass), example.org (skip), example.net (drop), other.com (hold),
//           quiet.com (dead), solarnews.net (pass)
//   feeds   example.com/feed       rss  pass  "Example Daily", "Solar power news"  2 items
//           example.org/atom.xml   atom NULL  "Org Updates"                        0 items
//           news.other.com/rss     NULL skip  "Other 50% Off"                      NULL items
//           other.com/comments     unknown hold                                    1 item
//           solarnews.net/feed.json json dead                                      5 items
//   items   two of example.com/feed about solar power, one of a feed that has no row, a
//           launch on solarnews.net
class SearchApiTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    exec("INSERT INTO domains (host, tld, status) VALUES ('example', 'com', 'pass'), ('example', 'org', 'skip'), "
         "('example', 'net', 'drop'), ('other', 'com', 'hold'), ('quiet', 'com', 'dead'), "
         "('solarnews', 'net', 'pass')");
    exec("INSERT INTO feeds (url, type, category, title, description, language, site_url, discovered_at, "
         "last_crawled_at, next_crawl_at, last_build_date, status, last_error, last_error_at, source_url, "
         "source_host, tld, item_count, oldest_item_date, newest_item_date, no_update) VALUES "
         "('example.com/feed', 'rss', NULL, 'Example Daily', 'Solar power news', 'en', 'example.com', "
         " '2024-01-01 00:00:00.5+00', '2024-01-02 00:00+00', '2024-01-03 00:00+00', '2024-01-01 12:00+00', 'pass', "
         " 'timeout', '2024-01-02 01:00+00', 'example.com/', 'example.com', 'com', 2, '2024-02-01 00:00+00', "
         " '2024-03-01 00:00+00', 3), "
         "('example.org/atom.xml', 'atom', '', 'Org Updates', NULL, NULL, NULL, '2024-01-01 00:00+00', NULL, NULL, "
         " NULL, NULL, NULL, NULL, NULL, 'example.org', 'org', 0, NULL, NULL, 0), "
         "('news.other.com/rss', NULL, 'podcast', 'Other 50% Off', NULL, NULL, NULL, '2024-01-01 00:00+00', NULL, "
         " NULL, NULL, 'skip', NULL, NULL, NULL, 'other.com', 'com', NULL, NULL, NULL, 0), "
         "('other.com/comments', 'unknown', 'comments', NULL, NULL, NULL, NULL, '2024-01-01 00:00+00', NULL, NULL, "
         " NULL, 'hold', NULL, NULL, NULL, 'other.com', 'com', 1, NULL, NULL, 0), "
         "('solarnews.net/feed.json', 'json', 'main', NULL, NULL, NULL, NULL, '2024-01-01 00:00+00', NULL, NULL, "
         " NULL, 'dead', NULL, NULL, NULL, 'solarnews.net', 'net', 5, NULL, NULL, 0)");
    exec("INSERT INTO items (feed_url, guid, title, link, description, content, author, pub_date, discovered_at, "
         "updated_at) VALUES "
         "('example.com/feed', 'g1', 'Solar power plant opens', 'https://example.com/1', 'An example of <b>it</b>', "
         " NULL, 'Ann', '2024-03-01 00:00+00', '2024-03-01 00:00:00.25+00', NULL), "
         "('example.com/feed', 'g2', 'Wind farm', NULL, 'solar and power', NULL, NULL, '2024-02-01 00:00+00', "
         " '2024-02-01 00:00+00', '2024-02-02 00:00+00'), "
         "('gone.example/feed', 'g3', 'Solar power in orbit', NULL, NULL, NULL, NULL, '2024-01-15 00:00+00', "
         " '2024-01-15 00:00+00', NULL), "
         "('solarnews.net/feed.json', 'g4', 'Launch day', NULL, NULL, NULL, NULL, '2024-04-01 00:00+00', "
         " '2024-04-01 00:00+00', NULL)");
  }

  SearchApiTest() {
    router.handle("/api/search", [this](const common::Request& req, common::Response& res) {
      web::handleAPISearch(*crawler.db, req, res);
    });
    router.handle("/api/searchDomains", [this](const common::Request& req, common::Response& res) {
      web::handleAPISearchDomains(*crawler.db, req, res);
    });
    router.handle("/api/searchStats", [this](const common::Request& req, common::Response& res) {
      web::handleAPISearchStats(*crawler.db, req, res);
    });
    router.handle("/api/tldStats", [this](const common::Request& req, common::Response& res) {
      web::handleAPITLDStats(*crawler.db, req, res);
    });
    server = std::make_unique<webtest::RunningServer>(router);
  }

  Reply get(const std::string& path, const Params& params) {
    std::string target = path;
    char sep = '?';
    for (const auto& [k, v] : params) {
      target += sep + encode(k) + "=" + encode(v);
      sep = '&';
    }
    auto res = server->client().Get(target);
    if (!res) {
      ADD_FAILURE() << "no reply to " << target;
      return {};
    }
    return {res->status, res->get_header_value("Content-Type"), res->body};
  }

  // The search reply as feed URL → item titles; fails the test unless it is 200 JSON.
  std::map<std::string, std::vector<std::string>> search(const Params& params) {
    Reply r = get("/api/search", params);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    std::map<std::string, std::vector<std::string>> out;
    auto list = nlohmann::json::parse(r.body);
    if (list.is_null()) return out;
    for (const auto& result : list) {
      std::string url = result.at("feed").at("url");
      EXPECT_FALSE(out.contains(url)) << "two results for " << url;
      auto& titles = out[url];
      for (const auto& item : result.at("items")) titles.push_back(item.at("title"));
    }
    return out;
  }

  core::Crawler crawler{db};
  web::Router router;
  std::unique_ptr<webtest::RunningServer> server;
};

using Found = std::map<std::string, std::vector<std::string>>;

using Counts = std::map<std::string, int64_t>;

// The fifteen counts, zero except for the given ones.
Counts counts(const Counts& nonZero) {
  Counts all;
  for (const char* key : {"atom_feeds", "dead_domains", "dead_feeds", "empty_feeds", "hold_domains", "hold_feeds",
                          "json_feeds", "pass_domains", "pass_feeds", "rss_feeds", "skip_domains", "skip_feeds",
                          "total_domains", "total_feeds", "unknown_feeds"})
    all[key] = 0;
  for (const auto& [k, v] : nonZero) all[k] = v;
  return all;
}

Counts countsOf(const std::string& body) {
  Counts out;
  auto object = nlohmann::json::parse(body);
  for (const auto& [k, v] : object.items())
    if (v.is_number_integer()) out[k] = v.get<int64_t>();
  return out;
}

TEST_F(SearchApiTest, SearchListsTheFeedsItsKindMatchesWithTheirMatchingItems) {
  struct Case {
    Params params;
    Found found;
  };
  const Case cases[] = {
      // No prefix: source host, URL, title, description or an item title; items are listed
      // only when their titles match.
      {{{"q", "EXAMPLE"}}, {{"example.com/feed", {}}, {"example.org/atom.xml", {}}}},
      {{{"q", "solar power"}}, {{"example.com/feed", {"Solar power plant opens"}}}},
      {{{"q", "launch"}}, {{"solarnews.net/feed.json", {"Launch day"}}}},
      // The prefixes choose what is matched, as the counts do.
      {{{"q", "f:example"}}, {{"example.com/feed", {}}, {"example.org/atom.xml", {}}}},
      {{{"q", "t:org"}}, {{"example.org/atom.xml", {}}}},
      {{{"q", "s:power"}}, {{"example.com/feed", {}}}},
      {{{"q", "i:solar"}}, {{"example.com/feed", {"Solar power plant opens"}}}},
      // A name with a TLD: the host part under that TLD.
      {{{"q", "d:Example.COM"}}, {{"example.com/feed", {}}}},
      {{{"q", "a:example.com"}}, {{"example.com/feed", {}}}},
      // A TLD-like ending that is no TLD finds nothing, without an error.
      {{{"q", "john.smith"}}, {}},
      // The term's "%" is a wildcard; items newest first.
      {{{"q", "%"}},
       {{"example.com/feed", {"Solar power plant opens", "Wind farm"}},
        {"example.org/atom.xml", {}},
        {"news.other.com/rss", {}},
        {"other.com/comments", {}},
        {"solarnews.net/feed.json", {"Launch day"}}}},
      // The limit bounds the feeds and the items alike; the newest feed comes first.
      {{{"q", "%"}, {"limit", "1"}}, {{"example.com/feed", {"Solar power plant opens"}}}},
      // Text-search operators, quotes and SQL text are search text, nothing else.
      {{{"q", "solar &"}}, {}},
      {{{"q", "x' OR '1'='1"}}, {}},
      {{{"q", "'; DROP TABLE feeds; --"}}, {}},
      // A negative limit fails the query.
      {{{"q", "example"}, {"limit", "-1"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search(c.params), c.found) << c.params.front().second;
  }
  EXPECT_EQ(search({{"q", "example"}}).size(), 2u);  // the tables are still there
}

TEST_F(SearchApiTest, ResultPagesListExactlyTheFeedsAndDomainsTheCountsCountMostRelevantFirst) {
  exec("INSERT INTO feeds (url, title, discovered_at, newest_item_date, source_host, tld) VALUES "
       "('weekly.com/solar', 'Solar weekly', NOW(), NULL, 'weekly.com', 'com'), "
       "('fresh.com/feed', 'Fresh', NOW(), '2025-01-01 00:00+00', 'fresh.com', 'com')");
  for (const std::string q : {"%", "d:", "example", "solar", "i:o", "t:e", "f:.", "d:example.com", "s:news"}) {
    Reply stats = get("/api/searchStats", {{"search", q}});
    ASSERT_EQ(stats.status, 200) << q << stats.body;
    const Counts counted = countsOf(stats.body);
    // Every page of a listing, two rows a page, each row named by `name`; the pages must not overlap.
    auto pages = [&](const std::string& path, auto name) {
      std::vector<std::string> listed;
      for (int offset = 0; offset < 20; offset += 2) {
        auto page =
            nlohmann::json::parse(get(path, {{"q", q}, {"limit", "2"}, {"offset", std::to_string(offset)}}).body);
        if (page.is_null()) break;
        EXPECT_LE(page.size(), 2u);
        for (const auto& row : page) listed.push_back(name(row));
      }
      EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size()) << q << ": pages overlap";
      return int64_t(listed.size());
    };
    EXPECT_EQ(pages("/api/search", [](const nlohmann::json& r) { return r["feed"]["url"].get<std::string>(); }),
              counted.at("total_feeds"))
        << q;
    EXPECT_EQ(pages("/api/searchDomains",
                    [](const nlohmann::json& d) {
                      return d["host"].get<std::string>() + "." + d["tld"].get<std::string>();
                    }),
              counted.at("total_domains"))
        << q;
  }
  // Domains: most feeds first, then by name; the listing's record.
  exec("UPDATE domains SET feeds_found = 2 WHERE host = 'other'");
  EXPECT_EQ(get("/api/searchDomains", {{"q", "d:"}, {"limit", "2"}}).body,
            R"([{"host":"other","tld":"com","status":"hold","feed_count":2},)"
            R"({"host":"example","tld":"com","status":"pass","feed_count":0}])" "\n");
  EXPECT_EQ(get("/api/searchDomains", {{"q", "zzz"}}).body, "null\n");
  EXPECT_EQ(get("/api/searchDomains", {}).status, 400);
  // Relevance to the words (a title outweighs a description), then the newest items, then URL.
  auto order = [&](const std::string& q) {
    std::vector<std::string> urls;
    for (const auto& r : nlohmann::json::parse(get("/api/search", {{"q", q}}).body)) urls.push_back(r["feed"]["url"]);
    return urls;
  };
  EXPECT_EQ(order("solar"),
            (std::vector<std::string>{"weekly.com/solar", "example.com/feed", "solarnews.net/feed.json"}));
  EXPECT_EQ(order("d:"), (std::vector<std::string>{"fresh.com/feed", "example.com/feed", "example.org/atom.xml",
                                                    "news.other.com/rss", "other.com/comments",
                                                    "solarnews.net/feed.json", "weekly.com/solar"}));
}

TEST_F(SearchApiTest, NothingFoundIsNullAndQIsRequired) {
  Reply none = get("/api/search", {{"q", "nothing-like-this"}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");

  for (const Params& params : {Params{}, Params{{"q", ""}}}) {
    Reply r = get("/api/search", params);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "q parameter required\n");
  }
}

TEST_F(SearchApiTest, SearchRecordsCarryEveryKeyInOrderWithNullsAsEmpty) {
  Reply r = get("/api/search", {{"q", "i:n"}});
  ASSERT_EQ(r.status, 200);
  auto list = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  auto& full = list[0];
  ASSERT_EQ(full["feed"]["url"], "example.com/feed");

  std::vector<std::string> keys;
  for (const auto& [k, v] : full["feed"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "url", "type", "category", "title", "description", "language", "site_url", "discovered_at",
                      "last_crawled_at", "next_crawl_at", "last_build_date", "status", "last_error", "last_error_at",
                      "source_url", "source_host", "tld", "item_count", "oldest_item_date", "newest_item_date",
                      "no_update"}));
  EXPECT_EQ(full["feed"]["category"], "main");                           // NULL
  EXPECT_EQ(full["feed"]["discovered_at"], "2024-01-01T05:30:00+05:30");  // whole seconds, local zone
  EXPECT_EQ(full["feed"]["last_error_at"], "2024-01-02T06:30:00+05:30");
  EXPECT_EQ(full["feed"]["item_count"], 2);
  EXPECT_EQ(full["feed"]["no_update"], true);

  keys.clear();
  for (const auto& [k, v] : full["items"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "feed_url", "guid", "title", "link", "description", "content",
                                            "author", "pub_date", "discovered_at", "updated_at"}));
  EXPECT_EQ(full["items"][0]["id"], 1);
  EXPECT_EQ(full["items"][0]["content"], "");  // NULL
  EXPECT_EQ(full["items"][0]["discovered_at"], "2024-03-01T05:30:00+05:30");
  EXPECT_EQ(full["items"][0]["updated_at"], "");
  EXPECT_EQ(full["items"][1]["updated_at"], "2024-02-02T05:30:00+05:30");
  EXPECT_NE(r.body.find("An example of \\u003cb\\u003eit\\u003c/b\\u003e"), std::string::npos);

  // NULL type, category and item count; an empty category is "main" too.
  auto nulls = nlohmann::json::parse(get("/api/search", {{"q", "other.com/rss"}}).body);
  ASSERT_EQ(nulls.size(), 1u);
  EXPECT_EQ(nulls[0]["feed"]["type"], "");
  EXPECT_EQ(nulls[0]["feed"]["category"], "podcast");
  EXPECT_EQ(nulls[0]["feed"]["item_count"], 0);
  EXPECT_EQ(nulls[0]["feed"]["last_crawled_at"], "");
  EXPECT_EQ(nulls[0]["items"], nlohmann::json::array());
  auto emptyCategory = nlohmann::json::parse(get("/api/search", {{"q", "a:atom.xml"}}).body);
  ASSERT_EQ(emptyCategory.size(), 1u);
  EXPECT_EQ(emptyCategory[0]["feed"]["category"], "main");
  EXPECT_EQ(emptyCategory[0]["feed"]["status"], "");
}

TEST_F(SearchApiTest, SearchLimitDefaultsAndCaps) {
  exec("INSERT INTO feeds (url, discovered_at, source_host, tld) VALUES ('bulk.test/feed', NOW(), 'bulk.test', 'test')");
  exec("INSERT INTO items (feed_url, guid, title, pub_date, discovered_at) SELECT 'bulk.test/feed', 'b' || n, "
       "'Zeppelin ' || n, TIMESTAMPTZ '2024-01-01 00:00+00' + n * INTERVAL '1 minute', NOW() "
       "FROM generate_series(1, 600) n");
  struct Case {
    std::string limit;
    size_t items;
  };
  const Case cases[] = {{"", 100}, {"abc", 100}, {"20abc", 20}, {"500", 500}, {"1000", 500}};
  for (const auto& c : cases) {
    Params params{{"q", "zeppelin"}};
    if (!c.limit.empty()) params.emplace_back("limit", c.limit);
    Found found = search(params);
    ASSERT_EQ(found.size(), 1u) << c.limit;
    const auto& titles = found["bulk.test/feed"];
    EXPECT_EQ(titles.size(), c.items) << c.limit;
    EXPECT_EQ(titles.front(), "Zeppelin 600") << c.limit;  // newest first
  }
}

TEST_F(SearchApiTest, AnUnreadableItemEndsTheItemsBeforeIt) {
  // -infinity sorts last under pub_date DESC and is no time the service can read.
  exec("INSERT INTO items (feed_url, guid, title, pub_date, discovered_at) VALUES "
       "('example.com/feed', 'bad', 'Solar power forever', '-infinity', NOW())");
  EXPECT_EQ(search({{"q", "solar power"}}), (Found{{"example.com/feed", {"Solar power plant opens"}}}));
}

TEST_F(SearchApiTest, AnUnreadableFeedEndsTheFeedsBeforeIt) {
  // Without items it sorts after the feed with the newest items and before example.org by its
  // URL; its -infinity is no time the service can read.
  exec("INSERT INTO feeds (url, discovered_at, last_crawled_at, source_host, tld) VALUES "
       "('example.bad/feed', '2024-01-01 00:00+00', '-infinity', 'example.bad', 'bad')");
  EXPECT_EQ(search({{"q", "example"}}),
            (Found{{"example.com/feed", {}}}));
}

TEST_F(SearchApiTest, SearchStatsCountWhatEachSearchKindMatches) {
  struct Case {
    std::string search;
    Counts expected;
  };
  const Case cases[] = {
      // Domain search with a detected TLD: host contains "example" under com only.
      {"D:Example.COM",
       counts({{"total_domains", 1}, {"pass_domains", 1}, {"total_feeds", 1}, {"pass_feeds", 1}, {"rss_feeds", 1}})},
      // A NULL feed status counts as hold, an item count of 0 as empty.
      {"d:example.org",
       counts({{"total_domains", 1}, {"skip_domains", 1}, {"total_feeds", 1}, {"hold_feeds", 1}, {"atom_feeds", 1},
               {"empty_feeds", 1}})},
      // Every domain, and every feed with a source host; drop only in the total.
      {"d:",
       counts({{"total_domains", 6}, {"pass_domains", 2}, {"skip_domains", 1}, {"hold_domains", 1},
               {"dead_domains", 1}, {"total_feeds", 5}, {"pass_feeds", 1}, {"hold_feeds", 2}, {"skip_feeds", 1},
               {"dead_feeds", 1}, {"rss_feeds", 1}, {"atom_feeds", 1}, {"json_feeds", 1}, {"unknown_feeds", 2},
               {"empty_feeds", 2}})},
      // NULL and "unknown" types are both unknown.
      {"d:other",
       counts({{"total_domains", 1}, {"hold_domains", 1}, {"total_feeds", 2}, {"skip_feeds", 1}, {"hold_feeds", 1},
               {"unknown_feeds", 2}, {"empty_feeds", 1}})},
      // URL search: the domains are those whose full host has a matching feed.
      {"f:/feed",
       counts({{"total_domains", 2}, {"pass_domains", 2}, {"total_feeds", 2}, {"pass_feeds", 1}, {"dead_feeds", 1},
               {"rss_feeds", 1}, {"json_feeds", 1}})},
      {"t:50%", counts({{"total_domains", 1}, {"hold_domains", 1}, {"total_feeds", 1}, {"skip_feeds", 1},
                        {"unknown_feeds", 1}, {"empty_feeds", 1}})},
      {"s:SOLAR",
       counts({{"total_domains", 1}, {"pass_domains", 1}, {"total_feeds", 1}, {"pass_feeds", 1}, {"rss_feeds", 1}})},
      {"i:launch",
       counts({{"total_domains", 1}, {"pass_domains", 1}, {"total_feeds", 1}, {"dead_feeds", 1}, {"json_feeds", 1}})},
      // "all" with a detected TLD: only under com, host or any feed text.
      {"example.com",
       counts({{"total_domains", 1}, {"pass_domains", 1}, {"total_feeds", 1}, {"pass_feeds", 1}, {"rss_feeds", 1}})},
      // "a:" keeps the dot: no host contains example.com, but a feed URL does.
      {"a:example.com",
       counts({{"total_domains", 1}, {"pass_domains", 1}, {"total_feeds", 1}, {"pass_feeds", 1}, {"rss_feeds", 1}})},
      // "all" without a TLD: hosts, and a domain whose feed has a matching item title.
      {"launch",
       counts({{"total_domains", 1}, {"pass_domains", 1}, {"total_feeds", 1}, {"dead_feeds", 1}, {"json_feeds", 1}})},
      {"example",
       counts({{"total_domains", 3}, {"pass_domains", 1}, {"skip_domains", 1}, {"total_feeds", 2}, {"pass_feeds", 1},
               {"hold_feeds", 1}, {"rss_feeds", 1}, {"atom_feeds", 1}, {"empty_feeds", 1}})},
      {"example.c0m", counts({})},
      {"x' OR '1'='1", counts({})},
      {"d:'; DROP TABLE domains; --", counts({})},
  };
  for (const auto& c : cases) {
    Reply r = get("/api/searchStats", {{"search", c.search}});
    ASSERT_EQ(r.status, 200) << c.search << ": " << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(countsOf(r.body), c.expected) << c.search;
  }
  // Keys in alphabetical order.
  Reply r = get("/api/searchStats", {{"search", "d:"}});
  EXPECT_TRUE(r.body.starts_with("{\"atom_feeds\":1,\"dead_domains\":1,")) << r.body;
  EXPECT_TRUE(r.body.ends_with(",\"unknown_feeds\":2}\n")) << r.body;
}

// A pattern matching more rows than the cap counts and lists only the first of them, and the
// counts say so; below the cap they are exact and say nothing.
TEST_F(SearchApiTest, CountsOfACommonWordStopAtTheCapAndSaySo) {
  exec("INSERT INTO domains (host, tld, status) SELECT 'capword' || n, 'com', 'hold' FROM generate_series(1, " +
       std::to_string(feeds::kSearchCap + 200) + ") n");
  for (const Params& params : {Params{{"search", "d:capword"}}, Params{{"search", "capword.com"}}}) {
    Reply r = get("/api/searchStats", params);
    ASSERT_EQ(r.status, 200) << r.body;
    auto stats = nlohmann::json::parse(r.body);
    EXPECT_EQ(stats["capped"], true) << params[0].second;
    EXPECT_EQ(stats["total_domains"], feeds::kSearchCap) << params[0].second;
    EXPECT_EQ(stats["hold_domains"], feeds::kSearchCap) << params[0].second;
  }
  auto tld = nlohmann::json::parse(get("/api/tldStats", {{"tld", "com"}, {"search", "capword"}}).body);
  EXPECT_EQ(tld["capped"], true);
  EXPECT_EQ(tld["total_domains"], feeds::kSearchCap);
  // The domain list pages through exactly the rows counted.
  std::set<std::string> listed;
  for (int offset = 0; offset < 2 * feeds::kSearchCap; offset += 500) {
    auto page = nlohmann::json::parse(
        get("/api/searchDomains", {{"q", "d:capword"}, {"limit", "500"}, {"offset", std::to_string(offset)}}).body);
    if (page.is_null()) break;
    for (const auto& d : page) listed.insert(d["host"].get<std::string>());
  }
  EXPECT_EQ(int64_t(listed.size()), feeds::kSearchCap);
  // Only the last of them has its number in full.
  Reply exact = get("/api/searchStats", {{"search", "d:capword" + std::to_string(feeds::kSearchCap + 200)}});
  EXPECT_EQ(exact.body.find("capped"), std::string::npos) << exact.body;
  EXPECT_EQ(countsOf(exact.body)["total_domains"], 1);
}

// A common word's items (more than the cap match) are read feed by feed, merged in date
// order; a rare word's from the title index: both ways give the same items, newest first.
TEST_F(SearchApiTest, ItemsOfAWordAreTheSameReadEitherWay) {
  exec("INSERT INTO items (feed_url, guid, title, pub_date, discovered_at) SELECT "
       "CASE WHEN n % 2 = 0 THEN 'example.com/feed' ELSE 'solarnews.net/feed.json' END, 'c' || n, 'Capword ' || n, "
       "TIMESTAMPTZ '2025-01-01 00:00+00' + n * INTERVAL '1 hour', NOW() FROM generate_series(1, " +
       std::to_string(feeds::kSearchCap + 100) + ") n");
  const feeds::FoundFeeds common = feeds::SearchFeeds(*crawler.db, feeds::interpretSearch("i:capword"), 100, 0);
  EXPECT_TRUE(common.itemsCapped);
  EXPECT_FALSE(feeds::SearchFeeds(*crawler.db, feeds::interpretSearch("i:solar"), 100, 0).itemsCapped);
  const std::vector<std::string> urls = {"example.com/feed", "solarnews.net/feed.json", "other.com/comments"};
  for (const char* word : {"capword", "solar", "power", "nothing"}) {
    std::vector<std::string> merged, indexed;
    for (const feeds::Item& i : feeds::SearchItemTitles(*crawler.db, urls, word, true, 50)) merged.push_back(i.GUID);
    for (const feeds::Item& i : feeds::SearchItemTitles(*crawler.db, urls, word, false, 50)) indexed.push_back(i.GUID);
    if (std::string(word) != "capword") {
      EXPECT_EQ(merged, indexed) << word;
    }
    if (std::string(word) == "solar") {
      EXPECT_EQ(merged, (std::vector<std::string>{"g1"}));
    }
  }
  // The newest fifty of both feeds' matches, in date order across them.
  std::vector<std::string> newest;
  for (const feeds::Item& i : feeds::SearchItemTitles(*crawler.db, urls, "capword", true, 50)) newest.push_back(i.GUID);
  std::vector<std::string> expected;
  for (int n = feeds::kSearchCap + 100; n > feeds::kSearchCap + 50; --n) expected.push_back("c" + std::to_string(n));
  EXPECT_EQ(newest, expected);
}

TEST_F(SearchApiTest, StatsErrors) {
  struct Case {
    std::string path;
    Params params;
    int status;
    std::string body;  // a part of it
  };
  const Case cases[] = {
      {"/api/searchStats", {}, 400, "search parameter required\n"},
      {"/api/searchStats", {{"search", ""}}, 400, "search parameter required\n"},
      // A detected TLD that is not a known one is the client's error.
      {"/api/searchStats", {{"search", "john.smith"}}, 400, "unknown TLD: smith\n"},
      {"/api/tldStats", {}, 400, "tld parameter required\n"},
      {"/api/tldStats", {{"search", "example"}}, 400, "tld parameter required\n"},
      // Unchecked here (the route table checks `tld` first): the database refuses it, unseen.
      {"/api/tldStats", {{"tld", "nosuchtld"}}, 500, "database error\n"},
      {"/api/tldStats", {{"tld", "com' OR '1'='1"}}, 500, "database error\n"},
  };
  for (const auto& c : cases) {
    Reply r = get(c.path, c.params);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8") << c.path;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.path << ": " << r.body;
  }
}

TEST_F(SearchApiTest, TldStatsCountUnderOneTldWithAPlainHostSearch) {
  struct Case {
    Params params;
    nlohmann::json expected;
  };
  auto with = [](nlohmann::json head, const Counts& c) {
    for (const auto& [k, v] : c) head[k] = v;
    return head;
  };
  const Case cases[] = {
      {{{"tld", "com"}},
       with({{"tld", "com"}},
            counts({{"total_domains", 3}, {"pass_domains", 1}, {"hold_domains", 1}, {"dead_domains", 1},
                    {"total_feeds", 3}, {"pass_feeds", 1}, {"skip_feeds", 1}, {"hold_feeds", 1}, {"rss_feeds", 1},
                    {"unknown_feeds", 2}, {"empty_feeds", 1}}))},
      {{{"tld", "com"}, {"search", "EXAM"}},
       with({{"tld", "com"}, {"search", "EXAM"}},
            counts({{"total_domains", 1}, {"pass_domains", 1}, {"total_feeds", 1}, {"pass_feeds", 1},
                    {"rss_feeds", 1}}))},
      // No prefix syntax here: "d:" is part of the host text.
      {{{"tld", "com"}, {"search", "d:example"}}, with({{"tld", "com"}, {"search", "d:example"}}, counts({}))},
      {{{"tld", "net"}, {"search", "_"}},
       with({{"tld", "net"}, {"search", "_"}},
            counts({{"total_domains", 2}, {"pass_domains", 1}, {"total_feeds", 1}, {"dead_feeds", 1},
                    {"json_feeds", 1}}))},
      {{{"tld", "com"}, {"search", "o'ther"}}, with({{"tld", "com"}, {"search", "o'ther"}}, counts({}))},
      {{{"tld", "zw"}}, with({{"tld", "zw"}}, counts({}))},
  };
  for (const auto& c : cases) {
    Reply r = get("/api/tldStats", c.params);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(nlohmann::json::parse(r.body), c.expected) << r.body;
  }
}

TEST_F(SearchApiTest, TldSearchStatementCountsHostsPerTld) {
  using Rows = std::vector<std::pair<std::string, int64_t>>;
  struct Case {
    feeds::SearchQuery query;
    Rows rows;
  };
  exec("INSERT INTO feeds (url, discovered_at, source_host, tld, title) VALUES "
       "('blog.example.com/rss', NOW(), 'blog.example.com', 'com', 'Launch notes'), "
       "('untld.example/rss', NOW(), 'untld.example', NULL, 'Launch log')");
  const Case cases[] = {
      {{"url", "/feed"}, {{"com", 1}, {"net", 1}}},
      {{"title", "LAUNCH"}, {{"com", 1}}},  // a feed without a TLD is left out
      {{"description", "solar"}, {{"com", 1}}},
      {{"item", "solar"}, {{"com", 1}}},  // two items of one host; an item without a feed row counts nowhere
      {{"domain", "example"}, {{"com", 1}, {"net", 1}, {"org", 1}}},
      {{"domain", "_"}, {{"com", 3}, {"net", 2}, {"org", 1}}},  // domain rows
      // Domains as full names together with the source hosts of matching feeds, each once.
      {{"all", "example"}, {{"com", 2}, {"net", 1}, {"org", 1}}},
      {{"all", "launch"}, {{"com", 1}, {"net", 1}}},
      {{"all_explicit", "example.com"}, {{"com", 2}}},  // no host holds the dot; two feed URLs do
      {{"anything", "launch"}, {{"com", 1}, {"net", 1}}},
      {{"url", "'; DROP TABLE feeds; --"}, {}},
  };
  for (const auto& c : cases) {
    feeds::Statement st = feeds::buildTLDSearchQuery(c.query);
    auto res = db->run(st.SQL, st.Args, false);
    ASSERT_TRUE(res) << c.query.Type << ": " << res.error().message;
    Rows rows;
    std::string tld;
    int64_t n = 0;
    bool capped = true;
    for (const storage::Row row : storage::Rows(std::move(*res))) {
      ASSERT_TRUE(row.Scan(&tld, &n, &capped));
      EXPECT_FALSE(capped);
      rows.emplace_back(tld, n);
    }
    EXPECT_EQ(rows, c.rows) << c.query.Type << " " << c.query.Pattern;
  }
}

}  // namespace
