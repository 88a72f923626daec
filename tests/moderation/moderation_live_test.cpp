// Deny, undeny and drop against the real local PDS: the feeds store
// account handles (and may store DIDs), and the accounts really go down, come back and go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/http_client.h"
#include "node/crawler.h"
#include "moderation/moderation.h"
#include "pds/pds_client.h"
#include "pds/pds_settings.h"
#include "publish/publish_loop.h"
#include "support/database.h"
#include "support/local_pds.h"
#include "support/paths.h"

namespace moderation {
namespace {

// Registered during static initialisation, so the one server is shared by the tests here. Account
// names must therefore differ between tests: emptying the database does not remove accounts from
// the PDS.
support::LocalPds* const pds = support::LocalPds::Register();

// newAccount, canSignIn and the publish loop must all use the same password; otherwise a failed
// sign-in would say nothing about a takedown.
const std::string kPassword = "feed-pass-1";

class ModerationLiveTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pds->url().empty()) << "the local PDS did not start";
    TruncateAll();
    previous = std::filesystem::current_path();
    dir = support::MakeTempDir("sorvane-moderation-live");
    std::filesystem::current_path(dir);
    // pds.env written as the publish loop reads it (a comment, blanks around "=", quotes):
    // the moderation actions read it the same way.
    unsetenv("PDS_HOST");
    unsetenv("PDS_ADMIN_PASSWORD");
    support::WriteFile(dir / "pds.env", "# the local PDS\nPDS_HOST = " + pds->url() + "\nPDS_ADMIN_PASSWORD = \"" +
                                            pds->adminPassword() + "\"\n");
  }
  void TearDown() override {
    if (dir.empty()) return;
    unsetenv("PDS_HOST");
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
  }

  // Creates an invite code, spends it on the account and returns the new DID, or "" on failure.
  // EXPECT is used because ASSERT cannot return from a function with a result.
  std::string newAccount(const std::string& label) {
    auto code = publisher.CreateInviteCode(pds->adminPassword(), 1);
    EXPECT_TRUE(code) << code.error().message;
    auto session = publisher.CreateAccount(handle(label), label + "@sorvane.test", kPassword, code.value_or(""));
    EXPECT_TRUE(session) << session.error().message;
    return session ? session->DID : "";
  }
  static std::string handle(const std::string& label) { return label + "." + support::LocalPds::kHandleDomain; }
  // Whether the administrator still sees the account, taken down or not.
  bool exists(const std::string& did) {
    common::http::Request request;
    request.url = pds->url() + "/xrpc/com.atproto.admin.getAccountInfo?did=" + did;
    request.basicAuth = common::http::BasicAuth{"admin", pds->adminPassword()};
    auto response = common::http::Client().Do(request);
    // A request that gets no answer is recorded as a failure, so the false returned below isn't
    // mistaken for a deleted account.
    EXPECT_TRUE(response) << response.error().message;
    return response && response->status == 200;
  }
  // Any sign-in error gives false, so the tests also call this while the account should work.
  bool canSignIn(const std::string& label) { return publisher.CreateSession(handle(label), kPassword).has_value(); }

  std::filesystem::path previous, dir;
  core::Crawler crawler{db};
  // Built with the fixture, before SetUp makes its checks, so url() is called even when the test
  // is then skipped.
  publish::Publisher publisher{pds->url()};
};

