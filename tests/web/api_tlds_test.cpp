/*
 * Requests /api/tlds from a test server and compares the counts per TLD, flattened to one string,
 * with fixed text or with a count made directly over the feeds table. The fixture loads the
 * browsing rows before each test, so the literals depend on that data plus the rows a test adds
 * itself. The feed filter tests that use inEachState repeat one check while the kept host counts
 * are queued, folded and queued again, because the answer must not depend on how far folding has
 * come. The race test leaves HTTP out and runs the statement from feeds::HostsPerFeedTLD beside
 * concurrent writers and folds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "feeds/feed_host_sets.h"
#include "search/search_store.h"

#include "domains_api_server.h"

namespace {

// "com:2 org:1", or "null".
std::string counts(const webtest::DomainsReply& reply) {
  auto json = reply.json();
  // A reply with no TLDs is expected as JSON null. An empty array would give "" here and so fail
  // an expected "null".
  if (json.is_null()) return "null";
  std::string out;
  // Entries stay in reply order, so comparing the string checks the order of the TLDs as well as
  // their counts.
  for (const auto& t : json) {
    if (!out.empty()) out += ' ';
    out += t["tld"].get<std::string>() + ":" + std::to_string(t["domain_count"].get<int64_t>());
  }
  return out;
}

class TLDsTest : public webtest::DomainsApiTest {
 protected:
  void SetUp() override {
    DomainsApiTest::SetUp();
    loadBrowsingFixture();
  }
  // Queries must arrive percent-encoded, as they are appended to the path unchanged. A failed
  // ASSERT returns from this helper only: the remaining cases are dropped, but the calling test
  // goes on, for instance to the next state of inEachState.
  void expect(std::initializer_list<std::pair<std::string, std::string>> cases) {
    for (const auto& [query, expected] : cases) {
      auto reply = get("/api/tlds?" + query);
      ASSERT_EQ(reply.status, 200) << query << ": " << reply.body;
      EXPECT_EQ(reply.contentType, "application/json") << query;
      EXPECT_EQ(counts(reply), expected) << query;
    }
  }
  void fold() {
    auto folded = feeds::FoldFeedHostSets(*db);
    ASSERT_TRUE(folded) << folded.error().message;
  }
  // The states the kept host counts can be in: every host queued, every host folded, and
  // folded hosts queued again by changes that ended where they began.
  void inEachState(const std::function<void()>& check) {
    {
      SCOPED_TRACE("queued");
      check();
    }
    fold();
    {
      SCOPED_TRACE("folded");
      check();
    }
    // Each publish status really changes and then returns: 'hold' becomes 'skip' and goes back to
    // 'hold', 'skip' goes by way of 'pass', and NULL falls to the ELSE branch. The two updates are
    // separate statements, so the table ends with its old values although its rows have been
    // written twice. The first DROP removes a copy left by an interrupted run.
    exec("DROP TABLE IF EXISTS feeds_before; "
         "CREATE TABLE feeds_before AS SELECT url, publish_status, type, item_count FROM feeds; "
         "UPDATE feeds SET publish_status = CASE WHEN publish_status = 'skip' THEN 'pass' ELSE 'skip' END, type = 'json', item_count = 0; "
         "UPDATE feeds f SET publish_status = o.publish_status, type = o.type, item_count = o.item_count "
         "FROM feeds_before o WHERE o.url = f.url; DROP TABLE feeds_before");
    {
      SCOPED_TRACE("queued again");
      check();
    }
  }
};

TEST_F(TLDsTest, FeedFilterCountsSourceHostsPerFeedTLD) {
  // loose.com has a host but a NULL tld, so it must add to no count. Both rows hold one item,
  // which keeps them out of the "empty" type.
  exec(
      "INSERT INTO feeds (url, discovered_at, source_host, tld, type, item_count) VALUES "
      "('loose.com/a', NOW(), 'loose.com', NULL, 'rss', 1), ('alpha.com/extra', NOW(), 'alpha.com', 'com', 'rss', 1)");
  inEachState([&] {
    // Including and excluding a status need not add up to the total. Of the 2 .com hosts, 1 has a
    // passed feed and 2 have a feed that is not passed, so one host is counted on both sides.
    expect({
      {"feedMode=exclude", "com:2 net:1 org:2"},  // distinct hosts; feeds without a TLD left out
      {"feedStatuses=pass", "com:1 org:1"},
      {"feedStatuses=pass&status=hold&tld=org", "com:1 org:1"},  // neither is read here
      {"feedStatuses=pass&feedMode=exclude", "com:2 net:1 org:1"},
      {"feedTypes=empty", "com:2"},
      {"feedTypes=empty&feedMode=exclude", "com:1 net:1 org:2"},
      {"feedTypes=rss&feedMode=exclude", "com:2 net:1 org:1"},   // an untyped feed passes
      {"feedTypes=json,empty&feedMode=exclude", "com:1 org:1"},  // ...but not together with "empty"
      {"feedTypes=json,empty", "com:2 org:1"},
      {"feedStatuses=nothing", "null"},
    });
  });
}

// Under several publish statuses, a host with feeds of more than one of them counts once.
TEST_F(TLDsTest, FeedFilterOfSeveralStatusesCountsEachHostOnce) {
  // One host has a feed in each of the three statuses. Adding up counts kept per status would give
  // 3 for "hold,skip,pass" where 1 is right.
  exec("INSERT INTO feeds (url, discovered_at, source_host, tld, type, publish_status, item_count) VALUES "
       "('twice.com/a', NOW(), 'twice.com', 'com', 'rss', 'pass', 1), "
       "('twice.com/b', NOW(), 'twice.com', 'com', 'atom', 'hold', 0), "
       "('twice.com/c', NOW(), 'twice.com', 'com', 'rss', 'skip', 2)");
  // The expected value is worked out from the feeds alone, in the format of counts(), with "null"
  // for no rows. The statuses go into an array literal, so the comma-separated query value
  // "pass,hold" serves unchanged as '{pass,hold}'.
  const auto direct = [&](const std::string& statuses, const std::string& type) {
    return text("SELECT COALESCE(string_agg(tld || ':' || n, ' ' ORDER BY tld), 'null') FROM (SELECT tld, "
                "COUNT(DISTINCT source_host) AS n FROM feeds WHERE tld IS NOT NULL AND publish_status = ANY('{" +
                statuses + "}') AND (" + (type.empty() ? "TRUE" : "type = '" + type + "'") + ") GROUP BY tld) c");
  };
  const auto check = [&] {
    // The name "nothing" matches no feed, so "hold,nothing" must count the same hosts as "hold"
    // alone and not fail the request.
    for (const auto& [statuses, type] : std::initializer_list<std::pair<std::string, std::string>>{
             {"pass,hold", ""}, {"hold,skip,pass", ""}, {"pass,skip", "rss"}, {"hold,nothing", ""}}) {
      const std::string query = "feedStatuses=" + statuses + (type.empty() ? "" : "&feedTypes=" + type);
      auto reply = get("/api/tlds?" + query);
      ASSERT_EQ(reply.status, 200) << query << ": " << reply.body;
      EXPECT_EQ(counts(reply), direct(statuses, type)) << query;
    }
  };
  inEachState(check);
  // A host that leaves a status and one that comes to it, before and after they are folded.
  exec("UPDATE feeds SET publish_status = 'pass' WHERE url = 'twice.com/b'");
  // The host twice.com now has b as 'pass' and c as 'skip', and so has left 'hold', while
  // moved.org has come to it. It still counts under 'pass' through b, although a, its earlier
  // passed feed, is gone.
  exec("UPDATE feeds SET publish_status = 'hold', source_host = 'moved.org', tld = 'org' WHERE url = 'twice.com/a'");
  check();
  fold();
  check();
  // This removes b and c, the last feeds of twice.com, so the host must vanish from the counts.
  // The row of a stays, since its source_host is now moved.org.
  exec("DELETE FROM feeds WHERE source_host = 'twice.com'");
  check();
  fold();
  check();
}

// While writers change feeds' statuses, types, emptiness and hosts, and folds run beside them,
// the counts equal a direct count of the feeds at every moment: both are read in one snapshot.
TEST_F(TLDsTest, CountsStayExactWhileWritersRaceTheFold) {
  // Sixty feeds share ten hosts, six each. The parity of i sets the TLD, and i % 10 has the same
  // parity, so a host has one TLD: i = 13 gives h3.org. That makes five .com and five .org hosts.
  exec("INSERT INTO feeds (url, discovered_at, source_host, tld, type, publish_status, item_count) SELECT "
       "'race' || i || '.test/feed', NOW(), 'h' || i % 10 || CASE WHEN i % 2 = 0 THEN '.com' ELSE '.org' END, "
       "CASE WHEN i % 2 = 0 THEN 'com' ELSE 'org' END, 'rss', 'hold', 1 FROM generate_series(0, 59) i");
  fold();
  struct Case {
    feeds::FeedFilter filter;
    const char* feeds;  // the same feeds, as a condition
  };
  const auto filter = [](std::vector<std::string> statuses, std::vector<std::string> types, bool withoutItems,
                         std::string mode) {
    return feeds::FeedFilter{std::move(statuses), std::move(types), withoutItems, std::move(mode)};
  };
  // Each filter stands beside the SQL condition it must equal. The excluding one names NULL
  // explicitly, because NULL <> 'hold' is not true in SQL and a bare comparison would drop those
  // feeds.
  const Case cases[] = {
      {filter({"hold"}, {}, false, ""), "publish_status = 'hold'"},
      {filter({"pass", "skip"}, {}, false, ""), "publish_status IN ('pass', 'skip')"},
      {filter({}, {"atom"}, true, ""), "(type = 'atom' OR COALESCE(item_count, 0) = 0)"},
      {filter({"hold"}, {}, false, "exclude"), "(publish_status IS NULL OR publish_status <> 'hold')"},
  };
  const auto exactNow = [&] {
    auto tx = db->Begin();
    ASSERT_TRUE(tx) << tx.error().message;
    // This has to come before the transaction's first query. Under the default READ COMMITTED each
    // statement sees its own snapshot, so a writer committing between the two counts would make
    // them differ without any error in the kept ones.
    ASSERT_TRUE(tx->Exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
    for (const Case& c : cases) {
      const feeds::Statement kept = feeds::HostsPerFeedTLD(c.filter, {});
      auto rows = tx->run(kept.SQL, kept.Args, false);
      ASSERT_TRUE(rows) << rows.error().message;
      // Both strings are built as "tld:count " with a trailing blank, and both stay empty when no
      // host matches.
      std::string got;
      for (const storage::Row row : storage::Rows(std::move(*rows)))
        got += std::string(row.text(0)) + ":" + std::string(row.text(1)) + " ";
      std::string direct;
      ASSERT_TRUE(tx->QueryRow("SELECT COALESCE(string_agg(tld || ':' || n || ' ', '' ORDER BY tld), '') FROM "
                               "(SELECT tld, COUNT(DISTINCT source_host) AS n FROM feeds WHERE tld IS NOT NULL AND " +
                               std::string(c.feeds) + " GROUP BY tld) counted")
                      .Scan(&direct));
      EXPECT_EQ(got, direct) << c.feeds;
    }
  };
  // Set to the number of writers before any thread starts, so the folding and checking loops
  // cannot see zero too early. They run until the last writer has counted itself out.
  std::atomic<int> writing = 4;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      // Seeding with the writer's index repeats its draws from run to run; only the interleaving
      // of the threads varies.
      std::mt19937 rng(w);
      const char* statuses[] = {"hold", "pass", "skip"};
      const char* types[] = {"rss", "atom", "json"};
      for (int i = 0; i < 150; ++i) {
        const int host = int(rng() % 10);
        // The same parity rule as in the inserted rows keeps a host under one TLD, however often
        // feeds move: 7 is always h7.org.
        const std::string tld = host % 2 ? "org" : "com";
        auto r = db->Exec("UPDATE feeds SET publish_status = $1, type = $2, item_count = $3, source_host = $4, tld = $5 "
                          "WHERE url = $6",
                          statuses[rng() % 3], types[rng() % 3], int(rng() % 2), "h" + std::to_string(host) + "." + tld,
                          tld, "race" + std::to_string(rng() % 60) + ".test/feed");
        // EXPECT matters here. A failed ASSERT would return from the lambda before writing is
        // decremented, and the loops waiting for zero would never end.
        EXPECT_TRUE(r) << r.error().message;
      }
      --writing;
    });
  }
  // Two nodes' rounds may fold at once.
  for (int f = 0; f < 2; ++f) {
    threads.emplace_back([&] {
      while (writing > 0) fold();
    });
  }
  while (writing > 0) exactNow();
  for (auto& t : threads) t.join();
  {
    SCOPED_TRACE("written");
    exactNow();
  }
  // The check before this saw whatever the racing folds had left queued. This fold takes that up
  // with no writer running, and the counts must still agree.
  fold();
  SCOPED_TRACE("folded");
  exactNow();
}

TEST_F(TLDsTest, FeedFilterSearchesOnTheFeedsWithTheDetectedTLD) {
  // The last query decodes to ') OR TRUE --. Pasted into the SQL it could match every feed, so
  // "null" shows that it is treated as text to search for.
  expect({
      {"feedMode=exclude&search=solar", "org:2"},
      {"feedMode=exclude&search=i:eclipse", "org:1"},
      {"feedMode=exclude&search=f:/rss", "com:1 org:1"},
      {"feedMode=exclude&search=t:alpha", "com:1"},
      {"feedMode=exclude&search=s:HEADLINES", "com:1"},
      {"feedMode=exclude&search=d:ta", "com:1 net:1 org:1"},
      {"feedMode=exclude&search=d:eta.net", "net:1"},  // host part eta under net: beta.com is left out
      {"feedMode=exclude&search=gamma.org", "org:1"},
      {"feedMode=exclude&search=a:solar.watch", "org:1"},
      {"feedMode=exclude&search=solar.watch", "null"},
      {"feedMode=exclude&search=')%20OR%20TRUE%20--", "null"},
  });
}

TEST_F(TLDsTest, SearchWithoutFeedFilterUsesTheUnsplitTLDSearch) {
  // The same d:eta.net finds a .net host once a feed filter is given, so the two searches differ
  // on purpose. A bare feedMode=include is no filter and must give the counts of the plain search.
  expect({
      {"search=t:solar", "org:1"},
      {"search=d:eta", "com:1 net:1"},
      {"search=d:eta.net", "null"},  // matched whole against stored hosts, which lack their TLD
      {"feedMode=include&search=d:eta", "com:1 net:1"},
  });
}

TEST_F(TLDsTest, SearchCountsOfACommonWordStopAtTheCapAndSaySo) {
  // The count lies above the cap, so a search for the shared word has to stop early. Both tables
  // get the rows, because the queries below search with and without a feed filter.
  const std::string many = std::to_string(feeds::kSearchCap + 200);
  exec("INSERT INTO domains (host, tld, status) SELECT 'capword' || n, 'com', 'hold' FROM generate_series(1, " + many +
       ") n");
  exec("INSERT INTO feeds (url, discovered_at, source_host, tld, status) SELECT 'capword' || n || '.com/feed', NOW(), "
       "'capword' || n || '.com', 'com', 'pass' FROM generate_series(1, " + many + ") n");
  // The list keeps its shape, with and without a feed filter; the header says its counts are least numbers.
  for (const char* query : {"search=d:capword", "search=d:capword&feedMode=exclude", "search=f:capword"}) {
    auto reply = get(std::string("/api/tlds?") + query);
    ASSERT_EQ(reply.status, 200) << query << ": " << reply.body;
    EXPECT_EQ(reply.searchCapped, "true") << query;
    EXPECT_EQ(counts(reply), "com:" + std::to_string(feeds::kSearchCap)) << query;
  }
  // Only the last of them has its number in full.
  for (const std::string& query : {"search=d:capword" + many, "search=d:capword" + many + "&feedMode=exclude"}) {
    auto reply = get("/api/tlds?" + query);
    // A search below the cap must come without the mark, otherwise the header would tell a client
    // nothing.
    EXPECT_EQ(reply.searchCapped, "") << query;
    EXPECT_EQ(counts(reply), "com:1") << query;
  }
}

TEST_F(TLDsTest, StatusCountsDomainsPerTLD) {
  // With a status given, TLDs without a matching domain are left out, unlike in the list without
  // conditions.
  expect({
      {"status=pass", "com:2 net:2"},
      {"status=skip", "com:1 org:1"},
      {"status=dead", "null"},
  });
}

TEST_F(TLDsTest, WithoutConditionsEveryKnownTLDIsListedWithItsDomains) {
  for (const char* query : {"", "feedMode=include"}) {
    auto reply = get(std::string("/api/tlds?") + query);
    ASSERT_EQ(reply.status, 200) << query;
    auto json = reply.json();
    int64_t labels = 0;
    // The expected length comes from the enum itself, so it follows when labels are added.
    ASSERT_TRUE(db->QueryRow("SELECT COUNT(*) FROM pg_enum WHERE enumtypid = 'tld_enum'::regtype").Scan(&labels));
    ASSERT_EQ(int64_t(json.size()), labels) << query;
    std::string previous, seen;
    for (const auto& t : json) {
      std::string tld = t["tld"];
      // The strict comparison also rules out a label listed twice, and starting from "" rules out
      // an empty one.
      EXPECT_LT(previous, tld) << query;  // by label text
      previous = tld;
      int64_t n = t["domain_count"];
      // TLDs without domains must be listed with a zero; they are counted in the size above and
      // left out of this string.
      if (n != 0) seen += tld + ":" + std::to_string(n) + " ";
    }
    EXPECT_EQ(seen, "com:3 net:2 org:2 ") << query;
  }
}

}  // namespace
