// The PDS settings (environment, else pds.env) and the feed account
// operations that read them: account creation on approval, teardown, the loop's start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/settings.h"
#include "node/crawler.h"
#include "publish/feed_accounts.h"
#include "publish/feed_cleanup.h"
#include "pds/pds_settings.h"
#include "publish/publish_loop.h"
#include "publish_rows.h"
#include "support/database.h"
#include "support/local_web.h"
#include "support/paths.h"
#include "support/pds_fake.h"
#include "support/printed.h"
#include "support/png.h"

namespace publish {
namespace {

using support::JsonReply;
using support::Reply;
using support::ServedRequest;

// The pointer is set once and shared by the tests of this file, so SetUp resets the HTTPS server
// to keep one test's sites out of the next.
support::LocalWeb* const web = support::LocalWebFor();

// Serves as the answer to both createSession and createAccount, so the DID did:plc:acct in later
// expectations comes from here.
const std::string kSessionReply =
    R"({"did":"did:plc:acct","handle":"acct.sorvane.test","accessJwt":"access-1","refreshJwt":"refresh-1"})";
using support::kPng;

// Each test runs in an empty working folder with none of the PDS variables set.
class FeedAccountsTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    // The old working folder has to be noted before the change, since TearDown returns to it. The
    // settings file is looked up as "pds.env" in the working folder, which is why each test gets a
    // folder of its own.
    previous = std::filesystem::current_path();
    dir = support::MakeTempDir("sorvane-pds-env");
    std::filesystem::current_path(dir);
    // Variables inherited from the shell would win over the file and change what these tests read.
    for (const char* name : kVariables) unsetenv(name);
    web->https->reset();
  }
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    // The process leaves the folder before it is deleted. Otherwise the working folder would no
    // longer exist, and current_path() in the next SetUp would throw.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
  }

  // An empty argument means that the variable is unset, not set to an empty string, so a test can
  // leave out any one of the three values.
  void configure(const std::string& host, const std::string& admin, const std::string& feed) {
    // The first entry spells out std::pair because the list's element type is deduced from it; the
    // bare braces after it are converted to that type.
    for (auto [name, value] : {std::pair{"PDS_HOST", host}, {"PDS_ADMIN_PASSWORD", admin}, {"FEED_PASSWORD", feed}}) {
      if (value.empty()) {
        unsetenv(name);
      } else {
        setenv(name, value.c_str(), 1);
      }
    }
  }
  void writePdsEnv(const std::string& text) { support::WriteFile(dir / "pds.env", text); }

  // The two directory variables are listed although configure() does not set them: one test sets
  // them itself, and clearing them here works even when that test stops early on a failed
  // assertion.
  static constexpr const char* kVariables[] = {"PDS_HOST", "PDS_ADMIN_PASSWORD", "FEED_PASSWORD", "DIRECTORY_HANDLE",
                                               "DIRECTORY_PASSWORD"};
  std::filesystem::path previous, dir;
  core::Crawler crawler{db};
  support::PdsFake pds;
};

// Every user of the settings reads pds.env alike, each value from the environment first.
TEST_F(FeedAccountsTest, EachValueComesFromTheEnvironmentElseTheFile) {
  // The admin password is the one value missing from the environment. The file names a host as
  // well, and that one must lose to the environment's.
  configure("http://127.0.0.1:1", "", "feed-pass");
  // The text also exercises the file's syntax: a comment line, spaces around the equals sign, and
  // single quotes that are not part of the value.
  writePdsEnv("# local PDS\nPDS_ADMIN_PASSWORD = 'from file'\nPDS_HOST=http://from-file\n");
  const PdsSettings read = ReadPdsSettings();
  EXPECT_EQ(read.host, "http://127.0.0.1:1");
  EXPECT_EQ(read.adminPassword, "from file");
  EXPECT_EQ(read.feedPassword, "feed-pass");
  EXPECT_TRUE(read.complete());
}

TEST_F(FeedAccountsTest, FileOthersMayReadIsNamedAndStillUsed) {
  writePdsEnv("PDS_HOST=http://from-file\n");
  // The mode is set explicitly so that the test does not depend on the umask or on how the helper
  // creates files.
  ASSERT_EQ(::chmod((dir / "pds.env").c_str(), 0644), 0);
  PdsSettings read;
  // The warning must not cost the value, so the settings are kept from the same call whose output
  // is captured.
  std::string out = support::printedBy([&] { read = ReadPdsSettings(); });
  EXPECT_EQ(read.host, "http://from-file");
  EXPECT_EQ(out, "Warning: pds.env is readable by group or others (mode 0644); it holds secrets: chmod 600 it\n");
}

