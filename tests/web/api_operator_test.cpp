// The statistics series, a feed's last checks and the feed list as OPML, through a real local
// server over the suite's database.
#include <gtest/gtest.h>

#include <expat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "feeds/feed_store.h"
#include "http/http_message.h"
#include "http/router.h"
#include "http/running_server.h"
#include "node/crawler.h"
#include "stats/stats_history.h"
#include "stats/stats_loop.h"
#include "support/database.h"
#include "web/api_operator.h"

namespace {

// One HTTP answer, cut down to what the tests compare. The status stays 0 when no answer arrived,
// which no expected status equals, so the test's own status check fails as well.
struct Reply {
  int status = 0;
  std::string contentType, link, body;
};

// An element of a document with its attributes, as a strict XML reader sees it.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  // The number of elements open around this one: 0 for the root, 1 for its children.
  int depth = 0;
};

// Every element of a well-formed document, in order; none when it is not well-formed.
std::vector<Element> elements(const std::string& xml) {
  // Expat takes plain function pointers, so the two handlers below can't capture anything. They
  // reach the list and the running depth through the user data pointer, which must stay valid
  // until the parse ends.
  struct State {
    std::vector<Element> out;
    int depth = 0;
  } state;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &state);
  XML_SetElementHandler(
      p,
      [](void* data, const XML_Char* name, const XML_Char** attrs) {
        auto& s = *static_cast<State*>(data);
        // The increment hands the old depth to the element and leaves the new one for its
        // children. With opml, head and title nested, they get 0, 1 and 2, and the end handler
        // takes one off at each closing tag.
        Element e{name, {}, s.depth++};
        // Expat passes the attributes as one array of alternating names and values closed by a
        // null pointer, hence the step of two and the test on the name alone.
        for (int i = 0; attrs[i]; i += 2) e.attributes[attrs[i]] = attrs[i + 1];
        s.out.push_back(std::move(e));
      },
      [](void* data, const XML_Char*) { --static_cast<State*>(data)->depth; });
  // XML_TRUE says that no more text follows. Without it a document cut short, such as one with an
  // unclosed body, would count as good so far.
  const bool ok = XML_Parse(p, xml.data(), int(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  // The elements gathered before an error are dropped, so a caller can't mistake the readable
  // beginning of a broken document for the whole.
  return ok ? state.out : std::vector<Element>{};
}

// Outlines at any depth come back as one flat list in document order, folders included. A broken
// document gives an empty list, the same as one without outlines.
std::vector<Element> outlines(const std::string& xml) {
  std::vector<Element> out;
  for (Element& e : elements(xml))
    if (e.name == "outline") out.push_back(std::move(e));
  return out;
}

// Each test starts from emptied tables and a fresh crawler, and sends its requests over HTTP to
// handlers that work on the same database as the test's own SQL. A test can therefore insert rows,
// call an address and then check either the reply or the tables.
class OperatorApiTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    exec("TRUNCATE stats_history");
    crawler = std::make_unique<core::Crawler>(db);
    // Wraps a handler that needs only the database into the form the router takes. The function
    // pointer is captured by value because the parameter is gone by the time a request arrives.
    auto onDB = [this](const std::string& path, void (*h)(storage::DB&, const common::Request&, common::Response&)) {
      router.handle(path, [this, h](const common::Request& req, common::Response& res) { h(*db, req, res); });
    };
    onDB("/api/statsHistory", web::handleAPIStatsHistory);
    onDB("/api/feedChecks", web::handleAPIFeedChecks);
    onDB("/api/opml", web::handleAPIOpml);
    // The import works on the crawler rather than on the bare database, so it can't go through
    // onDB.
    router.handle("/api/importOpml", [this](const common::Request& req, common::Response& res) {
      web::handleAPIImportOpml(*crawler, req, res);
    });
    // The server starts last, when its routes are registered and the crawler they use exists.
    server = std::make_unique<webtest::RunningServer>(router);
  }
  // The server goes first, while the router and the crawler that its handlers refer to still
  // exist.
  void TearDown() override { server.reset(); }

  // Turns a client result into a Reply. A missing answer is recorded with ADD_FAILURE, because the
  // fatal ASSERT macros can't be used in a function that returns a value; the test then goes on
  // with an empty Reply.
  Reply reply(const httplib::Result& res) {
    if (!res) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    return {res->status, res->get_header_value("Content-Type"), res->get_header_value("Link"), res->body};
  }
  Reply get(const std::string& path) { return reply(server->client().Get(path)); }
  Reply post(const std::string& path, const std::string& body, const std::string& type) {
    return reply(server->client().Post(path, body, type));
  }

  std::unique_ptr<core::Crawler> crawler;
  web::Router router;
  std::unique_ptr<webtest::RunningServer> server;
};

