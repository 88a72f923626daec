// Hostile and mistaken parameters are the client's error: 400 with a plain message, never
// the database's text, and nothing changed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>

#include "common/settings.h"
#include "node/crawler.h"
#include "http/running_server.h"
#include "support/database.h"
#include "web/routes.h"

namespace {

// Serves the registered routes on a running server, with the sign-in guard replaced by one that
// lets every request through, so that a refusal comes from the parameters. The single passed
// domain and feed are there to show whether a refused request changed anything.
class BadInput : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    crawler = std::make_unique<core::Crawler>(db);
    signIn.guard = [](web::Handler next) { return next; };
    web::registerRoutes(router, *crawler, &signIn);
    server = std::make_unique<webtest::RunningServer>(router);
    exec("INSERT INTO domains (host, tld, status) VALUES ('site7', 'com', 'pass')");
    exec("INSERT INTO feeds (url, source_host, status, discovered_at) VALUES ('site7.com/feed', 'site7.com', 'pass', now())");
  }

  // Members are destroyed in reverse order, so the server goes first, before the router, the
  // sign-in and the crawler that its routes were given. Keep it declared last.
  std::unique_ptr<core::Crawler> crawler;
  web::SignIn signIn;
  web::Router router;
  std::unique_ptr<webtest::RunningServer> server;
};

TEST_F(BadInput, EachHostileParameterIsRefusedWithAPlainMessage) {
  struct Case {
    std::string target;
    std::string message;
  };
  // A number too long for 64 bits is still judged by its sign and size: the long negative offset
  // gets the same message as -5, the long positive one the same as 1000000001. A parameter name
  // that is not UTF-8 comes back with the replacement character U+FFFD, so the message itself
  // stays valid text.
  const Case cases[] = {
      {"/api/tldDomains?tld=smith", "unknown TLD: smith"},
      {"/api/tldStats?tld=smith", "unknown TLD: smith"},
      {"/api/searchStats?search=d:news.smith", "unknown TLD: smith"},
      {"/api/domainFeeds?host=news.smith", "unknown TLD: smith"},
      {"/api/domainFeeds?host=site7", "host parameter must be a domain name: site7"},
      {"/api/denyDomain?host=site7", "host parameter must be a domain name: site7"},
      {"/api/dropDomain?host=.com", "host parameter must be a domain name: .com"},
      {"/api/search?q=%ff", "parameter q is not valid UTF-8"},
      {"/api/search?q=a%00b", "parameter q holds a NUL byte"},
      {"/api/feedInfo?url=%c3%28", "parameter url is not valid UTF-8"},
      {"/api/domains?%ff=1", "parameter \xEF\xBF\xBD is not valid UTF-8"},
      {"/api/domains?limit=-1", "limit parameter must not be negative"},
      {"/api/feeds?offset=-5", "offset parameter must not be negative"},
      {"/api/tldDomains?tld=com&limit=-99999999999", "limit parameter must not be negative"},
      {"/api/domains?offset=-99999999999999999999999", "offset parameter must not be negative"},
      // Paging past any table's rows would only overflow the queries' integers.
      {"/api/search?q=news&offset=1000000000000", "offset parameter must be at most 1000000000"},
      {"/api/searchDomains?q=news&offset=1000000001", "offset parameter must be at most 1000000000"},
      {"/api/domains?offset=9223372036854775807", "offset parameter must be at most 1000000000"},
      {"/api/feeds?offset=99999999999999999999999", "offset parameter must be at most 1000000000"},
      {"/api/domains?limit=99999999999999999999999", "limit parameter must be at most 1000000000"},
      {"/api/feedItems?url=site7.com/feed&limit=1000000000000", "limit parameter must be at most 1000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = server->client().Get(c.target, {{"Host", common::Settings::Get().dashboardHost}});
    // Checks that a response arrived at all, since r is dereferenced next.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // The whole body is compared, so any database text added to the message would fail the case.
    EXPECT_EQ(r->body, c.message + "\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(text("SELECT status FROM feeds"), "pass") << "the refused deny changed nothing";
}

TEST_F(BadInput, HugeNumbersAreNotTheDatabasesProblem) {
  // The upper limit is inclusive: 1000000000 is accepted here, while 1000000001 is refused above.
  // Values that are not plain numbers, "abc" and "20abc", do not lead to a refusal either.
  for (std::string target : {"/api/domains?limit=1000000000", "/api/search?q=news&offset=1000000000",
                             "/api/feeds?limit=abc", "/api/tldDomains?tld=com&limit=20abc"}) {
    SCOPED_TRACE(target);
    auto r = server->client().Get(target, {{"Host", common::Settings::Get().dashboardHost}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // A database error could also be written into a reply with status 200, so the body is searched
    // as well.
    EXPECT_EQ(r->body.find("SQLSTATE"), std::string::npos);
  }
}

}  // namespace
