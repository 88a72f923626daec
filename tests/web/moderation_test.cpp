// The six moderation endpoints served by the service's own listener, against a real
// PostgreSQL and a scripted PDS.
#include "moderation/moderation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "node/crawler.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/pds_fake.h"
#include "web/api_moderation.h"
#include "http/router.h"
#include "http/running_server.h"

namespace web {
namespace {

using support::JsonReply;
using support::Reply;
using support::ServedRequest;

// Given to the service as PDS_ADMIN_PASSWORD. The undeny test also searches the reply and the
// printed output for it.
constexpr char kPassword[] = "admin-SECRET";
// "Basic " + base64("admin:admin-SECRET")
constexpr char kAdminAuth[] = "Basic YWRtaW46YWRtaW4tU0VDUkVU";

// What get() hands back; a status of 0 means there was no reply.
struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
};

// A request made with get() travels through the local server and the router to a handler, which
// works on the suite's database through crawler and reaches the PDS at the address in PDS_HOST,
// here the fake. Tests then look at the reply, the calls the fake recorded and the rows left
// behind. The default PDS answers set below let an action succeed; a test replaces the ones it
// wants to fail.
class ModerationTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    // The working directory and the environment belong to the whole process, so TearDown has to
    // put both back.
    previous = std::filesystem::current_path();
    dir = support::MakeTempDir("sorvane-moderation");
    std::filesystem::current_path(dir);  // no pds.env
    setenv("PDS_HOST", pds.url().c_str(), 1);
    setenv("PDS_ADMIN_PASSWORD", kPassword, 1);
    // Handles resolve to "did:plc:" + their first label, except those of taken-down accounts
    // ("down...") and unknown ones; the PDS lists down1 (taken down) and an active account.
    pds.answer("com.atproto.identity.resolveHandle", [](const ServedRequest& r, Reply& out) {
      // "handle=alpha.sorvane.test" gives "alpha.sorvane.test", and its first label makes
      // did:plc:alpha.
      const std::string handle = r.query.substr(r.query.find('=') + 1);
      if (handle.starts_with("down") || handle.starts_with("unknown")) {
        out = JsonReply(400, R"({"error":"InvalidRequest","message":"Unable to resolve handle"})");
      } else {
        out = JsonReply(200, R"({"did":"did:plc:)" + handle.substr(0, handle.find('.')) + R"("})");
      }
    });
    pds.reply("com.atproto.sync.listRepos", 200,
              R"({"repos":[{"did":"did:plc:down1","head":"h","rev":"r","active":false,"status":"takendown"},)"
              R"({"did":"did:plc:live","head":"h","rev":"r","active":true}]})");
    // Names down1 when its DID is asked for and answers with an empty list otherwise, so an
    // account that cannot be resolved is found only if the service passes on the inactive DIDs
    // from the listing.
    pds.answer("com.atproto.admin.getAccountInfos", [](const ServedRequest& r, Reply& out) {
      std::string infos;
      if (r.query.find("dids=did:plc:down1") != std::string::npos)
        infos = R"({"did":"did:plc:down1","handle":"down1.sorvane.test","email":"x@sorvane.test"})";
      out = JsonReply(200, R"({"infos":[)" + infos + "]}");
    });
    pds.reply("com.atproto.admin.updateSubjectStatus", 200, "{}");
    pds.reply("com.atproto.admin.deleteAccount", 200, "");