TEST_F(OperatorApiTest, OpmlListsTheFeedsOfAPublishStatusAsOpml2) {
  // The four rows cover the three publish states and two top-level domains. The first title holds
  // an ampersand, quotes and angle brackets, so it comes back intact only if the writer escapes
  // attribute values.
  exec("INSERT INTO feeds (url, title, site_url, discovered_at, status, publish_status, tld) VALUES "
       "('a.example.com/feed', 'A & \"B\" <News>', 'https://a.example.com/', NOW(), 'pass', 'pass', 'com'), "
       "('b.example.org/rss', NULL, 'b.example.org', NOW(), 'pass', 'pass', 'org'), "
       "('c.example.com/feed', 'Held', NULL, NOW(), 'pass', 'hold', 'com'), "
       "('d.example.com/feed', 'Denied', NULL, NOW(), 'pass', 'skip', 'com')");
  Reply r = get("/api/opml?publish=pass");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "text/x-opml");
  EXPECT_EQ(r.link, "");
  const std::vector<Element> all = elements(r.body);
  // An empty list means that the strict parser refused the document. Stopping here also keeps the
  // indexing below from running on nothing.
  ASSERT_FALSE(all.empty()) << "not well-formed:\n" << r.body;
  EXPECT_EQ(all[0].name, "opml");
  EXPECT_EQ(all[0].attributes.at("version"), "2.0");
  EXPECT_EQ(all[1].name, "head");
  const std::vector<Element> feeds = outlines(r.body);
  ASSERT_EQ(feeds.size(), 2u);
  const std::map<std::string, std::string> a = {{"type", "rss"},
                                                {"text", "A & \"B\" <News>"},
                                                {"title", "A & \"B\" <News>"},
                                                {"xmlUrl", "https://a.example.com/feed"},
                                                {"htmlUrl", "https://a.example.com/"}};
  EXPECT_EQ(feeds[0].attributes, a);
  EXPECT_EQ(feeds[1].attributes.at("text"), "https://b.example.org/rss");  // no title: its address
  EXPECT_EQ(feeds[1].attributes.at("htmlUrl"), "https://b.example.org");

  // Without a filter, held and denied feeds are listed too. Two filters must both hold: three
  // feeds are under com, but only the first of them is also approved.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/api/opml", {"https://a.example.com/feed", "https://b.example.org/rss", "https://c.example.com/feed",
                     "https://d.example.com/feed"}},
      {"/api/opml?publish=hold", {"https://c.example.com/feed"}},
      {"/api/opml?tld=com&publish=pass", {"https://a.example.com/feed"}},
      {"/api/opml?tld=org", {"https://b.example.org/rss"}},
  };
  for (const auto& [path, expected] : cases) {
    std::vector<std::string> got;
    for (const Element& e : outlines(get(path).body)) got.push_back(e.attributes.at("xmlUrl"));
    EXPECT_EQ(got, expected) << path;
  }
  // An unknown publish state is refused rather than ignored, which would have returned the full
  // list.
  EXPECT_EQ(get("/api/opml?publish=drop").status, 400);
}

TEST_F(OperatorApiTest, OpmlComesInPagesLinkedToTheNext) {
  // One feed more than a page holds, so the second page has exactly one. Padding the number to six
  // digits makes the text order of the addresses the same as their numeric order.
  exec("INSERT INTO feeds (url, discovered_at, status, publish_status) SELECT 'f' || lpad(n::text, 6, '0') || "
       "'.test/feed', NOW(), 'pass', 'hold' FROM generate_series(1, " + std::to_string(web::kOpmlPage + 1) + ") n");
  Reply first = get("/api/opml?publish=hold");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(outlines(first.body).size(), size_t(web::kOpmlPage));
  // The address of the last feed on the first page. The single zero written here matches the
  // six-digit padding for a page size of five digits: 10000, for instance, gives f010000.
  const std::string last = "f0" + std::to_string(web::kOpmlPage) + ".test/feed";
  EXPECT_EQ(first.link, "</api/opml?publish=hold&after=" + last + ">; rel=\"next\"");
  // The feed named by after is not repeated: the next page starts with the one behind it. The
  // publish filter has to travel in the link as well, or the next page would list other feeds.
  Reply second = get("/api/opml?publish=hold&after=" + last);
  const std::vector<Element> rest = outlines(second.body);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].attributes.at("xmlUrl"), "https://f0" + std::to_string(web::kOpmlPage + 1) + ".test/feed");
  // The absence of a Link header is how a client learns that this was the last page.
  EXPECT_EQ(second.link, "");
}

