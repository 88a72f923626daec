// The publish loop with a fleet of two real PDS hosts, each behind a local proxy that counts
// the requests; the second proxy can answer 429 as the PDS does when a rate limit is spent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "web/accounts_directory.h"
#include "web/api_publish.h"
#include "node/crawler.h"
#include "pds/pds_settings.h"
#include "moderation/moderation.h"
#include "publish/publish_loop.h"
#include "publish_rows.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/local_pds.h"
#include "support/rate_limit_proxy.h"

namespace publish {
namespace {

// Both PDSs are registered while the namespace's variables are initialised, before main runs, so
// SetUpTestSuite can ask them for their URLs and admin passwords.
support::LocalPds* const first = support::LocalPds::Register();
support::LocalPds* const second = support::LocalPds::Register();

using Clock = std::chrono::system_clock;
using common::Time;

// One value serves the settings built by fleet(), the FEED_PASSWORD variable and the form body of
// the manual publish request; these have to agree for an account made by the loop to be usable by
// the handlers.
const std::string kFeedPassword = "fleet-feed-pass";

// The 429 window of the rate limit case: short in the suite, SORVANE_RATE_WINDOW_SECONDS
// seconds when given.
std::chrono::seconds rateWindow() {
  // An empty variable counts as unset and gives 3 seconds. The text should be a positive whole
  // number, because atoi reads anything that does not start with digits as 0.
  const char* given = std::getenv("SORVANE_RATE_WINDOW_SECONDS");
  return std::chrono::seconds(given && *given ? std::atoi(given) : 3);
}

// Fixture that puts the publish loop and the web handlers in front of the two proxies, while the
// checks read the real PDSs directly. Direct reads add nothing to the proxies' call lists and are
// not affected by a limit set on a proxy.
class PdsFleetLive : public support::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    support::DatabaseTest::SetUpTestSuite();
    // A failed assertion returns from here before the proxies are built, so both pointers stay
    // null and SetUp fails each test instead of letting it dereference them.
    ASSERT_FALSE(first->url().empty() || second->url().empty()) << "the local PDSs did not start";
    proxyA = new support::RateLimitProxy(first->url());
    proxyB = new support::RateLimitProxy(second->url());
  }
  static void TearDownTestSuite() {
    delete proxyA;
    delete proxyB;
    support::DatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    ASSERT_NE(proxyA, nullptr);
    TruncateAll();
  }

  // Each host is named by its proxy's URL but carries the admin password of the PDS behind it.
  // That proxy URL is what the tests expect in feeds.publish_pds. The same limit applies to each
  // host, so fleet(10) has room for 20 accounts.
  static PdsSettings fleet(int limit) {
    PdsSettings settings{"", "", kFeedPassword};
    settings.fleet = {{proxyA->url(), first->adminPassword(), limit}, {proxyB->url(), second->adminPassword(), limit}};
    return settings;
  }

  // Runs the body with stdout captured and returns what it printed. GoogleTest allows one stdout
  // capture at a time, so the body must not call this helper again.
  std::string quietly(auto&& body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
  }

  // Cycles until a cycle publishes nothing more (at most `cycles`); the loop's output.
  std::string publishAll(PublishLoop& loop, int cycles = 10) {
    std::string out;
    for (int i = 0; i < cycles; ++i) {
      // The count is compared around the cycle, so a run that publishes anything ends with one
      // extra idle cycle, unless the cycle cap comes first.
      const int64_t before = publishedCount();
      out += quietly([&] { loop.RunCycle(); });
      if (publishedCount() == before) break;
    }
    return out;
  }

  int64_t publishedCount() {
    int64_t n = 0;
    // ASSERT_ macros return without a value and cannot be used in a function that returns one, so
    // this helper and postsOf record a failure with EXPECT_ and still return a number.
    EXPECT_TRUE(db->QueryRow("SELECT COUNT(*) FROM items WHERE published_at IS NOT NULL").Scan(&n));
    return n;
  }

  // Posts in the repo of the account, read from its own PDS.
  size_t postsOf(const std::string& pdsURL, const std::string& did) {
    // Only one page of at most 100 records is read, which is enough because no account in these
    // tests gets more than a few posts.
    auto reply = client.Get(pdsURL + "/xrpc/com.atproto.repo.listRecords?repo=" + did +
                            "&collection=app.bsky.feed.post&limit=100");
    EXPECT_TRUE(reply && reply->status == 200);
    if (!reply || reply->status != 200) return 0;
    return nlohmann::json::parse(reply->body)["records"].size();
  }

