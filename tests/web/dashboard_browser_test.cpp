// The operator's pages in Chromium: the built service with sign-in through the local
// authorization server of the sign-in tests, a populated database and the real local PDS. The
// browser steps live in tests/browser (puppeteer-core and axe-core, installed with `npm ci`
// by scripts/test.sh); this binary prepares the world, runs them and reports their output.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../auth/sign_in_fixture.h"
#include "support/local_pds.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

// Registration happens while globals are initialized, before any test runs. SetUp checks the URL
// to learn whether the server really started.
support::LocalPds* const pds = support::LocalPds::Register();

// The output line that the test waits for spells this port out too, so both must change together.
constexpr int kPort = 4321;
const std::string kBase = "http://127.0.0.1:" + std::to_string(kPort);

// The first executable of these names on PATH (or a given absolute path); empty when none.
std::string findProgram(std::initializer_list<std::string> names) {
  // PATH may be unset, in which case the search below falls back to /usr/bin and /bin.
  const char* path = std::getenv("PATH");
  // The order of names outranks the order of directories: "node" in the last directory wins over
  // "nodejs" in the first. An absolute path that is not executable is passed over and the next
  // name is tried.
  for (const std::string& name : names) {
    if (name.starts_with("/")) {
      if (access(name.c_str(), X_OK) == 0) return name;
      continue;
    }
    std::string dirs = path ? path : "/usr/bin:/bin";
    // For "/usr/bin:/bin" the first pass takes characters 0 to 7 and moves start to 9; the second
    // finds no colon, sets end to 13 and start to 14, which is past the size and ends the loop.
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return "";
}

// Finds the browser tools first, then sets up the sign-in servers of the base class, and last
// makes a temporary directory for the service. A failed check in SetUp stops there, so the test
// body does not run and the later members stay empty.
class DashboardBrowser : public authtest::SignInTest {
 protected:
  void SetUp() override {
    node = findProgram({"node", "nodejs"});
    const char* given = std::getenv("CHROMIUM");
    // A path or name in CHROMIUM is tried first; if it leads to no executable, the usual names
    // still get their turn.
    chromium = findProgram({given ? given : "chromium", "chromium", "chromium-browser"});
    modules = support::SourceDir() / "tests" / "browser" / "node_modules";
    // A missing tool fails the test rather than skip it: scripts/test.sh installs all three.
    ASSERT_FALSE(node.empty()) << "node is not installed (scripts/deps.sh installs it)";
    ASSERT_FALSE(chromium.empty()) << "chromium is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(std::filesystem::exists(modules / "puppeteer-core"))
        << "the browser test packages are missing: npm ci --prefix tests/browser (scripts/test.sh runs it)";
    ASSERT_FALSE(pds->url().empty()) << "the local PDS did not start";
    SignInTest::SetUp();
    script.subject = "did:plc:alice";  // the browser signs in as alice.test
    dir = support::MakeTempDir("sorvane-browser");
    // The link puts the repository's static files into the directory handed to the service without
    // copying them.
    std::filesystem::create_directory_symlink(support::SourceDir() / "static", dir / "static");
  }
  void TearDown() override {
    SignInTest::TearDown();
    // TearDown runs even when SetUp stopped early, and dir is then still empty. The link to the
    // static files is removed as a link; remove_all does not follow it into the source tree.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Domains in every status, and feeds in every publishing state: a candidate with items, an
  // approved feed with a posted and a waiting item, a denied feed.
  void seed() {
    exec("INSERT INTO domains (host, tld, status, crawled_at, feeds_found, last_error) VALUES "
         "('dailysun', 'com', 'pass', '2024-05-01 10:00:00', 1, NULL), "
         "('news.example', 'org', 'pass', '2024-05-01 11:00:00', 1, NULL), "
         "('spam.example', 'net', 'skip', '2024-05-01 12:00:00', 1, 'denied by the operator'), "
         "('wait.example', 'io', 'hold', '0001-01-01 00:00:00', 1, NULL), "
         "('gone.example', 'de', 'dead', '0001-01-01 00:00:01', 0, 'connection refused')");
    // Each source_host joins the host and TLD of a domain above, such as 'news.example' and 'org'
    // to news.example.org. The dead domain has no feed, in line with its feeds_found of 0.
    exec("INSERT INTO feeds (url, type, title, description, language, site_url, discovered_at, status, "
         "source_host, tld, item_count, newest_item_date, publish_status, publish_account) VALUES "
         "('dailysun.com/feed', 'rss', 'Example Solar Daily', 'Solar power news every day', 'en', "
         " 'https://dailysun.com/', NOW(), 'pass', 'dailysun.com', 'com', 3, NOW(), 'hold', NULL), "
         "('news.example.org/rss.xml', 'atom', 'Org News', 'Solar and wind', 'de', 'https://news.example.org/', "
         " NOW(), 'pass', 'news.example.org', 'org', 2, NOW() - INTERVAL '1 day', 'pass', NULL), "
         "('spam.example.net/feed', 'rss', 'Cheap Solar Pills', NULL, 'en', NULL, NOW(), 'skip', "
         " 'spam.example.net', 'net', 1, NULL, 'skip', NULL), "
         "('wait.example.io/feed.json', 'json', 'Waiting Room', NULL, NULL, NULL, NOW(), 'hold', "
         " 'wait.example.io', 'io', 0, NULL, 'hold', NULL)");
    // The rows agree with the item_count set on each feed: 3, 2 and 1, with none for the feed that
    // has 0. Keep both in step when adding items.
    exec("INSERT INTO items (feed_url, guid, title, link, pub_date, discovered_at, published_at, published_uri) "
         "VALUES "
         "('dailysun.com/feed', 'e1', 'Solar farm opens', 'https://dailysun.com/1', NOW(), NOW(), NULL, NULL), "
         "('dailysun.com/feed', 'e2', 'Solar prices fall', 'https://dailysun.com/2', NOW() - INTERVAL '1 hour', "
         " NOW(), NULL, NULL), "
         "('dailysun.com/feed', 'e3', 'Panels on every roof', 'https://dailysun.com/3', NOW() - INTERVAL '2 hours', "
         " NOW(), NULL, NULL), "
         "('news.example.org/rss.xml', 'o1', 'Wind ahead', 'https://news.example.org/1', NOW(), NOW(), "
         " NOW(), 'at://did:plc:orgnews/app.bsky.feed.post/3kabc'), "
         "('news.example.org/rss.xml', 'o2', 'Solar behind', 'https://news.example.org/2', NOW(), NOW(), NULL, "
         " NULL), "
         "('spam.example.net/feed', 's1', 'Buy now', 'https://spam.example.net/1', NOW(), NOW(), NULL, NULL)");
    // The last 50 minutes of the statistics, and three kept checks of a feed.
    exec("INSERT INTO stats_history SELECT EXTRACT(EPOCH FROM m)::bigint / 60 % 1440, m, n, 2 * n, 3 * n, n % 5, "
         "10 * n, 100 - n, n % 3 FROM generate_series(1, 50) n, "
         "LATERAL (SELECT date_trunc('minute', NOW()) - make_interval(mins => n) AS m) t");
    // The checks run from oldest to newest: a full answer, a 304 without new items, and a failure
    // that has an error text and NULL in place of an HTTP status.
    exec("INSERT INTO feed_checks VALUES "
         "('dailysun.com/feed', 0, NOW() - INTERVAL '20 minutes', 200, false, 3, 150, NULL), "
         "('dailysun.com/feed', 1, NOW() - INTERVAL '10 minutes', 304, true, 0, 40, NULL), "
         "('dailysun.com/feed', 2, NOW() - INTERVAL '5 minutes', NULL, true, 0, 10000, 'connection refused')");
  }

  std::string node, chromium;
  std::filesystem::path modules, dir;
};

TEST_F(DashboardBrowser, OperatorTasksByKeyboardOnEverySizeWithoutSeriousAccessibilityFaults) {
  seed();
  // The authorization server's own page, where the user consents: it sends the browser back to
  // the service with a code for the sign-in the service pushed last.
  httplib::Server consent;
  consent.Get("/authorize", [this](const httplib::Request&, httplib::Response& res) {
    // A browser that arrives before the service has pushed a request gets a 400, as there is no
    // state to send back.
    auto pars = received("/oauth/par");
    if (pars.empty()) return void(res.status = 400);
    // The state must be the one the service itself pushed, since it is handed back on the callback
    // to tie the code to that sign-in. The last push is taken because the browser may sign in more
    // than once.
    const std::string state = support::ParseForm(pars.back().body)["state"];
    res.set_redirect(kBase + "/auth/callback?code=code-1&state=" + state + "&iss=https%3A%2F%2Fauth.test", 302);
  });
  // Binding before the thread starts makes the port number known for the browser's CONSENT_URL.
  // The thread then stays in listen_after_bind until the server is stopped.
  const int consentPort = consent.bind_to_any_port("127.0.0.1");
  std::thread consenting([&] { consent.listen_after_bind(); });
  while (!consent.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The base URL equals the address the consent page redirects to, so the callback reaches this
  // process. The one allowed handle is the account the browser signs in with. The two HTTP_
  // settings are passed on from this test's own environment.
  support::Process service(
      support::ServiceBinary(), dir,
      support::ServiceEnv(dbUrl, {{"OAUTH_COOKIE_SECRET", std::string(64, 'c')},
                                  {"OAUTH_PRIVATE_JWK", clientKey.privateJWK("client-kid").dump()},
                                  {"OAUTH_BASE_URL", kBase},
                                  {"HTTP_CONNECT_TO", std::getenv("HTTP_CONNECT_TO")},
                                  {"HTTP_CA_FILE", std::getenv("HTTP_CA_FILE")},
                                  {"HANDLE_RESOLVER_HOST", "resolver.test"},
                                  {"PLC_DIRECTORY_HOST", "plc.test"},
                                  {"DASHBOARD_ALLOWED_HANDLES", "alice.test"},
                                  {"DEFAULT_HANDLE_DOMAIN", "test"},
                                  {"SERVICE_DOMAIN", support::LocalPds::kHandleDomain},
                                  {"PDS_HOST", pds->url()},
                                  {"PDS_ADMIN_PASSWORD", pds->adminPassword()},
                                  {"FEED_PASSWORD", "feed-pass-browser"}}));
  ASSERT_TRUE(service.WaitForOutput("Dashboard running at http://0.0.0.0:4321\n")) << service.Stdout();
  // The output line alone does not prove that connections are accepted, so the port is polled as
  // well, for at most 500 x 10 ms = 5 seconds. A port that stays closed is not reported here but
  // shows up as a failed browser run.
  for (int i = 0; i < 500 && !support::PortOpen(kPort); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // By default the screenshots lie in the temporary directory and go with it in TearDown; set
  // SCREENSHOT_DIR to keep them.
  const std::filesystem::path shots =
      std::getenv("SCREENSHOT_DIR") ? std::filesystem::path(std::getenv("SCREENSHOT_DIR")) : dir / "screenshots";
  const std::filesystem::path log = dir / "browser.log";
  // The shell changes directory first because the script is named relative to it. The assignments
  // before node apply to that one command, and both output streams go to the log that is printed
  // on failure.
  const std::string command = "cd " + (support::SourceDir() / "tests" / "browser").string() + " && BASE_URL=" +
                              kBase + " CONSENT_URL=http://127.0.0.1:" + std::to_string(consentPort) +
                              " DIRECTORY_URL=http://sorvane.localhost:" + std::to_string(kPort) + "/ CHROMIUM=" +
                              chromium + " SCREENSHOT_DIR=" + shots.string() + " " + node +
                              " dashboard.test.js >" + log.string() + " 2>&1";
  const int status = std::system(command.c_str());
  // A failure here must not end the test, because the service and the consent thread still have to
  // be stopped below.
  EXPECT_EQ(status, 0) << support::ReadFile(log) << "\nservice output:\n" << service.Stdout();

  service.Signal(SIGTERM);
  // This also tests the shutdown: on SIGTERM the service has to exit by itself with status 0.
  EXPECT_EQ(service.Wait(), 0);
  // The order matters: the thread leaves listen_after_bind only once the server is stopped, so
  // joining first would wait forever.
  consent.stop();
  consenting.join();
}

}  // namespace