    router.handle("/api/setDomainStatus", bind(handleAPISetDomainStatus));
    router.handle("/api/revisitDomain", bind(handleAPIRevisitDomain));
    router.handle("/api/priorityCrawl", bind(handleAPIPriorityCrawl));
    router.handle("/api/denyDomain", bind(handleAPIDenyDomain));
    router.handle("/api/undenyDomain", bind(handleAPIUndenyDomain));
    router.handle("/api/dropDomain", bind(handleAPIDropDomain));
    // Started last, once the routes it serves are in place.
    server = std::make_unique<webtest::RunningServer>(router);
  }
  void TearDown() override {
    // The server goes first, because its handlers use the environment and the directory that are
    // taken away next.
    server.reset();
    unsetenv("PDS_HOST");
    unsetenv("PDS_ADMIN_PASSWORD");
    // The process has to leave the temporary directory before it is deleted.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
  }

  // Turns a moderation handler into a route by supplying the crawler. The lambda keeps a pointer
  // to the fixture, so the route must not run once the fixture is gone.
  web::Handler bind(void (*handler)(core::Crawler&, const common::Request&, common::Response&)) {
    return [this, handler](const common::Request& req, common::Response& res) { handler(crawler, req, res); };
  }

  // Calls an endpoint and checks the nosniff header on the reply, errors included, so the tests
  // need not repeat it. Without a reply it records a failure and returns an empty Answer instead
  // of ending the test.
  Answer get(const std::string& target, bool post = false) {
    auto client = server->client();
    auto res = post ? client.Post(target) : client.Get(target);
    if (!res) {
      ADD_FAILURE() << target << ": no reply";
      return {};
    }
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << target;
    return {res->status, res->body, res->get_header_value("Content-Type")};
  }

  // The 5 misses and the fixed crawl time are marks: domainRow prints them, so a test sees whether
  // an action touched them. An empty lastError is stored as NULL. The key is given in two parts,
  // so news.example.com is "news.example" and "com".
  void domain(const std::string& host, const std::string& tld, const std::string& status,
              const std::string& lastError = "") {
    ASSERT_TRUE(
        db->Exec("INSERT INTO domains (host, tld, status, last_error, miss_count, crawled_at) "
                 "VALUES ($1, $2, $3, NULLIF($4, ''), 5, '2024-05-06 07:08:09')",
                 host, tld, status, lastError));
  }
  // The values are bound in another order than the parameters are declared: account comes last in
  // the SQL, after status and publish. An empty account is stored as NULL.
  void feed(const std::string& url, const std::string& sourceHost, const std::string& account,
            const std::string& status = "pass", const std::string& publish = "hold") {
    ASSERT_TRUE(
        db->Exec("INSERT INTO feeds (url, type, discovered_at, source_host, status, publish_status, "
                 "publish_account) VALUES ($1, 'rss', NOW(), $2, $3, $4, NULLIF($5, ''))",
                 url, sourceHost, status, publish, account));
  }
  // The guids are numbered from 0, so two items of one feed end in #0 and #1.
  void items(const std::string& feedURL, int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(db->Exec("INSERT INTO items (feed_url, guid, discovered_at) VALUES ($1, $2, NOW())", feedURL,
                           feedURL + "#" + std::to_string(i)));
  }

  // status|last_error|crawled_at|miss_count of a domain row, "none" without one.
  std::string domainRow(const std::string& host, const std::string& tld) {
    // A NULL anywhere in the concatenation would make the whole text NULL and read as 'none', so a
    // missing last_error is spelled out as 'NULL'. An untouched row with status pass and no error
    // reads "pass|NULL|2024-05-06 07:08:09|5".
    return text(
        "SELECT COALESCE((SELECT status || '|' || COALESCE(last_error, 'NULL') || '|' || crawled_at || '|' || "
        "miss_count FROM domains WHERE host = '" +
        host + "' AND tld = '" + tld + "'), 'none')");
  }
  // url status/publish_status, one per feed, by URL.
  std::string feedStates() {
    // string_agg skips NULL, so a feed with a NULL in either status would be missing from the
    // text.
    return text("SELECT string_agg(url || ' ' || status || '/' || publish_status, ', ' ORDER BY url) FROM feeds");
  }
  // Returns the JSON bodies of the recorded calls to one method and checks on the way that each
  // was a POST with the administrator's credentials. It suits the admin methods; resolveHandle
  // goes out without credentials and has to be read through pds.calls.
  std::vector<nlohmann::json> bodies(std::string_view methodId) {
    std::vector<nlohmann::json> out;
    for (const ServedRequest& r : pds.calls(methodId)) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.header("Authorization"), kAdminAuth);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  std::filesystem::path previous, dir;
  // Built together with the fixture object, before SetUp runs, so db has to be set by then.
  core::Crawler crawler{db};
  support::PdsFake pds;
  web::Router router;
  // Declared last, so even without TearDown it is destroyed before the router, the fake and the
  // crawler that its handlers use.
  std::unique_ptr<webtest::RunningServer> server;
};