TEST_F(OperatorApiTest, AnImportStoresEachFeedAsDiscoveredWithItsDomain) {
  exec("INSERT INTO feeds (url, discovered_at, status) VALUES ('known.example.com/feed', NOW(), 'pass')");
  const std::string document = R"opml(<?xml version="1.0" encoding="UTF-8"?>
<opml version="2.0"><head><title>Mine</title></head><body>
  <outline text="Tech">
    <outline type="rss" text="Blog" xmlUrl="https://www.blog.example.org/feed.xml" htmlUrl="https://blog.example.org/"/>
    <outline type="rss" text="Known" xmlUrl="http://known.example.com/feed"/>
  </outline>
  <outline type="rss" text="Script" xmlUrl="javascript:alert(1)"/>
  <outline type="rss" text="Nowhere" xmlUrl="https://site.notatld/feed"/>
  <outline type="rss" text="News &amp; more" xmlUrl="https://news.example.net/rss?a=1&amp;b=2"/>
</body></opml>)opml";
  Reply r = post("/api/importOpml", document, "text/x-opml");
  ASSERT_EQ(r.status, 200) << r.body;
  // Blog and News are added, Known is already there, and the javascript: address and the host
  // under an unknown top-level domain are refused. The Tech folder has no address of its own and
  // is counted nowhere.
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(R"({"added":2,"known":1,"refused":2})"));
  EXPECT_EQ(text("SELECT string_agg(url || ' ' || status || ' ' || source_host || ' ' || (next_crawl_at <= NOW())::text, "
                 "', ' ORDER BY url) FROM feeds WHERE url <> 'known.example.com/feed'"),
            "blog.example.org/feed.xml pass blog.example.org true, news.example.net/rss?a=1&b=2 pass news.example.net true");
  // The host column leaves out the top-level domain, so the query joins the two again. The known
  // feed's domain is expected too, although the test itself inserted just the feed row.
  EXPECT_EQ(text("SELECT string_agg(host || '.' || tld || ' ' || status, ', ' ORDER BY host) FROM domains"),
            "blog.example.org pass, known.example.com pass, news.example.net pass");
}