  // Requests of a method per account, by the body's key (identifier, repo).
  static std::map<std::string, int> perAccount(const std::vector<support::ServedRequest>& calls, const char* key) {
    std::map<std::string, int> counts;
    // A call whose JSON lacks the key is counted under an empty name rather than dropped; a body
    // that is not JSON makes the parse throw.
    for (const auto& call : calls) ++counts[nlohmann::json::parse(call.body).value(key, "")];
    return counts;
  }

  // Adds items numbered from `from` to each feed, and creates the feed rows only when `from` is 0.
  // A later call therefore has to pass the next unused number: (prefix, 25, 3) makes g0 to g2,
  // then (prefix, 25, 1, 3) adds only g3 to the same feeds.
  void addFeeds(const std::string& prefix, int feeds, int items, int from = 0) {
    // An item's time is this base plus i * 100 + f minutes, so item 1 of feed 2 is dated 102
    // minutes later, at 09:42. With fewer than 100 feeds no two items of one prefix share a time.
    const Time t = Time::FromCivil(2024, 6, 1, 8, 0, 0, 0, 0);
    for (int f = 0; f < feeds; ++f) {
      const std::string url = prefix + std::to_string(f) + ".com/feed";
      if (from == 0) rows::addFeed(*db, {.url = url, .title = "Feed " + prefix + std::to_string(f)});
      for (int i = from; i < from + items; ++i)
        rows::addItem(*db, {url, "g" + std::to_string(i), t.Add(std::chrono::minutes(i * 100 + f)), "Item", ""});
    }
  }

  // The proxies live for the whole suite and their call lists carry over between tests, so a test
  // takes a count before the part it measures.
  static inline support::RateLimitProxy* proxyA = nullptr;
  static inline support::RateLimitProxy* proxyB = nullptr;
  core::Crawler crawler{db};
  common::http::Client client;
};

TEST_F(PdsFleetLive, HostsFillToTheirLimitsAndFeedsWithoutRoomWait) {
  const size_t sessionsBefore = proxyA->calls("com.atproto.server.createSession").size() +
                                proxyB->calls("com.atproto.server.createSession").size();
  // 25 feeds against two hosts of 10 leave 20 feeds with an account and 5 without; 20 feeds with 3
  // items each make the 60 posts expected below.
  addFeeds("fleet", 25, 3);
  {
    // This loop is destroyed at the end of the block, so the restarted one cannot use sessions it
    // held in memory.
    PublishLoop loop(crawler, fleet(10));
    loop.pause = std::chrono::milliseconds(0);
    const std::string out = publishAll(loop);

    std::map<std::string, int64_t> perHost;
    auto rowsByHost = db->Query("SELECT publish_pds, COUNT(*) FROM feeds WHERE publish_pds IS NOT NULL GROUP BY 1");
    ASSERT_TRUE(rowsByHost);
    for (const auto& row : *rowsByHost) {
      std::string host;
      int64_t n = 0;
      ASSERT_TRUE(row.Scan(&host, &n));
      perHost[host] = n;
    }
    EXPECT_EQ(perHost, (std::map<std::string, int64_t>{{proxyA->url(), 10}, {proxyB->url(), 10}})) << out;
    EXPECT_EQ(publishedCount(), 60) << out;

    // The five feeds without room wait with the reason, tried once so far (no PDS request).
    auto waiting = db->Query(
        "SELECT url, publish_error, publish_failures FROM feeds WHERE publish_pds IS NULL ORDER BY url");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->size(), 5);
    for (const auto& row : *waiting) {
      std::string url, error;
      int64_t failures = 0;
      ASSERT_TRUE(row.Scan(&url, &error, &failures));
      EXPECT_NE(error.find("no PDS host has room for a new account"), std::string::npos) << url << ": " << error;
      // publishAll has run at least two cycles by now, so a count of 1 also shows that a waiting
      // feed is not tried again in every cycle.
      EXPECT_EQ(failures, 1) << url;
    }

    // Each account's repo on its own host holds its three posts, none twice.
    auto posted = db->Query(
        "SELECT f.publish_pds, split_part(i.published_uri, '/', 3), COUNT(*), COUNT(DISTINCT i.published_uri) "
        "FROM items i JOIN feeds f ON f.url = i.feed_url WHERE i.published_at IS NOT NULL GROUP BY 1, 2");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->size(), 20);
    for (const auto& row : *posted) {
      std::string host, did;
      int64_t n = 0, distinct = 0;
      ASSERT_TRUE(row.Scan(&host, &did, &n, &distinct));
      EXPECT_EQ(distinct, 3);
      // publish_pds holds the proxy's URL, so it is mapped back to the PDS behind it before the
      // repo is read.
      EXPECT_EQ(postsOf(host == proxyA->url() ? first->url() : second->url(), did), 3u) << did;
    }
  }

  // A restart: the profile refresh signs each account in, and the posts after it reuse the sessions.
  addFeeds("fleet", 25, 1, 3);
  PublishLoop restarted(crawler, fleet(10));
  restarted.pause = std::chrono::milliseconds(0);
  (void)quietly([&] { restarted.RefreshProfiles(); });
  (void)publishAll(restarted);
  // The 20 feeds with accounts add one post each to the earlier 60. The limits are unchanged, so
  // the other five still have no room.
  EXPECT_EQ(publishedCount(), 80);
  auto sessionsA = proxyA->calls("com.atproto.server.createSession");
  auto sessionsB = proxyB->calls("com.atproto.server.createSession");
  sessionsA.insert(sessionsA.end(), sessionsB.begin(), sessionsB.end());
  sessionsA.erase(sessionsA.begin(), sessionsA.begin() + static_cast<long>(sessionsBefore));
  int most = 0;
  for (const auto& [account, n] : perAccount(sessionsA, "identifier")) most = std::max(most, n);
  // One sign-in per loop is allowed, for the start and for the restart; a third would mean that a
  // session was not reused.
  EXPECT_LE(most, 2);
  std::printf("fleet: 20 accounts (10 a host), 80 posts, 5 feeds waiting for room, at most %d createSession "
              "calls an account over a start and a restart\n", most);
}