TEST_F(ModerationTest, EveryEndpointNeedsAHost) {
  for (const char* path : {"/api/setDomainStatus", "/api/revisitDomain", "/api/priorityCrawl", "/api/denyDomain",
                           "/api/undenyDomain", "/api/dropDomain"}) {
    // A missing host, an empty one and a query with other parameters are answered alike.
    for (const std::string query : {"", "?host=", "?status=pass&other=1"}) {
      SCOPED_TRACE(path + query);
      Answer a = get(path + query);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, "host parameter required\n");
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    }
  }
  // The refusal comes before any work: no PDS call was made and no domain row was created.
  EXPECT_TRUE(pds.requests().empty());
  EXPECT_EQ(text("SELECT COUNT(*)::text FROM domains"), "0");
}

TEST_F(ModerationTest, SetStatusAcceptsOnlyHoldPassAndSkip) {
  domain("example", "org", "pass");
  // drop and dead are statuses a row can have, yet they cannot be set here. Case matters, and
  // skip%20 decodes to "skip " with its space kept, so neither PASS nor that one is accepted.
  for (const std::string query :
       {"host=example.org", "host=example.org&status=", "host=example.org&status=drop", "host=example.org&status=dead",
        "host=example.org&status=PASS", "host=example.org&status=skip%20"}) {
    SCOPED_TRACE(query);
    Answer a = get("/api/setDomainStatus?" + query);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "status must be 'hold', 'pass', or 'skip' (use /api/dropDomain for permanent deletion)\n");
  }
  EXPECT_EQ(domainRow("example", "org"), "pass|NULL|2024-05-06 07:08:09|5");
}

TEST_F(ModerationTest, SetStatusPassAndHoldChangeTheRowByItsKeyWithoutWww) {
  domain("example", "org", "hold", "timeout");
  domain("www.example", "org", "hold", "timeout");
  Answer pass = get("/api/setDomainStatus?host=www.example.org&status=pass");
  EXPECT_EQ(pass.status, 200);
  EXPECT_EQ(pass.contentType, "application/json");
  EXPECT_EQ(pass.body, R"({"host":"example.org","status":"pass"})"
                       "\n");
  // pass clears the error but keeps the crawl time and the misses.
  EXPECT_EQ(domainRow("example", "org"), "pass|NULL|2024-05-06 07:08:09|5");
  EXPECT_EQ(domainRow("www.example", "org"), "hold|timeout|2024-05-06 07:08:09|5");

  // Gives the row an error again, because pass has just cleared the one it had.
  ASSERT_TRUE(db->Exec("UPDATE domains SET last_error = 'refused'"));
  Answer hold = get("/api/setDomainStatus?host=example.org&status=hold");
  EXPECT_EQ(hold.body, R"({"host":"example.org","status":"hold"})"
                       "\n");
  EXPECT_EQ(domainRow("example", "org"), "hold|refused|2024-05-06 07:08:09|5");  // hold keeps the error

  // A key without a row is still answered as done.
  Answer unknown = get("/api/setDomainStatus?host=nothere.org&status=pass");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"host":"nothere.org","status":"pass"})"
                          "\n");
  // Still the two rows from the start: the update adds none for an unknown key.
  EXPECT_EQ(text("SELECT COUNT(*)::text FROM domains"), "2");

  // A top-level domain the database does not know fails the update itself.
  Answer refused = get("/api/setDomainStatus?host=example.notatld&status=hold");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "database error\n");
}

TEST_F(ModerationTest, RevisitMakesTheDomainUncheckedAndKeepsItsMisses) {
  domain("news.example", "com", "hold", "timeout");
  domain("www.blog", "com", "drop");
  domain("blog", "com", "skip");
  Answer a = get("/api/revisitDomain?host=news.example.com");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"host":"news.example.com","status":"queued"})"
                    "\n");
  // The crawl time goes back to year 1, which makes the domain unchecked, while the 5 misses stay.
  EXPECT_EQ(domainRow("news.example", "com"), "pass|NULL|0001-01-01 00:00:00|5");
  // The host is used as given: "www." is part of the key here.
  EXPECT_EQ(get("/api/revisitDomain?host=www.blog.com").body, R"({"host":"www.blog.com","status":"queued"})"
                                                              "\n");
  // A dropped domain comes back to pass this way too.
  EXPECT_EQ(domainRow("www.blog", "com"), "pass|NULL|0001-01-01 00:00:00|5");
  EXPECT_EQ(domainRow("blog", "com"), "skip|NULL|2024-05-06 07:08:09|5");
}

