// The publish loop and the account operations against the real local PDS,
// read back with its public repo reads (there is no AppView).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "node/crawler.h"
#include "handle/handle.h"
#include "publish/feed_accounts.h"
#include "pds/pds_settings.h"
#include "publish/publish_loop.h"
#include "publish_rows.h"
#include "support/database.h"
#include "support/local_pds.h"
#include "support/local_web.h"

namespace publish {
namespace {

support::LocalPds* const pds = support::LocalPds::Register();
support::LocalWeb* const web = support::LocalWebFor();

using common::Time;

const std::string kFeedPassword = "feed-pass-1";

class PublishLoopLive : public support::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pds->url().empty()) << "the local PDS did not start";
    TruncateAll();
    loop.pause = std::chrono::milliseconds(0);
  }

  std::string run(auto&& body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
  }

  nlohmann::json read(const std::string& methodAndQuery) const {
    auto response = client.Get(pds->url() + "/xrpc/" + methodAndQuery);
    EXPECT_TRUE(response && response->status == 200) << (response ? response->body : response.error().message);
    return response ? nlohmann::json::parse(response->body, nullptr, false) : nullptr;
  }

  std::optional<std::string> publishedUri(int64_t id) {
    std::optional<std::string> uri;
    EXPECT_TRUE(db->QueryRow("SELECT published_uri FROM items WHERE id = $1", (long long)id).Scan(&uri));
    return uri;
  }

  // A call of the PDS administrator; the reply's JSON, null when it fails.
  nlohmann::json admin(const std::string& method, const std::string& methodAndQuery, const std::string& body = "") {
    common::http::Request request;
    request.method = method;
    request.url = pds->url() + "/xrpc/" + methodAndQuery;
    request.basicAuth = common::http::BasicAuth{"admin", pds->adminPassword()};
    if (!body.empty()) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body;
    }
    auto response = client.Do(request);
    EXPECT_TRUE(response && response->status == 200) << (response ? response->body : response.error().message);
    if (!response || response->status != 200 || response->body.empty()) return nullptr;
    return nlohmann::json::parse(response->body, nullptr, false);
  }
  // Invite codes the PDS has made so far, and how many of them are used.
  std::pair<size_t, size_t> inviteCodes() {
    const nlohmann::json listed = admin("GET", "com.atproto.admin.getInviteCodes?sort=recent&limit=500");
    size_t used = 0;
    for (const auto& code : listed["codes"]) used += code["uses"].empty() ? 0 : 1;
    return {listed["codes"].size(), used};
  }
  std::optional<std::string> publishError(const std::string& feedURL) {
    std::optional<std::string> error;
    EXPECT_TRUE(db->QueryRow("SELECT publish_error FROM feeds WHERE url = $1", feedURL).Scan(&error));
    return error;
  }

  core::Crawler crawler{db};
  PublishLoop loop{crawler, PdsSettings{pds->url(), pds->adminPassword(), kFeedPassword}};
  common::http::Client client;
};