// Follows two accounts through deny, undeny, deny and drop. One feed stores a handle and the other
// a DID, so each step must handle both forms.
TEST_F(ModerationLiveTest, AccountsGoDownComeBackAndAreDeleted) {
  const std::string alphaDID = newAccount("denyalpha");
  const std::string betaDID = newAccount("denybeta");
  // The domain is stored in two parts: host "news.example" and tld "com" together make the
  // "news.example.com" that the feeds carry as source_host.
  exec("INSERT INTO domains (host, tld, status) VALUES ('news.example', 'com', 'pass')");
  exec(
      "INSERT INTO feeds (url, type, discovered_at, source_host, publish_status, publish_account) VALUES "
      "('news.example.com/rss', 'rss', NOW(), 'news.example.com', 'pass', '" +
      handle("denyalpha") +
      "'), "
      "('news.example.com/atom', 'atom', NOW(), 'news.example.com', 'pass', '" +
      betaDID + "')");

  // The administrator calls take DIDs only: a handle in their place is refused.
  EXPECT_FALSE(publisher.TakedownAccount(pds->adminPassword(), handle("denyalpha"), "domain-skip"));

  DomainActionResult denied = skipDomain(crawler, "news.example.com");
  EXPECT_TRUE(denied.Success);
  EXPECT_EQ(denied.AccountsAffected, 2);
  // The streamed AccountErrors[0] is evaluated only when the check fails, that is, when the list
  // has an entry.
  EXPECT_TRUE(denied.AccountErrors.empty()) << denied.AccountErrors[0];
  EXPECT_FALSE(canSignIn("denyalpha"));
  EXPECT_FALSE(canSignIn("denybeta"));
  // A takedown blocks sign-in but keeps the account, which is what lets restoreDomain bring it
  // back.
  EXPECT_TRUE(exists(alphaDID));

  DomainActionResult restored = restoreDomain(crawler, "news.example.com");
  EXPECT_EQ(restored.AccountsAffected, 2);
  EXPECT_TRUE(restored.AccountErrors.empty()) << restored.AccountErrors[0];
  EXPECT_TRUE(canSignIn("denyalpha"));
  EXPECT_TRUE(canSignIn("denybeta"));

  // A drop follows a deny, so it meets taken-down accounts.
  EXPECT_EQ(skipDomain(crawler, "news.example.com").AccountsAffected, 2);
  DomainActionResult dropped = dropDomain(crawler, "news.example.com");
  EXPECT_TRUE(dropped.Success);
  EXPECT_EQ(dropped.AccountsAffected, 2);
  EXPECT_TRUE(dropped.AccountErrors.empty()) << dropped.AccountErrors[0];
  EXPECT_EQ(dropped.FeedsAffected, 2);
  EXPECT_FALSE(canSignIn("denyalpha"));
  EXPECT_FALSE(canSignIn("denybeta"));
  // Failed sign-in alone can't tell a deletion from a takedown, so the administrator's view is
  // checked too.
  EXPECT_FALSE(exists(alphaDID));
  EXPECT_FALSE(exists(betaDID));
  // Nothing is left to act on: the feeds are gone with their accounts.
  EXPECT_EQ(restoreDomain(crawler, "news.example.com").AccountsAffected, 0);
}

// Denies and restores a domain with one approved feed and one on hold, then runs a publish cycle
// to see which items really go out.
TEST_F(ModerationLiveTest, UndenyBringsBackOnlyTheFeedThatWasApproved) {
  newAccount("twofeedsrss");
  exec("INSERT INTO domains (host, tld, status) VALUES ('twofeeds.example', 'com', 'pass')");
  // Only the rss feed has status "pass" and an account; the atom feed is on hold with none.
  exec("INSERT INTO feeds (url, type, discovered_at, source_host, publish_status, publish_account) VALUES "
       "('twofeeds.example.com/rss', 'rss', NOW(), 'twofeeds.example.com', 'pass', '" + handle("twofeedsrss") + "'), "
       "('twofeeds.example.com/atom', 'atom', NOW(), 'twofeeds.example.com', 'hold', NULL)");
  // One unpublished item per feed, so the cycle's post count shows which feed was served.
  exec("INSERT INTO items (feed_url, guid, title, discovered_at) VALUES "
       "('twofeeds.example.com/rss', 'r1', 'Approved', NOW()), ('twofeeds.example.com/atom', 'a1', 'Never', NOW())");
  publish::PublishLoop loop{crawler, publish::PdsSettings{pds->url(), pds->adminPassword(), kPassword}};
  loop.pause = std::chrono::milliseconds(0);
  // Runs one cycle and returns what it printed, since the checks below read the loop's summary
  // from standard output.
  auto cycle = [&] {
    ::testing::internal::CaptureStdout();
    loop.RunCycle();
    return ::testing::internal::GetCapturedStdout();
  };

  EXPECT_TRUE(skipDomain(crawler, "twofeeds.example.com").Success);
  // While the domain is denied the cycle prints nothing, even though r1 is waiting.
  EXPECT_EQ(cycle(), "");
  DomainActionResult restored = restoreDomain(crawler, "twofeeds.example.com");
  EXPECT_TRUE(restored.Success);
  // Both feeds come back from the deny, but only the rss feed returns to publishing, hence 2 here
  // against 1 for publishing and accounts.
  EXPECT_EQ(restored.FeedsAffected, 2);
  EXPECT_EQ(restored.PublishingRestored, 1);
  EXPECT_EQ(restored.AccountsAffected, 1);

  const std::string out = cycle();
  EXPECT_NE(out.find("Publish: 1 posted, 0 failed, 0 feeds with errors\n"), std::string::npos) << out;
  // Joins each guid with whether it has a published_uri, ordered by guid so the text is stable: a1
  // was not posted, r1 was.
  EXPECT_EQ(text("SELECT string_agg(guid || ' ' || (published_uri IS NOT NULL), ', ' ORDER BY guid) FROM items"),
            "a1 false, r1 true");
  // The restore must return the atom feed to its earlier "hold", not to "pass".
  EXPECT_EQ(text("SELECT publish_status FROM feeds WHERE url = 'twofeeds.example.com/atom'"), "hold");
}

}  // namespace
}  // namespace moderation