TEST_F(ModerationTest, DenyTakesEveryAccountDownOnceAndSkipsTheFeeds) {
  domain("news.example", "com", "pass");
  // Two feeds share the handle of alpha, one stores a DID, one has no account and one belongs to
  // another host. That makes 4 feeds and 2 accounts in the reply.
  feed("news.example.com/rss", "news.example.com", "alpha.sorvane.test", "pass", "pass");
  feed("news.example.com/atom", "news.example.com", "alpha.sorvane.test", "hold", "pass");
  feed("news.example.com/comments", "news.example.com", "did:plc:beta");
  feed("news.example.com/plain", "news.example.com", "");
  feed("other.example.com/rss", "other.example.com", "gamma.sorvane.test", "pass", "pass");

  Answer a = get("/api/denyDomain?host=news.example.com", /*post=*/true);  // any method
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body, R"({"success":true,"host":"news.example.com","action":"skip","feeds_affected":4,)"
                    R"("accounts_affected":2})"
                    "\n");

  // The stored handle is resolved on the PDS; a stored DID is used as it is.
  auto resolved = pds.calls("com.atproto.identity.resolveHandle");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].query, "handle=alpha.sorvane.test");
  // The lookup goes out without the administrator's credentials, unlike the takedowns below.
  EXPECT_EQ(resolved[0].header("Authorization"), "");
  auto takedowns = bodies("com.atproto.admin.updateSubjectStatus");
  ASSERT_EQ(takedowns.size(), 2u);
  EXPECT_EQ(takedowns[0], nlohmann::json::parse(R"({"subject":{"$type":"com.atproto.admin.defs#repoRef",
      "did":"did:plc:alpha"},"takedown":{"applied":true,"ref":"domain-skip"}})"));
  EXPECT_EQ(takedowns[1]["subject"]["did"], "did:plc:beta");

  // Both statuses become skip, whatever they were before. other.example.com shares the parent
  // domain but not the source host, so its feed stays.
  EXPECT_EQ(feedStates(),
            "news.example.com/atom skip/skip, news.example.com/comments skip/skip, news.example.com/plain skip/skip, "
            "news.example.com/rss skip/skip, other.example.com/rss pass/pass");
  EXPECT_EQ(domainRow("news.example", "com"), "skip|NULL|2024-05-06 07:08:09|5");
}

TEST_F(ModerationTest, UndenyGivesEveryFeedBackThePublishStatusItHadBeforeTheDeny) {
  domain("news.example", "com", "pass");
  // The three feeds start with the publish statuses pass, hold and skip.
  feed("news.example.com/approved", "news.example.com", "", "pass", "pass");
  feed("news.example.com/never", "news.example.com", "", "pass", "hold");
  feed("news.example.com/denied", "news.example.com", "", "hold", "skip");
  EXPECT_EQ(get("/api/denyDomain?host=news.example.com").status, 200);
  // A second deny (or a skip by status) keeps what the first one remembered.
  EXPECT_EQ(get("/api/setDomainStatus?host=news.example.com&status=skip").status, 200);
  EXPECT_EQ(feedStates(),
            "news.example.com/approved skip/skip, news.example.com/denied skip/skip, news.example.com/never skip/skip");

  // All 3 feeds are restored, but publishing_restored counts just the 1 whose publish status
  // returns to pass.
  Answer a = get("/api/undenyDomain?host=news.example.com");
  EXPECT_EQ(a.body, R"({"success":true,"host":"news.example.com","action":"restore","feeds_affected":3,)"
                    R"("publishing_restored":1})"
                    "\n");
  // The crawl status is not remembered: the denied feed had hold before and comes back as pass.
  // Its publish status stays skip, because it was skip before the deny.
  EXPECT_EQ(feedStates(),
            "news.example.com/approved pass/pass, news.example.com/denied pass/skip, news.example.com/never pass/hold");
}

TEST_F(ModerationTest, SetStatusSkipIsTheDenyActionOnTheHostWithoutWww) {
  domain("example", "org", "pass");
  feed("example.org/feed", "example.org", "alpha.sorvane.test", "pass", "pass");
  Answer a = get("/api/setDomainStatus?host=www.example.org&status=skip");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"success":true,"host":"example.org","action":"skip","feeds_affected":1,)"
                    R"("accounts_affected":1})"
                    "\n");
  EXPECT_EQ(pds.calls("com.atproto.admin.updateSubjectStatus").size(), 1u);
  EXPECT_EQ(feedStates(), "example.org/feed skip/skip");
  EXPECT_EQ(domainRow("example", "org"), "skip|NULL|2024-05-06 07:08:09|5");
}