TEST_F(PdsFleetLive, SpentRateLimitHoldsTheAccountUntilItsResetWhileOthersPost) {
  // The four accounts are set up and post once before the limit is switched on, so the window only
  // meets ordinary posting.
  addFeeds("limits", 4, 1);
  PublishLoop loop(crawler, fleet(10));
  loop.pause = std::chrono::milliseconds(0);
  (void)publishAll(loop);
  ASSERT_EQ(publishedCount(), 4);

  // Items 1 and 2 of each feed are new: 8 more posts on top of 4, hence the 12 awaited below.
  addFeeds("limits", 4, 2, 1);
  const size_t before = proxyB->calls("com.atproto.repo.createRecord").size();
  const auto end = proxyB->limit("com.atproto.repo.createRecord", rateWindow());
  loop.pause = std::chrono::milliseconds(100);  // the idle cycles while the held feeds wait
  std::string out;
  int64_t postedInWindow = 0;
  std::vector<support::ServedRequest> inWindow;
  const auto started = std::chrono::steady_clock::now();
  // The deadline of 30 seconds past the window keeps the test from hanging if the held posts never
  // land.
  while (publishedCount() < 12 && std::chrono::steady_clock::now() - started < rateWindow() + std::chrono::seconds(30)) {
    out += quietly([&] { loop.RunCycle(); });
    // The snapshot is overwritten after each cycle that finishes inside the window, so the last
    // one taken is what the checks use.
    if (Clock::now() < end) {
      postedInWindow = publishedCount();
      inWindow = proxyB->calls("com.atproto.repo.createRecord");
    }
  }
  inWindow.erase(inWindow.begin(), inWindow.begin() + static_cast<long>(before));
  const size_t tries = proxyB->calls("com.atproto.repo.createRecord").size() - before;
  EXPECT_EQ(publishedCount(), 12) << out;
  // The first host's two accounts posted all theirs during the window.
  EXPECT_EQ(postedInWindow, 8) << out;
  int most = 0;
  for (const auto& [repo, n] : perAccount(inWindow, "repo")) most = std::max(most, n);
  // At least one try shows that the limit was really met. The upper bound shows that the account
  // is held: trying on each 100 ms pause would come to about 30 in a three-second window.
  EXPECT_GE(most, 1) << out;
  EXPECT_LE(most, 3) << out;
  // After the reset each of the limited host's two accounts posts its two items once.
  EXPECT_EQ(tries, inWindow.size() + 4) << out;
  std::printf("rate limit: a %llds window of 429s: at most %d createRecord tries an account in it (%zu in all on "
              "the limited host), %lld posts of the other host in it, every post landed after\n",
              static_cast<long long>(rateWindow().count()), most, inWindow.size(), static_cast<long long>(postedInWindow));
}