TEST_F(OperatorApiTest, AnImportRefusesWhatItMustNotRead) {
  // The entity b stands for ten times a, 10 x 10 = 100 characters. That is little text, so the
  // case is about the declaration of entities and not about the size they expand to.
  const std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE opml [<!ENTITY a "aaaaaaaaaa">
<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><opml version="2.0"><body>
<outline type="rss" text="&b;" xmlUrl="https://x.example.com/feed"/></body></opml>)";
  // The same body is refused as a form and accepted as OPML at the end, so the content type alone
  // makes the difference.
  const std::string plain = R"(<opml version="2.0"><body><outline xmlUrl="https://x.example.com/feed"/></body></opml>)";
  struct Case {
    std::string what, method, body, type;
    int status;
  };
  const std::vector<Case> cases = {
      {"a document type", "POST", laughs, "text/x-opml", 400},
      {"not well-formed", "POST", "<opml><body>", "application/xml", 400},
      {"another root", "POST", "<rss><outline xmlUrl=\"https://x.example.com/feed\"/></rss>", "text/xml", 400},
      {"a form's type", "POST", plain, "application/x-www-form-urlencoded", 415},
      {"a GET", "GET", "", "", 405},
  };
  for (const Case& c : cases) {
    Reply r = c.method == "GET" ? get("/api/importOpml") : post("/api/importOpml", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  // Checked before the accepted import below, so a feed stored by one of the refused requests
  // would show here.
  EXPECT_EQ(text("SELECT COUNT(*) FROM feeds"), "0");
  // A charset parameter after the media type doesn't get in the way of its being recognised.
  EXPECT_EQ(post("/api/importOpml", plain, "text/x-opml; charset=utf-8").status, 200);
  EXPECT_EQ(text("SELECT COUNT(*) FROM feeds"), "1");
}

TEST_F(OperatorApiTest, FeedChecksListTheKeptChecksNewestFirst) {
  feeds::Feed f;
  f.URL = "checked.test/feed";
  f.Status = "pass";
  f.DiscoveredAt = common::Time::Now();
  // Dated a minute before the second record, so the order of the two is settled by their times.
  feeds::CheckRecord ok{.At = common::Time::Now().Add(std::chrono::seconds(-60)), .HttpStatus = 200,
                        .Conditional = false, .ItemsWritten = 4, .DurationMs = 120, .Error = ""};
  // A check that got no HTTP answer at all: the status is empty rather than 0, and the reason is
  // in the error text.
  feeds::CheckRecord none{.At = common::Time::Now(), .HttpStatus = std::nullopt, .Conditional = true,
                          .ItemsWritten = 0, .DurationMs = 3000, .Error = "connection refused"};
  ASSERT_TRUE(feeds::saveCheckedFeed(*db, f, true, ok));
  ASSERT_TRUE(feeds::saveCheckedFeed(*db, f, true, none));
  const nlohmann::json checks = nlohmann::json::parse(get("/api/feedChecks?url=checked.test/feed").body);
  ASSERT_EQ(checks.size(), 2u);
  // A missing status is sent as an explicit null, whereas an empty error is left out of the
  // object, as the last record shows.
  EXPECT_EQ(checks[0]["httpStatus"], nullptr);
  EXPECT_EQ(checks[0]["conditional"], true);
  EXPECT_EQ(checks[0]["error"], "connection refused");
  EXPECT_EQ(checks[0]["durationMs"], 3000);
  EXPECT_EQ(checks[1]["httpStatus"], 200);
  EXPECT_EQ(checks[1]["itemsWritten"], 4);
  EXPECT_FALSE(checks[1].contains("error"));
  EXPECT_EQ(get("/api/feedChecks").status, 400);
}

TEST_F(OperatorApiTest, TheStatisticsRoundWritesAPointAMinuteIntoADaysRing) {
  // The publish queue: the waiting items of approved feeds that pass, not those of others.
  exec("INSERT INTO feeds (url, discovered_at, status, publish_status) VALUES "
       "('pub.test/feed', NOW(), 'pass', 'pass'), ('held.test/feed', NOW(), 'pass', 'hold')");
  exec("INSERT INTO items (feed_url, guid, discovered_at, published_at) VALUES "
       "('pub.test/feed', 'a', NOW(), NULL), ('pub.test/feed', 'b', NOW(), NULL), "
       "('pub.test/feed', 'c', NOW(), NOW()), ('held.test/feed', 'd', NOW(), NULL)");
  // A point of the same minute a day ago, in the slot the round writes now.
  exec("INSERT INTO stats_history SELECT (EXTRACT(EPOCH FROM date_trunc('minute', NOW()))::bigint / 60 % 1440), "
       "date_trunc('minute', NOW()) - INTERVAL '1 day', 1, 1, 1, 1, 1, 1, 1");
  // And one of the last hour.
  exec("INSERT INTO stats_history SELECT (EXTRACT(EPOCH FROM m)::bigint / 60 % 1440), m, 5, 6, 7, 8, 9, 10, 11 "
       "FROM date_trunc('minute', NOW() - INTERVAL '30 minutes') m");
  crawler->node.roles = *core::NodeRoles::FromNames({"web", "maintenance"});
  web::UpdateStats(*crawler);
  web::UpdateStats(*crawler);  // the same minute: no second point
  // Two rows are left: the one from half an hour ago and the round's own. A slot is the minute
  // since the epoch modulo 1440, so the row from a day ago has the same slot as the current minute
  // and must be replaced; three rows would mean that it survived.
  EXPECT_EQ(text("SELECT COUNT(*) FROM stats_history"), "2");

  const nlohmann::json h = nlohmann::json::parse(get("/api/statsHistory").body);
  ASSERT_EQ(h["at"].size(), 2u);
  EXPECT_LT(h["at"][0].get<int64_t>(), h["at"][1].get<int64_t>());
  // The times are in seconds and oldest first, so half an hour is 30 * 60 = 1800.
  EXPECT_EQ(h["at"][1].get<int64_t>() - h["at"][0].get<int64_t>(), 30 * 60);
  // The series run parallel to the times: index i in each belongs to the same point, so their
  // lengths must agree.
  for (const char* series : {"liveness", "crawls", "checks", "posts", "items", "publishQueue", "failures"})
    EXPECT_EQ(h[series].size(), 2u) << series;
  // The older point was inserted with the values 5 to 11 in column order, which makes checks the
  // third, 7, and failures the last, 11. Two columns mixed up would show as a wrong number.
  EXPECT_EQ(h["checks"][0], 7);
  EXPECT_EQ(h["failures"][0], 11);
  // Items a and b wait. Item c is already published, and d belongs to a held feed.
  EXPECT_EQ(h["publishQueue"][1], 2);
}

}  // namespace