TEST_F(ModerationTest, WithoutFeedsOrCredentialsThePdsIsLeftAlone) {
  struct Case {
    std::string name, host, password, body;
  };
  // Counts of zero are left out of the reply. Without feeds neither feeds_affected nor
  // accounts_affected appears; without a password the feed is still counted and skipped, but no
  // account is.
  const std::vector<Case> cases = {
      {"no feeds", "quiet.example.com", kPassword,
       R"({"success":true,"host":"quiet.example.com","action":"skip"})"
       "\n"},
      {"no administrator password", "news.example.com", "",
       R"({"success":true,"host":"news.example.com","action":"skip","feeds_affected":1})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TruncateAll();
    // Clears the recorded calls, so the empty request list below speaks for this case alone.
    pds.reset();
    domain("quiet.example", "com", "pass");
    domain("news.example", "com", "pass");
    feed("news.example.com/rss", "news.example.com", "alpha.sorvane.test");
    // An empty password in the case means that the variable is absent, not that it is set to an
    // empty string.
    if (c.password.empty()) {
      unsetenv("PDS_ADMIN_PASSWORD");
    } else {
      setenv("PDS_ADMIN_PASSWORD", c.password.c_str(), 1);
    }
    Answer a = get("/api/denyDomain?host=" + c.host);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    EXPECT_TRUE(pds.requests().empty());
  }
}

TEST_F(ModerationTest, UndenyRestoresTheDomainAndListsEachAccountThePdsRefuses) {
  domain("news.example", "com", "skip", "timeout");
  // The accounts end in three ways: alpha resolves but its restore is refused, unknown cannot be
  // resolved or found, and down1 cannot be resolved but is found through the listing.
  feed("news.example.com/rss", "news.example.com", "alpha.sorvane.test", "skip", "skip");
  feed("news.example.com/atom", "news.example.com", "unknown.sorvane.test", "skip", "hold");
  feed("news.example.com/podcast", "news.example.com", "down1.sorvane.test", "skip", "skip");
  // What the deny remembered; a feed denied without a memory of its status is not approved.
  exec("UPDATE feeds SET publish_status_before_deny = 'pass' WHERE url = 'news.example.com/rss'");
  // With these two set, rss returns to pass and atom to skip. The podcast feed has no remembered
  // status and comes back as hold.
  exec("UPDATE feeds SET publish_status_before_deny = 'skip' WHERE url = 'news.example.com/atom'");
  // Replaces the default answer: the PDS refuses alpha and accepts the rest, so one account's
  // failure can be told from a failure of the whole action.
  pds.answer("com.atproto.admin.updateSubjectStatus", [](const ServedRequest& r, Reply& out) {
    out = r.body.find("did:plc:alpha") != std::string::npos
              ? JsonReply(500, R"({"error":"InternalServerError","message":"boom"})")
              : JsonReply(200, "{}");
  });

  ::testing::internal::CaptureStdout();
  Answer a = get("/api/undenyDomain?host=news.example.com");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.status, 200);
  // The action succeeds although two accounts failed. accounts_affected is 1 for down1,
  // publishing_restored is 1 for the rss feed, and each failure is listed under the handle stored
  // with the feed.
  EXPECT_EQ(nlohmann::json::parse(a.body), nlohmann::json::parse(R"({"success":true,"host":"news.example.com",
      "action":"restore","feeds_affected":3,"publishing_restored":1,"accounts_affected":1,"account_errors":[
      "alpha.sorvane.test: restore account failed: 500 Internal Server Error - {\"error\":\"InternalServerError\",\"message\":\"boom\"}",
      "unknown.sorvane.test: resolve handle failed: 400 Bad Request - {\"error\":\"InvalidRequest\",\"message\":\"Unable to resolve handle\"}"]})"));
  // The error texts quote the PDS reply, so both the answer and the captured output are searched
  // for the password.
  EXPECT_EQ(a.body.find(kPassword), std::string::npos);
  EXPECT_EQ(printed.find(kPassword), std::string::npos);

  // The taken-down account that no longer resolves is found among the inactive ones, with
  // one listing for the whole action and the administrator's view of those accounts only.
  EXPECT_EQ(pds.calls("com.atproto.sync.listRepos").size(), 1u);
  EXPECT_EQ(pds.calls("com.atproto.sync.listRepos")[0].query, "limit=1000");
  auto infos = pds.calls("com.atproto.admin.getAccountInfos");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].query, "dids=did:plc:down1");
  EXPECT_EQ(infos[0].header("Authorization"), kAdminAuth);
  auto restores = bodies("com.atproto.admin.updateSubjectStatus");
  // These are alpha and down1. No call is made for unknown, as there is no DID to name.
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(restores[0], nlohmann::json::parse(R"({"subject":{"$type":"com.atproto.admin.defs#repoRef",
      "did":"did:plc:alpha"},"takedown":{"applied":false}})"));
  EXPECT_EQ(restores[1]["subject"]["did"], "did:plc:down1");
  // Every feed is checked again, each with the publish status it had before the deny.
  EXPECT_EQ(feedStates(),
            "news.example.com/atom pass/skip, news.example.com/podcast pass/hold, news.example.com/rss pass/pass");
  // COUNT of a column skips NULL, so 0 means that the remembered statuses are cleared along with
  // the restore.
  EXPECT_EQ(text("SELECT COUNT(publish_status_before_deny) FROM feeds"), "0");
  EXPECT_EQ(domainRow("news.example", "com"), "pass|NULL|2024-05-06 07:08:09|5");
}