TEST_F(PdsFleetLive, ProfileRefusedAtSetUpIsWrittenBeforeTheNextPost) {
  // The first feed goes to the first host (fewest accounts, listed first), the second here.
  addFeeds("profile", 2, 1);
  // The limit is set before the loop's first cycle, so the profile write made during account
  // set-up is the one that gets the 429.
  proxyB->limit("com.atproto.repo.putRecord", std::chrono::seconds(2));
  PublishLoop loop(crawler, fleet(10));
  loop.pause = std::chrono::milliseconds(100);
  std::string out = quietly([&] { loop.RunCycle(); });
  EXPECT_NE(out.find("Publish: failed to set profile for "), std::string::npos) << out;
  // Sleeps past the two-second limit, so the cycles that follow can write the profile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto started = std::chrono::steady_clock::now();
  while (publishedCount() < 2 && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
    out += quietly([&] { loop.RunCycle(); });
  ASSERT_EQ(publishedCount(), 2) << out;
  std::string did;
  ASSERT_TRUE(db->QueryRow("SELECT split_part(i.published_uri, '/', 3) FROM items i JOIN feeds f ON f.url = "
                           "i.feed_url WHERE f.publish_pds = $1",
                           proxyB->url())
                  .Scan(&did));
  auto profile = client.Get(second->url() + "/xrpc/com.atproto.repo.getRecord?repo=" + did +
                            "&collection=app.bsky.actor.profile&rkey=self");
  ASSERT_TRUE(profile && profile->status == 200) << out;
  // Feeds are numbered from 0, so the second one, on the limited host, has the title "Feed
  // profile1".
  EXPECT_EQ(nlohmann::json::parse(profile->body)["value"]["displayName"], "Feed profile1");
}

// The fleet as the service reads it (PDS_FLEET_FILE, no PDS_HOST): the directory, the manual
// publishing and the moderation actions find each account at its own host.
TEST_F(PdsFleetLive, DirectoryManualPublishAndDenyReachTheAccountsHost) {
  addFeeds("spread", 2, 1);
  // Host and tld are stored apart here, while the feeds' source_host gets the joined form:
  // "spread1.com/feed" is cut at the first slash to "spread1.com".
  for (const char* domain : {"spread0", "spread1"})
    exec("INSERT INTO domains (host, tld, status) VALUES ('" + std::string(domain) + "', 'com', 'pass')");
  exec("UPDATE feeds SET source_host = split_part(url, '/', 1)");
  {
    PublishLoop loop(crawler, fleet(10));
    loop.pause = std::chrono::milliseconds(0);
    (void)publishAll(loop);
    ASSERT_EQ(publishedCount(), 2);
  }
  std::string feedB, domainB, account, did;
  ASSERT_TRUE(db->QueryRow("SELECT f.url, f.source_host, f.publish_account, split_part(i.published_uri, '/', 3) FROM feeds f "
                           "JOIN items i ON i.feed_url = f.url WHERE f.publish_pds = $1",
                           proxyB->url())
                  .Scan(&feedB, &domainB, &account, &did));

  const std::filesystem::path dir = support::MakeTempDir("sorvane-fleet-hosts");
  // The file has one host per line, its URL and admin password separated by a space.
  support::WriteFile(dir / "fleet", proxyA->url() + " " + first->adminPassword() + "\n" + proxyB->url() + " " +
                                        second->adminPassword() + "\n");
  ASSERT_EQ(::chmod((dir / "fleet").c_str(), 0600), 0);
  ::setenv("PDS_FLEET_FILE", (dir / "fleet").c_str(), 1);
  ::setenv("FEED_PASSWORD", kFeedPassword.c_str(), 1);

  // The handlers and skipDomain are passed no settings, so the environment has to be in place
  // before the first of these calls.
  common::Request request;
  common::Response page;
  web::handleAccountsDirectory(crawler, request, page);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("@" + account), std::string::npos) << page.body;

  // Both feeds get a second item, but only the second host's feed is named in the request, which
  // takes its account from one post to two.
  addFeeds("spread", 2, 1, 1);
  common::Request publish;
  publish.method = "POST";
  publish.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  // The password goes into the form body unescaped, which works because it has only letters and
  // hyphens.
  publish.body = "password=" + kFeedPassword;
  publish.params.emplace("url", feedB);
  publish.params.emplace("handle", account);
  common::Response published;
  web::handleAPIPublishFeed(crawler, publish, published);
  EXPECT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(postsOf(second->url(), did), 2u) << published.body;

  const moderation::DomainActionResult denied = moderation::skipDomain(crawler, domainB);
  // Each feed has its own domain, so skipping this one touches a single account.
  EXPECT_EQ(denied.AccountsAffected, 1);
  // GoogleTest evaluates the streamed message only when the check fails, so element 0 is read only
  // when the list has an entry.
  EXPECT_TRUE(denied.AccountErrors.empty()) << denied.AccountErrors[0];
  // The status is asked of the real PDS, which shows that the takedown reached the account's own
  // host and not just the database.
  auto status = client.Get(second->url() + "/xrpc/com.atproto.sync.getRepoStatus?did=" + did);
  ASSERT_TRUE(status && status->status == 200);
  EXPECT_EQ(nlohmann::json::parse(status->body).value("status", ""), "takendown") << status->body;

  ::unsetenv("PDS_FLEET_FILE");
  ::unsetenv("FEED_PASSWORD");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace publish