TEST_F(PublishLoopLive, TokenThePdsCannotVerifyIsDroppedAndTheNextItemSignsInAgain) {
  rows::addFeed(*db, {.url = "tokens.com/feed", .title = "Tokens"});
  const Time t = Time::FromCivil(2024, 6, 1, 8, 0, 0, 0, 0);
  const int64_t first = rows::addItem(*db, {"tokens.com/feed", "t1", t, "First", "", t});
  (void)run([&] { loop.RunCycle(); });
  const std::string account = handle::DeriveHandleFromFeed("tokens.com/feed");
  ASSERT_TRUE(publishedUri(first));
  ASSERT_TRUE(loop.sessions.contains(account));

  // A token the PDS cannot verify is refused with 400 InvalidToken (an expired one with 400
  // ExpiredToken); neither text holds "401" or "auth".
  loop.sessions[account].AccessJwt = "not-a-token";
  const int64_t second = rows::addItem(*db, {"tokens.com/feed", "t2", t.Add(std::chrono::hours(1)), "Second", "",
                                             t.Add(std::chrono::hours(1))});
  const int64_t third = rows::addItem(*db, {"tokens.com/feed", "t3", t.Add(std::chrono::hours(2)), "Third", "",
                                            t.Add(std::chrono::hours(2))});
  std::string out = run([&] { loop.RunCycle(); });
  EXPECT_NE(out.find("Publish: failed item " + std::to_string(second) + ": create record failed: 400 Bad Request - "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("InvalidToken"), std::string::npos) << out;
  EXPECT_FALSE(publishedUri(second));
  ASSERT_TRUE(publishedUri(third)) << out;
  EXPECT_NE(loop.sessions[account].AccessJwt, "not-a-token");

  // The next cycle posts the one left behind, into the same account.
  (void)run([&] { loop.RunCycle(); });
  ASSERT_TRUE(publishedUri(second));
  EXPECT_EQ(publishedUri(second)->substr(0, publishedUri(second)->rfind('/')),
            publishedUri(first)->substr(0, publishedUri(first)->rfind('/')));
}

TEST_F(PublishLoopLive, HandleWithATooShortFirstLabelIsRefusedAndPrintedOncePerCycle) {
  // Derived handles are never this short; an operator's stored one can be.
  rows::addFeed(*db, {.url = "ab.com/feed", .account = "ab.sorvane.test", .title = "AB"});
  rows::addFeed(*db, {.url = "longername.com/feed", .title = "Longer"});
  const Time t = Time::FromCivil(2024, 6, 1, 8, 0, 0, 0, 0);
  rows::addItem(*db, {"ab.com/feed", "a1", t, "A1", ""});
  rows::addItem(*db, {"ab.com/feed", "a2", t.Add(std::chrono::seconds(1)), "A2", ""});
  const int64_t other = rows::addItem(*db, {"longername.com/feed", "l1", t.Add(std::chrono::seconds(2)), "L1", ""});

  std::string out = run([&] { loop.RunCycle(); });
  const std::string line = "Publish: failed to create account ab.sorvane.test: create account failed: 400 Bad Request - ";
  const size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("Handle too short", at), std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  // The other feed's item goes out in the same cycle.
  EXPECT_TRUE(publishedUri(other)) << out;
  std::printf("refusal seen: %s", out.substr(at, out.find('\n', at) - at + 1).c_str());
}

TEST_F(PublishLoopLive, AccountThatBreaksShowsItsErrorWhileAnotherFeedKeepsPublishing) {
  loop.firstRetry = std::chrono::milliseconds(0);  // the broken feed is tried in every cycle
  rows::addFeed(*db, {.url = "breaking.com/feed", .title = "Breaking"});
  rows::addFeed(*db, {.url = "steady.com/feed", .title = "Steady"});
  const Time t = Time::FromCivil(2024, 6, 1, 8, 0, 0, 0, 0);
  const int64_t first = rows::addItem(*db, {"breaking.com/feed", "b1", t, "B1", "", t});
  (void)run([&] { loop.RunCycle(); });
  ASSERT_TRUE(publishedUri(first));
  const auto before = inviteCodes();

  // The operator changes the account's password on the PDS; the loop signs in afresh (as it
  // does after a restart or a refused post).
  const std::string account = handle::DeriveHandleFromFeed("breaking.com/feed");
  const std::string did = read("com.atproto.repo.describeRepo?repo=" + account)["did"];
  (void)admin("POST", "com.atproto.admin.updateAccountPassword",
              R"({"did":")" + did + R"(","password":"changed-elsewhere"})");
  loop.sessions.clear();
  std::vector<int64_t> steady;
  for (int cycle = 0; cycle < 3; ++cycle) {
    rows::addItem(*db, {"breaking.com/feed", "b" + std::to_string(cycle + 2), t.Add(std::chrono::hours(cycle + 1)),
                        "B", ""});
    steady.push_back(rows::addItem(*db, {"steady.com/feed", "s" + std::to_string(cycle),
                                         t.Add(std::chrono::hours(cycle + 1)), "S", ""}));
    std::string out = run([&] { loop.RunCycle(); });
    EXPECT_TRUE(publishedUri(steady.back())) << out;
    ASSERT_TRUE(publishError("breaking.com/feed")) << out;
    EXPECT_TRUE(publishError("breaking.com/feed")->starts_with("failed to sign in to " + account +
                                                               ": account exists but cannot sign in: auth failed: 401"))
        << *publishError("breaking.com/feed");
    EXPECT_NE(out.find(" feeds with errors\n"), std::string::npos) << out;
  }
  EXPECT_FALSE(publishError("steady.com/feed"));
  // Only the steady feed's new account took a code; the broken one never asked for one.
  const auto after = inviteCodes();
  EXPECT_EQ(after.first, before.first + 1);
  EXPECT_EQ(after.second, before.second + 1);
}

TEST_F(PublishLoopLive, SixtyItemsOfARefusedFeedDoNotDelayTheItemOfAGoodOne) {
  rows::addFeed(*db, {.url = "ab.com/feed", .account = "ab.sorvane.test", .title = "Refused"});
  rows::addFeed(*db, {.url = "goodneighbour.com/feed", .title = "Good"});
  const Time t = Time::FromCivil(2024, 6, 1, 8, 0, 0, 0, 0);
  for (int i = 0; i < 60; ++i) rows::addItem(*db, {"ab.com/feed", "r" + std::to_string(i), t, "R", ""});
  const int64_t good = rows::addItem(*db, {"goodneighbour.com/feed", "g", t.Add(std::chrono::hours(1)), "G", ""});
  const auto before = inviteCodes();

  std::string out = run([&] { loop.RunCycle(); });
  EXPECT_TRUE(publishedUri(good)) << out;
  EXPECT_NE(out.find("Publish: 1 posted, 25 failed, 1 feeds with errors\n"), std::string::npos) << out;
  ASSERT_TRUE(publishError("ab.com/feed"));
  EXPECT_NE(publishError("ab.com/feed")->find("Handle too short"), std::string::npos);
  // The code the refused creation left unused went to the good feed's account.
  const auto after = inviteCodes();
  EXPECT_EQ(after.first, before.first + 1);
  EXPECT_EQ(after.second, before.second + 1);
  // Backed off, the refused feed is not tried again in the next cycle.
  EXPECT_EQ(run([&] { loop.RunCycle(); }), "");
}

TEST_F(PublishLoopLive, ApprovalCreatesTheAccountOnceWithProfile) {
  setenv("PDS_HOST", pds->url().c_str(), 1);
  setenv("PDS_ADMIN_PASSWORD", pds->adminPassword().c_str(), 1);
  setenv("FEED_PASSWORD", kFeedPassword.c_str(), 1);
  rows::addFeed(*db, {.url = "approved.example/feed", .publishStatus = "hold", .title = "Approved News",
                      .description = "Daily", .sourceHost = "approved.example"});

  auto created = ensureFeedAccountExists(crawler, "approved.example/feed", "approvednews");
  ASSERT_TRUE(created) << created.error().error.message;
  EXPECT_TRUE(*created);
  auto again = ensureFeedAccountExists(crawler, "approved.example/feed", "approvednews.sorvane.test");
  ASSERT_TRUE(again) << again.error().error.message;
  EXPECT_FALSE(*again);

  const auto described = read("com.atproto.repo.describeRepo?repo=approvednews.sorvane.test");
  const std::string did = described["did"];
  const auto profile = read("com.atproto.repo.getRecord?repo=" + did + "&collection=app.bsky.actor.profile&rkey=self");
  EXPECT_EQ(profile["value"]["displayName"], "Approved News");
  EXPECT_EQ(profile["value"]["description"], "https://approved.example/feed\n\nDaily");
  unsetenv("PDS_HOST");
  unsetenv("PDS_ADMIN_PASSWORD");
  unsetenv("FEED_PASSWORD");
}

// A node that dies between the PDS's reply and the write of published_at leaves the item
// unpublished in the database; the next publisher's post lands on the same record key, which
// the PDS refuses, and the item is recorded with the post that is there: one post.
TEST_F(PublishLoopLive, AnItemWhosePostWasNotRecordedIsNotPostedTwice) {
  rows::addFeed(*db, {.url = "oncenews.com/feed", .title = "Once"});
  const Time t = Time::FromCivil(2024, 6, 1, 8, 0, 0, 0, 0);
  const int64_t dated = rows::addItem(*db, {"oncenews.com/feed", "o1", t, "Dated", "https://oncenews.com/1", t});
  const int64_t undated = rows::addItem(*db, {"oncenews.com/feed", "o2", t, "Undated", "https://oncenews.com/2"});
  (void)run([&] { loop.RunCycle(); });
  const auto first = publishedUri(dated), second = publishedUri(undated);
  ASSERT_TRUE(first && second);
  // The write lost, and the dead node's claim run out.
  exec("UPDATE items SET published_at = NULL, published_uri = NULL, publish_claimed_until = NOW()");

  core::Crawler other(db);
  other.node.name = "other";
  PublishLoop next(other, PdsSettings{pds->url(), pds->adminPassword(), kFeedPassword});
  next.pause = std::chrono::milliseconds(0);
  const std::string out = run([&] { next.RunCycle(); });
  EXPECT_EQ(publishedUri(dated), first) << out;
  EXPECT_EQ(publishedUri(undated), second) << out;
  const std::string did = read("com.atproto.repo.describeRepo?repo=" + handle::DeriveHandleFromFeed("oncenews.com/feed"))["did"];
  EXPECT_EQ(read("com.atproto.repo.listRecords?repo=" + did + "&collection=app.bsky.feed.post")["records"].size(), 2u);
}

}  // namespace
}  // namespace publish