TEST_F(ModerationTest, AHandleThatCannotBeFoundIsAnAccountErrorOfItsOwn) {
  struct Case {
    std::string name;
    // The answer to the first listing; a second page, if one is asked for, is an empty list.
    Reply listRepos;
    std::string error;
    std::vector<std::string> listings;  // the queries of listRepos
  };
  // The fake refuses handles that start with "down", so down7 sends the service to the listing. If
  // the search ends without a match, this first error is the one reported; if the listing itself
  // fails, the listing's error takes its place.
  const std::string resolveError =
      R"(resolve handle failed: 400 Bad Request - {"error":"InvalidRequest","message":"Unable to resolve handle"})";
  // In the first case the cursor leads to a second page. did:plc:a is inactive, but the fake has
  // no handle for it, so the search goes on and ends with nothing.
  const std::vector<Case> cases = {
      {"listed on two pages, not among them",
       JsonReply(200, R"({"cursor":"1700000000000::did:plc:a","repos":[{"did":"did:plc:a","active":false}]})"),
       resolveError,
       {"limit=1000", "limit=1000&cursor=1700000000000::did:plc:a"}},
      {"listing refused",
       JsonReply(500, R"({"error":"InternalServerError"})"),
       R"(list repos failed: 500 Internal Server Error - {"error":"InternalServerError"})",
       {"limit=1000"}},
      {"listing undecodable",
       JsonReply(200, R"({"repos":7})"),
       "decode com.atproto.sync.listRepos reply: cannot use value() with number",
       {"limit=1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TruncateAll();
    domain("news.example", "com", "skip");
    feed("news.example.com/rss", "news.example.com", "down7.sorvane.test", "skip", "skip");
    // The fake is not reset between these cases and its calls add up, so this index marks where
    // the case begins.
    const size_t before = pds.calls("com.atproto.sync.listRepos").size();
    pds.script("com.atproto.sync.listRepos", {c.listRepos, JsonReply(200, R"({"repos":[]})")});
    // Called directly, not through the endpoint, so that the fields of the result can be checked
    // one by one.
    moderation::DomainActionResult result = moderation::dropDomain(crawler, "news.example.com");
    // A failed account does not stop the drop, but without a DID no deletion may be sent for it.
    EXPECT_TRUE(result.Success);
    EXPECT_EQ(result.AccountsAffected, 0);
    EXPECT_EQ(result.AccountErrors, std::vector<std::string>{"down7.sorvane.test: " + c.error});
    EXPECT_TRUE(pds.calls("com.atproto.admin.deleteAccount").empty());
    std::vector<std::string> listings;
    auto calls = pds.calls("com.atproto.sync.listRepos");
    for (size_t i = before; i < calls.size(); ++i) listings.push_back(calls[i].query);
    EXPECT_EQ(listings, c.listings);
  }
}

TEST_F(ModerationTest, UndenyAndDropActOnlyOnASkippedDomain) {
  struct Case {
    std::string path, host;
    int status;
    std::string body;
  };
  // None of these three is skipped. The dropped one shows that an undeny cannot bring a domain
  // back after a drop.
  domain("live.example", "com", "pass");
  domain("held.example", "com", "hold");
  domain("gone.example", "com", "drop");
  feed("live.example.com/rss", "live.example.com", "alpha.sorvane.test");
  // An unknown top-level domain is answered as 404 here, because the status is looked up first,
  // while setDomainStatus answers 500 for it from the update itself.
  const std::vector<Case> cases = {
      {"/api/undenyDomain", "unknown.example.com", 404, "domain not found"},
      {"/api/dropDomain", "unknown.example.com", 404, "domain not found"},
      {"/api/dropDomain", "www.live.example.com", 404, "domain not found"},    // the host is taken as given
      {"/api/undenyDomain", "live.example.notatld", 404, "domain not found"},  // the lookup fails
      {"/api/undenyDomain", "live.example.com", 400, "domain is not skipped"},
      {"/api/undenyDomain", "gone.example.com", 400, "domain is not skipped"},
      {"/api/dropDomain", "live.example.com", 400, "domain must be skipped before dropping"},
      {"/api/dropDomain", "held.example.com", 400, "domain must be skipped before dropping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.host);
    Answer a = get(c.path + "?host=" + c.host);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body + "\n");
  }
  // The status is checked before the PDS is contacted, so the account of the live feed is left
  // alone as well.
  EXPECT_TRUE(pds.requests().empty());
  EXPECT_EQ(feedStates(), "live.example.com/rss pass/hold");
  EXPECT_EQ(domainRow("live.example", "com"), "pass|NULL|2024-05-06 07:08:09|5");
}

TEST_F(ModerationTest, DropDeletesAccountsFeedsAndTheItemsNoShortLinkHolds) {
  domain("news.example", "com", "skip");
  feed("news.example.com/rss", "news.example.com", "alpha.sorvane.test", "skip", "skip");
  feed("news.example.com/linked", "news.example.com", "", "skip", "skip");
  feed("other.example.com/rss", "other.example.com", "", "pass", "pass");
  items("news.example.com/rss", 2);
  items("news.example.com/linked", 2);
  items("other.example.com/rss", 1);
  // The link points to the second item of the linked feed, #1; #0 has no link of its own.
  exec(
      "INSERT INTO short_urls (code, original_url, item_id, feed_url) SELECT 'abc', 'https://x', id, feed_url "
      "FROM items WHERE guid = 'news.example.com/linked#1'");

  Answer a = get("/api/dropDomain?host=news.example.com");
  EXPECT_EQ(a.status, 200);
  // Both feeds of the host go, but items_deleted is 2, not 4: the two items of the rss feed. The
  // linked feed has no account, so a single deletion reaches the PDS.
  EXPECT_EQ(a.body, R"({"success":true,"host":"news.example.com","action":"drop","feeds_affected":2,)"
                    R"("items_deleted":2,"accounts_affected":1})"
                    "\n");
  auto deletions = bodies("com.atproto.admin.deleteAccount");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0], nlohmann::json::parse(R"({"did":"did:plc:alpha"})"));

  EXPECT_EQ(feedStates(), "other.example.com/rss pass/pass");
  // A short link to one item keeps all of that feed's items.
  EXPECT_EQ(text("SELECT string_agg(guid, ' ' ORDER BY guid) FROM items"),
            "news.example.com/linked#0 news.example.com/linked#1 other.example.com/rss#0");
  // The row stays, so the import does not bring the domain back.
  EXPECT_EQ(domainRow("news.example", "com"), "drop|NULL|2024-05-06 07:08:09|5");
}