TEST_F(FeedAccountsTest, EveryValueIsReadOnItsOwn) {
  writePdsEnv("PDS_HOST=http://file\nPDS_ADMIN_PASSWORD=file-admin\nFEED_PASSWORD=file-feed\n");
  struct Case {
    PdsSettings env, want;
  };
  const Case cases[] = {
      {{"http://env", "env-admin", "env-feed"}, {"http://env", "env-admin", "env-feed"}},
      {{"http://env", "", "env-feed"}, {"http://env", "file-admin", "env-feed"}},
      {{"", "env-admin", ""}, {"http://file", "env-admin", "file-feed"}},
      {{}, {"http://file", "file-admin", "file-feed"}},
  };
  for (const Case& c : cases) {
    configure(c.env.host, c.env.adminPassword, c.env.feedPassword);
    const PdsSettings got = ReadPdsSettings();
    EXPECT_EQ(got.host, c.want.host) << c.env.host;
    EXPECT_EQ(got.adminPassword, c.want.adminPassword) << c.env.host;
    EXPECT_EQ(got.feedPassword, c.want.feedPassword) << c.env.host;
  }
  // Without a file, a value that the environment lacks comes back empty, and the others are still
  // read.
  std::filesystem::remove(dir / "pds.env");
  configure("", "env-admin", "");
  EXPECT_EQ(ReadPdsSettings().adminPassword, "env-admin");
  EXPECT_EQ(ReadPdsSettings().host, "");
}

TEST_F(FeedAccountsTest, LoopWithoutSettingsSaysSoAndReturns) {
  // Host and admin password are given and the feed password is missing, which shows that one
  // absent value is enough to keep the loop from starting.
  configure("http://127.0.0.1:1", "admin", "");
  ::testing::internal::CaptureStdout();
  // The call has to return by itself here. Were the loop to start, the test would not get past
  // this line.
  StartPublishLoop(crawler, {});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Publish loop: PDS credentials not configured, skipping\n");
  EXPECT_TRUE(pds.requests().empty());
}

TEST_F(FeedAccountsTest, ExistingAccountIsLeftAsItIs) {
  configure(pds.url(), "admin-SECRET", "feed-SECRET");
  // A successful sign-in is how an existing account is recognised. No other endpoint is given a
  // reply, as none should be called.
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  auto created = ensureFeedAccountExists(crawler, "x.test/feed", "acct." + common::Settings::Get().serviceDomain);
  ASSERT_TRUE(created) << created.error().error.message;
  // The result holds two answers: the outer one says whether the operation succeeded, the inner
  // one whether an account was created. Here it succeeded and created nothing.
  EXPECT_FALSE(*created);
  // One request, the sign-in, means that no invite, account or profile was written.
  ASSERT_EQ(pds.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(pds.requests()[0].body)["password"], "feed-SECRET");
}

