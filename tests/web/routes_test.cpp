/*
 * Starts the real route table on a loopback server and checks which reply a given host, path,
 * method and sign-in setting gets. The fixture moves the process into a directory of its own for
 * the whole suite, because static files are found relative to it, and builds a new crawler per
 * test. serve() registers the routes on that crawler and returns a running server; get() then
 * picks the virtual host by the Host header alone. State reaches the handlers through the
 * database, the crawler's cached statistics and started flag, and PDS_HOST in the environment.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/service_metrics.h"
#include "common/settings.h"
#include "common/time.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/pds_fake.h"
#include "web/routes.h"
#include "http/running_server.h"

namespace {

// The route table on a running server, in a working directory of its own that holds a
// "static" folder and, beside it, a file that must never be served.
class Routes : public support::DatabaseTest {
 public:
  // The base suite comes up first and goes down last. The old directory is saved before the
  // switch, and both files exist before a server starts.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    previousDir = std::filesystem::current_path();
    workDir = support::MakeTempDir("sorvane-routes");
    std::filesystem::create_directory(workDir / "static");
    support::WriteFile(workDir / "static" / "hello.txt", "hello from static\n");
    support::WriteFile(workDir / "secret.txt", "not for the web\n");
    std::filesystem::current_path(workDir);
  }
  // Leaves the directory before deleting it, so that the process is not left in one that no longer
  // exists, where relative paths and current_path() would fail.
  static void TearDownTestSuite() {
    std::filesystem::current_path(previousDir);
    std::filesystem::remove_all(workDir);
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  // A new crawler per test means that neither the cached statistics nor the started flag carries
  // over from the test before.
  void SetUp() override {
    TruncateAll();
    crawler = std::make_unique<core::Crawler>(db);
  }

  // Sign-in as a test stands it in: one public route and a guard that lets everything
  // through, marking what it wrapped.
  static web::SignIn passThroughSignIn() {
    web::SignIn signIn;
    signIn.routes.push_back({"/auth/login", [](const common::Request&, common::Response& res) {
                               res.set_content("sign-in page", "text/plain");
                             }});
    signIn.guard = [](web::Handler next) -> web::Handler {
      // next is captured by value because this handler is called after the guard itself has
      // returned. Tests tell a guarded reply from a public one by the header set here.
      return [next](const common::Request& req, common::Response& res) {
        res.set_header("X-Guarded", "yes");
        next(req, res);
      };
    };
    return signIn;
  }

  // A null signIn stands for a service without sign-in. The router is passed on by reference, so
  // the fixture owns it and it outlasts the server, which is a local of the test body. A second
  // call destroys the router of the first, so the earlier server has to be gone by then, as it is
  // when the health test loops.
  std::unique_ptr<webtest::RunningServer> serve(const web::SignIn* signIn) {
    router = std::make_unique<web::Router>();
    web::registerRoutes(*router, *crawler, signIn);
    return std::make_unique<webtest::RunningServer>(*router);
  }

  static httplib::Result get(webtest::RunningServer& server, const std::string& host, const std::string& path,
                             httplib::Headers extra = {}) {
    extra.emplace("Host", host);
    return server.client().Get(path, extra);
  }

  // ASSERT_TRUE needs a function returning void and leaves just this helper: a failed statement
  // marks the test as failed, but the test body runs on.
  void exec(const std::string& sql) {
    auto r = db->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  // Redirects record their click in the background; wait for it before the crawler goes.
  void waitForClicks(const std::string& code, int64_t expected) {
    // No real count is -1, so even an expected 0 is read from the database at least once.
    int64_t clicks = -1;
    // Polls at most 250 times with 20 ms between, about five seconds, and stops as soon as the
    // count matches.
    for (int i = 0; i < 250 && clicks != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)db->QueryRow("SELECT click_count FROM short_urls WHERE code = $1", code).Scan(&clicks);
    }
    EXPECT_EQ(clicks, expected);
  }

  // The statistics are swapped in as a whole, under the crawler's own lock and behind a pointer to
  // const. Whoever still holds the previous pointer keeps a complete old snapshot, since nothing
  // is edited in place.
  static void publishSnapshot(core::Crawler& c, core::DashboardStats s) {
    std::unique_lock lock(c.statsMu);
    c.cachedStats = std::make_shared<const core::DashboardStats>(std::move(s));
  }

  // Static because the suite's set-up and tear-down are static and run once for all its tests.
  static inline std::filesystem::path previousDir, workDir;
  // Declared before the router so that it is destroyed after it: the routes were registered with
  // this very object.
  std::unique_ptr<core::Crawler> crawler;
  std::unique_ptr<web::Router> router;
  const common::Settings& settings = common::Settings::Get();
};

// Pins the whole not-found reply, newline and charset included. The ASSERT returns before r is
// dereferenced when no reply came, and what names the path in the messages, since callers check
// many paths in a loop.
void expectNotFound(const httplib::Result& r, const std::string& what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, 404) << what;
  EXPECT_EQ(r->body, "404 page not found\n") << what;
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << what;
}

// Without sign-in the dashboard, the API and the sign-in paths answer with the plain 404, rather
// than with a login prompt or an unguarded page.
TEST_F(Routes, WithoutSignInOnlyTheRootAndStaticFilesAreServed) {
  auto server = serve(nullptr);
  for (std::string path : {"/dashboard", "/api/stats", "/api/domains", "/auth/login", "/auth/callback",
                           "/.well-known/jwks.json", "/favicon.ico"}) {
    expectNotFound(get(*server, settings.dashboardHost, path), path);
  }
  // The root redirect does not depend on sign-in: it still names /dashboard, which this same
  // server has just answered with a 404.
  auto root = get(*server, settings.dashboardHost, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->get_header_value("Location"), "/dashboard");
  auto file = get(*server, settings.dashboardHost, "/static/hello.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "hello from static\n");
}

TEST_F(Routes, WithSignInItsRoutesArePublicAndTheDashboardAndApiAreGuarded) {
  web::SignIn signIn = passThroughSignIn();
  auto server = serve(&signIn);

  auto login = get(*server, settings.dashboardHost, "/auth/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->body, "sign-in page");
  // Someone not yet signed in must be able to reach the sign-in page, so the routes in
  // signIn.routes are registered without the guard.
  EXPECT_FALSE(login->has_header("X-Guarded"));

  for (std::string path : {"/dashboard", "/api/stats"}) {
    auto r = get(*server, settings.dashboardHost, path);
    ASSERT_TRUE(r) << path;
    // Status 200 and the mark together show that the guard ran and then let the real handler
    // answer.
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("X-Guarded"), "yes") << path;
  }
  // Patterns are exact: nothing else under them is guarded or served.
  expectNotFound(get(*server, settings.dashboardHost, "/api/unknown"), "/api/unknown");
  expectNotFound(get(*server, settings.dashboardHost, "/dashboard/"), "/dashboard/");
  auto root = get(*server, settings.dashboardHost, "/");
  EXPECT_EQ(root->status, 302);
  EXPECT_FALSE(root->has_header("X-Guarded"));
  EXPECT_EQ(get(*server, settings.dashboardHost, "/static/hello.txt")->status, 200);
}

TEST_F(Routes, EveryEndpointOfTheApiIsGuarded) {
  // A guard that refuses everything: each path must reach it, and no handler may run.
  web::SignIn signIn;
  // The handler passed in is dropped, so a 401 points to the guard: a path missing from the route
  // table would give 404, and one registered without the guard would give its handler's own reply.
  signIn.guard = [](web::Handler) -> web::Handler {
    return [](const common::Request&, common::Response& res) { res.status = 401; };
  };
  auto server = serve(&signIn);
  // The list is written by hand and not taken from the route table, so a new API endpoint has to
  // be added here to be covered.
  for (std::string path :
       {"/dashboard", "/api/stats", "/api/allDomains", "/api/domainFeeds", "/api/feedInfo", "/api/feedItems",
        "/api/search", "/api/tlds", "/api/searchStats", "/api/tldDomains", "/api/revisitDomain",
        "/api/priorityCrawl", "/api/checkFeed", "/api/domainsByStatus", "/api/feedsByStatus", "/api/domains",
        "/api/feeds", "/api/setDomainStatus", "/api/filter", "/api/enablePublish", "/api/disablePublish",
        "/api/publishEnabled", "/api/publishDenied", "/api/publishCandidates", "/api/setPublishStatus",
        "/api/unpublishedItems", "/api/testPublish", "/api/deriveHandle", "/api/publishFeed", "/api/createAccount",
        "/api/publishFeedFull", "/api/updateProfile", "/api/languages", "/api/denyDomain", "/api/undenyDomain",
        "/api/dropDomain", "/api/tldStats", "/api/resetAllPublishing", "/api/refreshProfiles"}) {
    auto r = get(*server, settings.dashboardHost, path + "?host=example.com&url=https://example.com/feed");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
  }
}

TEST_F(Routes, TheRootHandlerChoosesByHostName) {
  // The one known short code: the table below expects a redirect for it on the short-link hosts
  // and a 404 elsewhere.
  exec("INSERT INTO short_urls (code, original_url) VALUES ('abc123', 'https://example.com/story')");
  support::PdsFake pds;  // the accounts directory's source, holding no feed account
  // An empty account list makes the directory page show its "No feeds available yet." text, by
  // which the loop below recognises it.
  pds.reply("com.atproto.sync.listRepos", 200, R"({"repos":[]})");
  // Set before the routes are registered. pds is declared before the server, so it is destroyed
  // after it and stays reachable while requests are answered.
  setenv("PDS_HOST", pds.url().c_str(), 1);
  auto server = serve(nullptr);
  struct Case {
    std::string host, path;
    int status;
    std::string location;  // empty: the 404 page, or the accounts directory for a 200
  };
  // Several hosts appear with and without a port, because clients send host:port when the port is
  // not the default one and the choice of handler must not depend on it.
  const Case cases[] = {
      {settings.shortLinkHost, "/abc123", 302, "https://example.com/story"},
      {settings.shortLinkHost + ":4321", "/abc123", 302, "https://example.com/story"},
      {settings.shortLinkHostLocal(), "/abc123", 302, "https://example.com/story"},
      {settings.shortLinkHostLocal() + ":4321", "/abc123", 302, "https://example.com/story"},
      {settings.shortLinkHost, "/", 404, ""},  // the redirect's own answer, not the dashboard's
      {settings.shortLinkHost, "/unknown", 404, ""},
      {settings.shortLinkHost, "/dashboard", 404, ""},
      // "/" on the service domain is the public accounts directory, not the dashboard.
      {settings.serviceDomain, "/", 200, ""},
      {settings.serviceDomain + ":4321", "/", 200, ""},
      {settings.serviceDomainLocal(), "/", 200, ""},
      {settings.serviceDomain, "/abc123", 404, ""},
      {settings.dashboardHost, "/", 302, "/dashboard"},
      {settings.dashboardHost + ":4321", "/", 302, "/dashboard"},
      {"127.0.0.1", "/", 302, "/dashboard"},
      {settings.dashboardHost, "/abc123", 404, ""},
      // Host names are compared exactly.
      {"URL." + settings.serviceDomain, "/abc123", 404, ""},
  };
  for (const auto& c : cases) {
    std::string what = c.host + c.path;
    auto r = get(*server, c.host, c.path);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    // A row expecting 200 has an empty location too, so it has to be taken before the 404 branch.
    if (c.status == 200) {
      EXPECT_NE(r->body.find("No feeds available yet."), std::string::npos) << what;
    } else if (c.location.empty()) {
      EXPECT_EQ(r->body, "404 page not found\n") << what;
    } else {
      EXPECT_EQ(r->get_header_value("Location"), c.location) << what;
    }
  }
  // Four rows lead to the story, one click each. The rows that end in a 404 add nothing to this
  // code's count.
  waitForClicks("abc123", 4);
}

TEST_F(Routes, HealthAndReadinessAnswerOnEveryHostUnguardedWithoutATable) {
  // The refusing guard: neither route may pass it.
  web::SignIn signIn;
  signIn.guard = [](web::Handler) -> web::Handler {
    return [](const common::Request&, common::Response& res) { res.status = 401; };
  };
  auto& m = common::metrics::Service();
  // Both set-ups are run: no sign-in, and a guard that would turn a guarded route into a 401. The
  // list type is spelled out because nullptr and &signIn differ in type, so none could be deduced.
  for (const web::SignIn* configured : std::initializer_list<const web::SignIn*>{nullptr, &signIn}) {
    auto server = serve(configured);
    // The short-link hosts matter most here: there an unregistered path is treated as a short
    // code, and the two probe paths must be matched before that.
    const std::string hosts[] = {settings.shortLinkHost, settings.shortLinkHostLocal() + ":4321",
                                 settings.serviceDomain, settings.dashboardHost, "127.0.0.1"};
    // The started flag decides readiness while the server stays up: false gives 503 here, and true
    // gives 200 further down.
    crawler->started.store(false);
    for (const auto& host : hosts) {
      auto ready = get(*server, host, "/readyz");
      ASSERT_TRUE(ready) << host;
      EXPECT_EQ(ready->status, 503) << host;
      EXPECT_EQ(ready->body, "starting\n") << host;
    }
    crawler->started.store(true);
    // Every table locked by another transaction: a statement on any of them would wait.
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    // ACCESS EXCLUSIVE conflicts even with the lock of a plain SELECT and is held until the
    // transaction ends. tx is declared after the server, so it is destroyed first, before the
    // server shuts down.
    ASSERT_TRUE(tx->Exec("LOCK TABLE domains, feeds, items, short_urls, clicks, oauth_sessions IN ACCESS EXCLUSIVE MODE"));
    // Read before the probes are sent: the counters belong to the process and already hold what
    // earlier requests added, so just their growth says something.
    uint64_t lookups = m.shortLinks.With({"redirected"}).Value() + m.shortLinks.With({"not_found"}).Value();
    uint64_t healthy = m.httpResponses.With({"/healthz", "200"}).Value();
    for (const auto& host : hosts) {
      for (const char* path : {"/healthz", "/readyz"}) {
        auto r = get(*server, host, path);
        ASSERT_TRUE(r) << host << path;
        EXPECT_EQ(r->status, 200) << host << path;
        EXPECT_EQ(r->body, "ok\n") << host << path;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      }
    }
    // Neither outcome of a short-link lookup has grown, so the probes were not tried as codes on
    // the short-link hosts.
    EXPECT_EQ(m.shortLinks.With({"redirected"}).Value() + m.shortLinks.With({"not_found"}).Value(), lookups);
    // Five hosts with one /healthz request each make the count rise by 5; the five /readyz replies
    // are not counted under this label.
    EXPECT_EQ(m.httpResponses.With({"/healthz", "200"}).Value() - healthy, std::size(hosts));
  }
}

TEST_F(Routes, RepliesAreCountedByPatternAndStatus) {
  auto server = serve(nullptr);
  auto& replies = common::metrics::Service().httpResponses;
  // Picks the counter for one pair of route label and status code and reads it afresh, so a call
  // before the requests and one after give the growth.
  auto count = [&](std::string_view route, std::string_view code) { return replies.With({route, code}).Value(); };
  uint64_t redirects = count("/", "302"), notFound = count("/", "404"), files = count("/static/", "200"),
           cleaned = count("(redirect)", "301");
  get(*server, settings.dashboardHost, "/");
  get(*server, settings.dashboardHost, "/");
  get(*server, settings.dashboardHost, "/nothing/here");
  get(*server, settings.dashboardHost, "/static/hello.txt");
  get(*server, settings.dashboardHost, "/static/../static/hello.txt");
  // The two requests for / give 302 twice. /nothing/here counts under /, the pattern that caught
  // it, and not under its own path. hello.txt counts once although it is asked for twice, because
  // the spelling with /../ gets a 301 to the cleaned path, which is counted under (redirect) and
  // which the client does not follow.
  EXPECT_EQ(count("/", "302") - redirects, 2u);
  EXPECT_EQ(count("/", "404") - notFound, 1u);
  EXPECT_EQ(count("/static/", "200") - files, 1u);
  EXPECT_EQ(count("(redirect)", "301") - cleaned, 1u);
  // This one goes down as well as up, so it is compared as it stands: with no request open it has
  // to be back at 0.
  EXPECT_EQ(common::metrics::Service().requestsInFlight.Value(), 0);
}

TEST_F(Routes, TheBotPageOnTheServiceDomainSaysWhoCrawlsAndHowToOptOut) {
  auto server = serve(nullptr);
  auto r = get(*server, settings.serviceDomain, "/bot");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // The user agent and the contact are taken from the settings, so a page with its own copies
  // would fail here once they change. The robots.txt lines are looked for as one piece, line break
  // included.
  for (const std::string& part : {settings.userAgent, std::string("User-agent: Sorvane\nDisallow: /\n"), settings.botContact})
    EXPECT_NE(r->body.find(part), std::string::npos) << part << " in\n" << r->body;
  // The page belongs to the service domain; on the dashboard host /bot is an unknown path like any
  // other.
  auto elsewhere = get(*server, settings.dashboardHost, "/bot");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
}

// Every page a browser shows, public or guarded, is refused to frames; one whose handler
// set no policy (a static HTML file) runs nothing.
TEST_F(Routes, NoPageCanBeFramed) {
  // Written into the folder the suite shares, where it stays until the suite ends.
  support::WriteFile(workDir / "static" / "page.html", "<p>static page</p>");
  support::PdsFake pds;
  setenv("PDS_HOST", pds.url().c_str(), 1);
  publishSnapshot(*crawler, core::DashboardStats{});
  web::SignIn signIn = passThroughSignIn();
  auto server = serve(&signIn);
  struct Case {
    std::string host, path, policyStart;
  };
  // policyStart holds just the beginning of a policy. For the directory page it allows images from
  // the account server's address and stops at sha256-, so the page's script can change without a
  // new hash being entered here.
  const Case cases[] = {
      {settings.serviceDomain, "/", "default-src 'none'; img-src 'self' " + pds.url() + "; script-src 'sha256-"},
      {settings.serviceDomain, "/bot", "default-src 'none'; object-src"},
      {settings.dashboardHost, "/dashboard", "default-src 'self'; script-src 'self'; style-src 'self'; object-src"},
      {settings.dashboardHost, "/static/page.html", "default-src 'none'; object-src"},
  };
  for (const Case& c : cases) {
    auto r = get(*server, c.host, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    const std::string policy = r->get_header_value("Content-Security-Policy");
    // The start and the end are compared and the middle is left free. frame-ancestors has to be
    // named in each policy because it does not fall back to default-src.
    EXPECT_TRUE(policy.starts_with(c.policyStart)) << c.path << ": " << policy;
    EXPECT_TRUE(policy.ends_with("; frame-ancestors 'none'")) << c.path << ": " << policy;
    // The older header tells the same to browsers that do not know frame-ancestors.
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << c.path;
  }
  // The address is that of a fake server that ends with this test, so it is taken out of the
  // environment again.
  unsetenv("PDS_HOST");
}

TEST_F(Routes, PatternsIgnoreHostAndMethod) {
  web::SignIn signIn = passThroughSignIn();
  auto server = serve(&signIn);
  // The short-link host gives a 404 for paths without a pattern of their own, yet /api/stats is
  // matched there just as on the dashboard host.
  auto stats = get(*server, settings.shortLinkHost, "/api/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  EXPECT_EQ(stats->get_header_value("Content-Type"), "application/json");

  // The get helper sends GET requests only, so these use a client directly and pass the Host
  // header themselves.
  auto client = server->client();
  auto posted = client.Post("/", {{"Host", settings.dashboardHost}}, "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 302);
  auto deleted = client.Delete("/api/stats", {{"Host", settings.dashboardHost}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
}

TEST_F(Routes, StatsComeFromTheSnapshotAsTwentyKeys) {
  core::DashboardStats s;
  // The fields get different numbers, 1 to 19, so two of them swapped in the JSON would show up.
  // The twentieth key is the time.
  s.TotalDomains = 1;
  s.HoldDomains = 2;
  s.PassDomains = 3;
  s.SkipDomains = 4;
  s.DeadDomains = 5;
  s.TotalFeeds = 6;
  s.PassFeeds = 7;
  s.SkipFeeds = 8;
  s.HoldFeeds = 9;
  s.DeadFeeds = 10;
  s.EmptyFeeds = 11;
  s.RSSFeeds = 12;
  s.AtomFeeds = 13;
  s.JSONFeeds = 14;
  s.UnknownFeeds = 15;
  s.HostsProcessed = 16;
  s.LivenessRate = 17;
  s.CrawlRate = 18;
  s.CheckRate = 19;
  // The 120000 microseconds come out as .12, without trailing zeros, and the offset of 7200
  // seconds as +02:00; the time is not converted to UTC.
  s.UpdatedAt = common::Time::FromCivil(2024, 5, 6, 7, 8, 9, 120000, 2 * 3600);
  publishSnapshot(*crawler, s);
  // The database is not asked: without its tables the reply is the same.
  exec("ALTER TABLE domains RENAME TO domains_away");
  web::SignIn signIn = passThroughSignIn();
  auto server = serve(&signIn);
  // A Range header leaves replies other than files whole.
  auto r = get(*server, settings.dashboardHost, "/api/stats?ignored=1", {{"Range", "bytes=0-3"}});
  // Renamed back before the first ASSERT, which could end the test and leave later ones without
  // the table.
  exec("ALTER TABLE domains_away RENAME TO domains");
  ASSERT_TRUE(r);
  // Had the range been honoured, the status would be 206 and the body just its first four bytes,
  // {"to.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // Compared as a whole, so the order of the keys and the closing newline are fixed too.
  EXPECT_EQ(r->body,
            "{\"total_domains\":1,\"hold_domains\":2,\"pass_domains\":3,\"skip_domains\":4,\"dead_domains\":5,"
            "\"total_feeds\":6,\"pass_feeds\":7,\"skip_feeds\":8,\"hold_feeds\":9,\"dead_feeds\":10,"
            "\"empty_feeds\":11,\"rss_feeds\":12,\"atom_feeds\":13,\"json_feeds\":14,\"unknown_feeds\":15,"
            "\"hosts_processed\":16,\"liveness_rate\":17,\"crawl_rate\":18,\"check_rate\":19,"
            "\"updated_at\":\"2024-05-06T07:08:09.12+02:00\"}\n");
}

TEST_F(Routes, DashboardPageShowsTheSnapshot) {
  core::DashboardStats s;
  // The numbers lie on both sides of the points where a comma is added: 999 stays as it is, 1000
  // becomes 1,000 and 1234567 becomes 1,234,567.
  s.TotalDomains = 1234567;
  s.PassDomains = 999;
  s.SkipDomains = 1000;
  s.HoldDomains = 0;
  s.DeadDomains = 42;
  s.LivenessRate = 6;
  s.CrawlRate = 12;
  s.CheckRate = 1500;
  s.TotalFeeds = 1000000;
  s.PassFeeds = 1;
  s.SkipFeeds = 2;
  s.HoldFeeds = 3;
  s.DeadFeeds = 4;
  s.EmptyFeeds = 5;
  s.RSSFeeds = 6000;
  s.AtomFeeds = 7;
  s.JSONFeeds = 8;
  s.UnknownFeeds = 9;
  // Expected on the page as 2024-12-31 23:05:09: the half second is dropped and the time keeps its
  // own offset. In UTC it would read 2025-01-01 04:05:09.
  s.UpdatedAt = common::Time::FromCivil(2024, 12, 31, 23, 5, 9, 500000, -5 * 3600);
  publishSnapshot(*crawler, s);
  web::SignIn signIn = passThroughSignIn();
  auto server = serve(&signIn);
  auto r = get(*server, settings.dashboardHost, "/dashboard");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
  const std::string& page = r->body;

  EXPECT_NE(page.find("<title>Sorvane Feed Crawler</title>"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("content=\"width=device-width"), std::string::npos);
  // The v numbers are part of the links in the page, so changing one there means changing it here.
  EXPECT_NE(page.find("href=\"/static/dashboard.css?v=118\""), std::string::npos);
  EXPECT_NE(page.find("src=\"/static/dashboard.js?v=122\""), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"icon\" href=\"/static/favicon.svg\""), std::string::npos);

  // One heading of the first level and one main landmark; the search and the view come first
  // in the main part, the counts after them.
  auto occurrences = [&](const std::string& text) {
    // Callers pass a tag without its closing bracket, so tags with attributes are counted as well.
    // The search resumes one character past each hit.
    size_t n = 0;
    for (size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("<h1"), 1u);
  EXPECT_EQ(occurrences("<main"), 1u);
  // Carried on through the three ordered loops below, so that head, counts and tail are checked as
  // one sequence.
  size_t last = 0;
  for (const char* head : {"<h1>Sorvane</h1>", "href=\"#publish=candidates\"", "<main id=\"main\">",
                           "id=\"searchForm\" role=\"search\"", "id=\"clearBtn\"", "<label for=\"searchInput\"",
                           "id=\"searchInput\"", "id=\"searchBtn\"", "id=\"outputCard\"", "<div id=\"output\"></div>",
                           "<h2>Domains</h2>"}) {
    size_t at = page.find(head);
    EXPECT_NE(at, std::string::npos) << head;
    EXPECT_GE(at, last) << head;
    // A missing piece gives npos, the largest size_t, which is then kept as last; the order
    // failures that follow it are a consequence of the first.
    last = at;
  }

  // Every count in page order, each after the one before.
  const std::pair<const char*, const char*> values[] = {
      {"totalDomains", "1,234,567"}, {"passDomains", "999"}, {"skipDomains", "1,000"}, {"holdDomains", "0"},
      {"deadDomains", "42"},         {"livenessRate", "6"},  {"crawlRate", "12"},     {"checkRate", "1,500"},
      {"totalFeeds", "1,000,000"},   {"passFeeds", "1"},     {"skipFeeds", "2"},      {"holdFeeds", "3"},
      {"deadFeeds", "4"},            {"emptyFeeds", "5"},    {"rssFeeds", "6,000"},   {"atomFeeds", "7"},
      {"jsonFeeds", "8"},            {"unknownFeeds", "9"},
  };
  for (auto [id, value] : values) {
    // The closing </ is part of the search, so that a 1 does not match the start of 1,000.
    size_t at = page.find("id=\"" + std::string(id) + "\">" + value + "</");
    EXPECT_NE(at, std::string::npos) << id;
    EXPECT_GT(at, last) << id;
    last = at;
    // checkRate is the last of the eight domain figures, and the others are already held before
    // it, so one comparison puts them all ahead of the Feeds heading.
    if (std::string(id) == "checkRate") {
      EXPECT_LT(at, page.find("<h2>Feeds</h2>"));
    }
  }
  // Fifteen filters for eighteen counts: the three per-minute rates are not among them. Feeds are
  // filtered by status or by type, domains by status. They are looked for anywhere in the page,
  // without regard to order.
  const char* cards[] = {
      "data-filter=\"domain\" data-status=\"all\"", "data-filter=\"domain\" data-status=\"pass\"",
      "data-filter=\"domain\" data-status=\"skip\"", "data-filter=\"domain\" data-status=\"hold\"",
      "data-filter=\"domain\" data-status=\"dead\"", "data-filter=\"feed\" data-status=\"all\"",
      "data-filter=\"feed\" data-status=\"pass\"",   "data-filter=\"feed\" data-status=\"skip\"",
      "data-filter=\"feed\" data-status=\"hold\"",   "data-filter=\"feed\" data-status=\"dead\"",
      "data-filter=\"feed\" data-type=\"empty\"",    "data-filter=\"feed\" data-type=\"rss\"",
      "data-filter=\"feed\" data-type=\"atom\"",     "data-filter=\"feed\" data-type=\"json\"",
      "data-filter=\"feed\" data-type=\"unknown\"",
  };
  for (const char* card : cards) EXPECT_NE(page.find(card), std::string::npos) << card;
  for (const char* label : {">liveness/min<", ">crawls/min<", ">checks/min<", ">Unknown<", ">JSON<"}) {
    EXPECT_NE(page.find(label), std::string::npos) << label;
  }

  // last still holds the place of the final count, so these pieces must all come after the counts.
  for (const char* tail : {"</main>", "<div id=\"updatedAt\">Last updated: 2024-12-31 23:05:09</div>", ">v189<",
                           "id=\"shortcutHelp\""}) {
    size_t at = page.find(tail);
    EXPECT_NE(at, std::string::npos) << tail;
    EXPECT_GT(at, last) << tail;
    last = at;
  }
}

TEST_F(Routes, NoPathLeavesTheStaticFolder) {
  auto server = serve(nullptr);
  auto client = server->client();
  // Each spelling comes down to /secret.txt once %2e is read as a dot, %2f as a slash, and the
  // path is cleaned. In /static/sub/../../secret.txt the first .. cancels sub and the second
  // cancels static. In /static//../secret.txt the doubled slash counts as one; otherwise the
  // result would be /static/secret.txt. The client sends the paths unaltered, so the cleaning seen
  // here is the server's.
  for (std::string path : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/%2E%2E/secret.txt",
                           "/static/..%2fsecret.txt", "/static/%2e%2e%2fsecret.txt", "/static/sub/../../secret.txt",
                           "/static/./../secret.txt", "/static//../secret.txt"}) {
    auto r = client.Get(path, {{"Host", settings.dashboardHost}});
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 301) << path;
    EXPECT_EQ(r->get_header_value("Location"), "/secret.txt") << path;
    // The file does exist beside the folder, so its text would appear here if a path got through
    // to it.
    EXPECT_EQ(r->body.find("not for the web"), std::string::npos) << path;
  }
  // Where the redirect leads: the root handler, which knows no such page.
  expectNotFound(client.Get("/secret.txt", {{"Host", settings.dashboardHost}}), "/secret.txt");

  // The folder's name without the final slash is redirected to the form with it, and the query is
  // kept.
  auto bare = client.Get("/static?x=1", {{"Host", settings.dashboardHost}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->get_header_value("Location"), "/static/?x=1");
  // A dot segment that stays inside the folder is redirected as well, not served in place, and
  // again the query is kept.
  auto dotted = client.Get("/static/./hello.txt?v=2", {{"Host", settings.dashboardHost}});
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->status, 301);
  EXPECT_EQ(dotted->get_header_value("Location"), "/static/hello.txt?v=2");
}

}  // namespace