TEST_F(ModerationTest, AFailedDatabaseStepChangesNothingAndRepliesWithoutTheDatabaseText) {
  // The trigger puts its table's name in the error, so an update of feeds fails with "feeds
  // locked" and the cause tells which statement was stopped.
  exec(
      "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger AS $$ "
      "BEGIN RAISE EXCEPTION '% locked', TG_TABLE_NAME; END $$ LANGUAGE plpgsql");
  // One failing database step of one action: the trigger that stops it, the request that runs into
  // it, and what the PDS has seen by then.
  struct Case {
    std::string trigger;  // "<BEFORE event> ON <table>"
    std::string target;
    std::string cause;      // logged, never sent
    std::string pdsMethod;  // called before the failure; empty for none
  };
  // Deny, undeny and drop are stopped once at the feeds and once at the domain, so whichever of
  // the two writes ran first has to be undone. The PDS call has already gone out by then and is
  // not part of what the database can undo. Setting pass or hold and revisiting write to domains
  // without a PDS call.
  const std::vector<Case> cases = {
      {"UPDATE ON feeds", "/api/denyDomain?host=news.example.com",
       "failed to update feeds: ERROR: feeds locked (SQLSTATE P0001)", "com.atproto.admin.updateSubjectStatus"},
      {"UPDATE ON domains", "/api/denyDomain?host=news.example.com",
       "failed to update domain status: ERROR: domains locked (SQLSTATE P0001)",
       "com.atproto.admin.updateSubjectStatus"},
      {"UPDATE ON feeds", "/api/setDomainStatus?host=news.example.com&status=skip",
       "failed to update feeds: ERROR: feeds locked (SQLSTATE P0001)", "com.atproto.admin.updateSubjectStatus"},
      {"UPDATE ON feeds", "/api/undenyDomain?host=skipped.example.com",
       "failed to update feeds: ERROR: feeds locked (SQLSTATE P0001)", "com.atproto.admin.updateSubjectStatus"},
      {"UPDATE ON domains", "/api/undenyDomain?host=skipped.example.com",
       "failed to update domain status: ERROR: domains locked (SQLSTATE P0001)",
       "com.atproto.admin.updateSubjectStatus"},
      {"DELETE ON feeds", "/api/dropDomain?host=skipped.example.com",
       "failed to delete feeds: ERROR: feeds locked (SQLSTATE P0001)", "com.atproto.admin.deleteAccount"},
      {"UPDATE ON domains", "/api/dropDomain?host=skipped.example.com",
       "failed to update domain status: ERROR: domains locked (SQLSTATE P0001)", "com.atproto.admin.deleteAccount"},
      {"UPDATE ON domains", "/api/setDomainStatus?host=news.example.com&status=pass",
       "ERROR: domains locked (SQLSTATE P0001)", ""},
      {"UPDATE ON domains", "/api/setDomainStatus?host=news.example.com&status=hold",
       "ERROR: domains locked (SQLSTATE P0001)", ""},
      {"UPDATE ON domains", "/api/revisitDomain?host=news.example.com", "ERROR: domains locked (SQLSTATE P0001)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " with " + c.trigger + " refused");
    TruncateAll();
    pds.reset();
    // The admin answers are set again after the reset. The feeds store DIDs, so no answer for
    // resolveHandle is needed.
    pds.reply("com.atproto.admin.updateSubjectStatus", 200, "{}");
    pds.reply("com.atproto.admin.deleteAccount", 200, "");
    domain("news.example", "com", "pass");
    domain("skipped.example", "com", "skip");
    feed("news.example.com/rss", "news.example.com", "did:plc:news");
    feed("skipped.example.com/rss", "skipped.example.com", "did:plc:skipped", "skip", "skip");
    const std::string before = feedStates();
    // The last word of the trigger text: "UPDATE ON feeds" gives "feeds", the table that DROP
    // TRIGGER needs.
    const std::string table = c.trigger.substr(c.trigger.rfind(' ') + 1);
    // A statement trigger fires even when no row matches. It is created after the rows are in
    // place.
    exec("CREATE TRIGGER refuse BEFORE " + c.trigger + " FOR EACH STATEMENT EXECUTE FUNCTION refuse()");
    Answer a = get(c.target);
    // Dropped before the checks, because the next case creates a trigger of the same name, often
    // on the same table.
    exec("DROP TRIGGER refuse ON " + table);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "database error\n");
    // The cause holds the table name and the SQL state, which must not reach the client; the reply
    // is the same short text for every case.
    EXPECT_EQ(a.body.find(c.cause), std::string::npos);
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    // Deny, undeny and drop have made their one call before the database failed. The other actions
    // make none, and for them the method name is empty.
    EXPECT_EQ(pds.calls(c.pdsMethod).size(), c.pdsMethod.empty() ? 0u : 1u);
    EXPECT_EQ(feedStates(), before);  // the action is undone as a whole
  }
}

}  // namespace
}  // namespace web