TEST_F(FeedAccountsTest, NewAccountGetsInviteProfileWithIconAndDirectoryFollow) {
  const std::string domain = common::Settings::Get().serviceDomain;
  configure(pds.url(), "admin-SECRET", "feed-SECRET");
  setenv("DIRECTORY_HANDLE", ("directory." + domain).c_str(), 1);
  setenv("DIRECTORY_PASSWORD", "dir-SECRET", 1);
  // The feed has no title, so the display name must fall back to the source host, and its
  // description holds markup that must not reach the profile.
  rows::addFeed(*db, {.url = "icons.test/feed", .publishStatus = "hold", .description = "<b>Raw</b> text",
                         .sourceHost = "icons.test"});
  web->https->on("icons.test", "GET", "/", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/html"}};
    out.body = R"(<html><head><link rel="icon" type="image/png" sizes="64x64" href="/icon.png"></head></html>)";
  });
  web->https->on("icons.test", "GET", "/icon.png", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "image/png"}};
    out.body = kPng;
  });
  // One endpoint serves two sign-ins, told apart by the identifier. The feed's own account is
  // refused, which leads to its creation, while the directory account gets the token that the
  // follow must carry.
  pds.answer("com.atproto.server.createSession", [](const ServedRequest& r, Reply& out) {
    const bool directory = nlohmann::json::parse(r.body)["identifier"].get<std::string>().starts_with("directory.");
    out = directory ? JsonReply(200, R"({"did":"did:plc:dir","handle":"d","accessJwt":"dir-token","refreshJwt":"r"})")
                    : JsonReply(401, R"({"error":"AuthenticationRequired","message":"Invalid identifier or password"})");
  });
  pds.reply("com.atproto.server.createInviteCode", 200, R"({"code":"inv-1"})");
  pds.reply("com.atproto.server.createAccount", 200, kSessionReply);
  // The made-up link "bafkicon" is a marker: it must turn up again as the avatar of the profile
  // record.
  pds.reply("com.atproto.repo.uploadBlob", 200,
            R"({"blob":{"$type":"blob","ref":{"$link":"bafkicon"},"mimeType":"image/png","size":69}})");
  // This is the reply for a record that does not exist yet. It must be taken as "no profile so
  // far" and not stop the profile from being written.
  pds.reply("com.atproto.repo.getRecord", 400, R"({"error":"RecordNotFound","message":"Could not locate record"})");
  pds.reply("com.atproto.repo.putRecord", 200, R"({"uri":"at://did:plc:acct/app.bsky.actor.profile/self","cid":"c"})");
  pds.reply("com.atproto.repo.createRecord", 200, R"({"uri":"at://did:plc:dir/app.bsky.graph.follow/1","cid":"c"})");

  ::testing::internal::CaptureStdout();
  // The name is given without a domain here, unlike in the test above, and the service's domain is
  // added to it.
  auto created = ensureFeedAccountExists(crawler, "icons.test/feed", "acct");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(created) << created.error().error.message;
  EXPECT_TRUE(*created);
  EXPECT_EQ(out, "Created account acct." + domain + " for feed icons.test/feed\n");

  auto accounts = pds.calls("com.atproto.server.createAccount");
  ASSERT_EQ(accounts.size(), 1u);
  const auto account = nlohmann::json::parse(accounts[0].body);
  EXPECT_EQ(account["handle"], "acct." + domain);
  EXPECT_EQ(account["email"], "acct." + domain + "@" + domain);
  EXPECT_EQ(account["inviteCode"], "inv-1");
  auto blobs = pds.calls("com.atproto.repo.uploadBlob");
  ASSERT_EQ(blobs.size(), 1u);
  // The icon goes up byte for byte as the site served it, without being encoded again.
  EXPECT_EQ(blobs[0].body, kPng);
  auto profiles = pds.calls("com.atproto.repo.putRecord");
  ASSERT_EQ(profiles.size(), 1u);
  const auto profile = nlohmann::json::parse(profiles[0].body)["record"];
  EXPECT_EQ(profile["displayName"], "icons.test");  // no title: the source host
  EXPECT_EQ(profile["description"], "https://icons.test/feed\n\nRaw text");  // as a reader sees it
  EXPECT_EQ(profile["labels"]["values"][0]["val"], "bot");
  EXPECT_EQ(profile["avatar"]["ref"]["$link"], "bafkicon");
  auto follows = pds.calls("com.atproto.repo.createRecord");
  ASSERT_EQ(follows.size(), 1u);
  // The follow is written with the directory's token, not with "access-1" of the new account,
  // because it is the directory that follows the feed.
  EXPECT_EQ(follows[0].header("Authorization"), "Bearer dir-token");
  EXPECT_EQ(nlohmann::json::parse(follows[0].body)["record"]["subject"], "did:plc:acct");
  // The operation leaves storing the account to its caller.
  std::optional<std::string> stored;
  ASSERT_TRUE(db->QueryRow("SELECT publish_account FROM feeds WHERE url = 'icons.test/feed'").Scan(&stored));
  EXPECT_FALSE(stored);
}

TEST_F(FeedAccountsTest, CleanupDeletesPostsAndAccountAndForgetsIt) {
  configure(pds.url(), "admin-SECRET", "feed-SECRET");
  rows::addFeed(*db, {.url = "gone.test/feed", .account = "acct.sorvane.test"});
  const common::Time t = common::Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  for (int i = 0; i < 3; ++i) rows::addItem(*db, {"gone.test/feed", "g" + std::to_string(i), t, "", ""});
  // The items are marked as published by hand, so that the count at the end of the test shows the
  // marks being taken away.
  ASSERT_TRUE(db->Exec("UPDATE items SET published_at = NOW()"));
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  // The scripted replies are used in turn. The first page has two posts and a cursor, so a second
  // page is asked for; that one is empty and ends the listing. Hence posts_deleted is 2.
  pds.script("com.atproto.repo.listRecords",
             {JsonReply(200, R"({"records":[{"uri":"at://did:plc:acct/app.bsky.feed.post/3kaaa"},)"
                             R"({"uri":"at://did:plc:acct/app.bsky.feed.post/3kbbb"}],"cursor":"3kbbb"})"),
              JsonReply(200, R"({"records":[]})")});
  pds.reply("com.atproto.repo.deleteRecord", 200, "{}");
  pds.reply("com.atproto.admin.deleteAccount", 200, "");

  common::json::Writer w;
  w.value(cleanupFeedPublishing(crawler, "gone.test/feed"));
  // The newline stands in a literal of its own because a raw string would hold the backslash and
  // the n as two characters.
  EXPECT_EQ(std::move(w).finish(), R"({"account_deleted":true,"items_cleared":3,"posts_deleted":2})" "\n");
  auto deletion = pds.calls("com.atproto.admin.deleteAccount");
  ASSERT_EQ(deletion.size(), 1u);
  // The account is deleted by the DID that the sign-in returned, although the feed row stores only
  // its handle.
  EXPECT_EQ(deletion[0].body, R"({"did":"did:plc:acct"})" "\n");
  std::optional<std::string> account;
  ASSERT_TRUE(db->QueryRow("SELECT publish_account FROM feeds WHERE url = 'gone.test/feed'").Scan(&account));
  EXPECT_FALSE(account);
  // Starts at -1 so that a zero can come only from the query.
  int64_t marked = -1;
  ASSERT_TRUE(db->QueryRow("SELECT COUNT(*) FROM items WHERE published_at IS NOT NULL").Scan(&marked));
  EXPECT_EQ(marked, 0);
}

TEST_F(FeedAccountsTest, CleanupReportsWhatFailedAndStillForgetsTheAccount) {
  rows::addFeed(*db, {.url = "fail.test/feed", .account = "acct.sorvane.test"});
  rows::addItem(*db, {"fail.test/feed", "f1", common::Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0), "", ""});
  // Each run gets a fresh writer, because finish() is called on an rvalue and uses the writer up.
  auto cleanup = [&] {
    common::json::Writer w;
    w.value(cleanupFeedPublishing(crawler, "fail.test/feed"));
    return std::move(w).finish();
  };

  // Without a feed password nothing is sent and the account stays.
  configure(pds.url(), "admin-SECRET", "");
  // Items are cleared even though nothing can be sent. The account must survive this run, since
  // the next one signs in with it.
  EXPECT_EQ(cleanup(), R"({"account_deleted":false,"error":"PDS credentials not configured","items_cleared":1,)"
                       R"("posts_deleted":0})" "\n");
  EXPECT_TRUE(pds.requests().empty());

  // A failed listing and a failed deletion are reported under their own keys.
  configure(pds.url(), "admin-SECRET", "feed-SECRET");
  // Sign-in works while both later steps fail, so the reply must carry two separate errors. The
  // failed listing does not keep the account deletion from being tried. The item counts as cleared
  // again, so items_cleared is 1 here too.
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  pds.reply("com.atproto.repo.listRecords", 500, R"({"error":"InternalServerError"})");
  pds.reply("com.atproto.admin.deleteAccount", 401, R"({"error":"AuthMissing"})");
  EXPECT_EQ(cleanup(), R"({"account_delete_error":"delete account failed: 401 Unauthorized - {\"error\":\"AuthMissing\"}",)"
                       R"("account_deleted":false,"items_cleared":1,)"
                       R"("posts_delete_error":"list records failed: 500 Internal Server Error - )"
                       R"({\"error\":\"InternalServerError\"}","posts_deleted":0})" "\n");

  // Once forgotten, there is no account to sign in to; a sign-in that fails skips the rest.
  rows::addFeed(*db, {.url = "nosession.test/feed", .account = "other.sorvane.test"});
  // Drops the earlier replies and the recorded requests, so the count at the end covers this last
  // run alone.
  pds.reset();
  pds.reply("com.atproto.server.createSession", 401, R"({"error":"AuthenticationRequired"})");
  common::json::Writer w;
  w.value(cleanupFeedPublishing(crawler, "nosession.test/feed"));
  EXPECT_EQ(std::move(w).finish(), R"({"account_deleted":false,"items_cleared":0,"posts_deleted":0,)"
                                   R"("session_error":"could not authenticate to delete posts"})" "\n");
  // The single request is the refused sign-in. Neither the listing nor the account deletion is
  // attempted after it, so the reply has no error keys for them.
  EXPECT_EQ(pds.requests().size(), 1u);
}

}  // namespace
}  // namespace publish
