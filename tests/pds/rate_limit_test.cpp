// What the client tells of a spent rate limit, and the refresh of a session.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pds/pds_client.h"
#include "support/pds_fake.h"

namespace publish {
namespace {

using Clock = std::chrono::system_clock;
using support::Reply;

// The handle is what a notice must name as its subject, and the two tokens differ so that a test
// can tell which one was sent.
const PDSSession kFeed{"did:plc:feed", "news.sorvane.test", "access-1", "refresh-1"};

TEST(RateLimitNotice, SpentBudgetsAreToldWithTheirResetAndAccount) {
  // A moment 40 seconds ahead, in Unix seconds. It is worked out once for all rows, so the time
  // the earlier rows take eats into the tolerance below.
  const int64_t epoch = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() + 40;
  struct Case {
    std::string name;
    Reply reply;
    bool told;
    int64_t resetFromNow;  // seconds, roughly
  };
  const std::string limited = R"({"error":"RateLimitExceeded","message":"Rate Limit Exceeded"})";
  // RateLimit-Reset is read in two forms: a large number as a Unix time, a small one such as 90 as
  // seconds from now. It goes before the policy, so the first row expects 40 and not the 3600 of
  // its window; the window counts only when no reset is given. A 200 is told as well once nothing
  // remains.
  const std::vector<Case> cases = {
      {"429 with the reset in Unix seconds",
       {429, {{"RateLimit-Limit", "5000"}, {"RateLimit-Remaining", "0"}, {"RateLimit-Reset", std::to_string(epoch)},
              {"RateLimit-Policy", "5000;w=3600"}}, limited}, true, 40},
      {"429 with a delta reset", {429, {{"RateLimit-Reset", "90"}}, limited}, true, 90},
      {"429 with only the policy's window", {429, {{"RateLimit-Policy", "30;w=300"}}, limited}, true, 300},
      {"200 whose budget is now spent",
       {200, {{"RateLimit-Remaining", "0"}, {"RateLimit-Reset", std::to_string(epoch)}}, R"({"uri":"at://x","cid":"c"})"},
       true, 40},
      {"200 with budget left", {200, {{"RateLimit-Remaining", "12"}}, R"({"uri":"at://x","cid":"c"})"}, false, 0},
  };
  support::PdsFake pds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pds.reset();
    pds.script("com.atproto.repo.createRecord", {c.reply});
    Publisher publisher(pds.url());
    std::vector<RateLimitNotice> notices;
    // Set before the call, and the notices are read right after it, so the client must run the
    // callback before CreateRecord returns.
    publisher.onRateLimited = [&](const RateLimitNotice& n) { notices.push_back(n); };
    auto written = publisher.CreateRecord(kFeed, "app.bsky.feed.post", "k1", nlohmann::json::object());
    EXPECT_EQ(written.has_value(), c.reply.status == 200);
    if (!written) {
      EXPECT_EQ(written.error().status, 429);
    }
    ASSERT_EQ(notices.size(), c.told ? 1u : 0u);
    // Rows without a notice must stop here, as notices[0] would read past the end of an empty
    // vector.
    if (!c.told) continue;
    EXPECT_EQ(notices[0].methodId, "com.atproto.repo.createRecord");
    EXPECT_EQ(notices[0].subject, "news.sorvane.test");
    const auto fromNow = std::chrono::duration_cast<std::chrono::seconds>(notices[0].reset - Clock::now()).count();
    // The cast drops fractions and some time has passed since the reply, so 40 may well read as
    // 39.
    EXPECT_NEAR(static_cast<double>(fromNow), static_cast<double>(c.resetFromNow), 2.0);
  }
}

TEST(RateLimitNotice, SignInNamesTheAccountAndAccountCreationNone) {
  support::PdsFake pds;
  const Reply limited{429, {{"RateLimit-Reset", "60"}}, R"({"error":"RateLimitExceeded"})"};
  pds.script("com.atproto.server.createSession", {limited});
  pds.script("com.atproto.server.createAccount", {limited});
  Publisher publisher(pds.url());
  std::vector<RateLimitNotice> notices;
  publisher.onRateLimited = [&](const RateLimitNotice& n) { notices.push_back(n); };
  // There is no session yet, so the subject comes from the handle passed in.
  EXPECT_FALSE(publisher.CreateSession("news.sorvane.test", "pw"));
  EXPECT_FALSE(publisher.CreateAccount("new.sorvane.test", "e@x", "pw", "code"));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].subject, "news.sorvane.test");
  EXPECT_EQ(notices[1].methodId, "com.atproto.server.createAccount");
  EXPECT_EQ(notices[1].subject, "");  // limited per address: the host's
}

TEST(RefreshSession, SendsTheRefreshTokenAndReadsTheNewSession) {
  support::PdsFake pds;
  pds.reply("com.atproto.server.refreshSession", 200,
            R"({"did":"did:plc:feed","handle":"news.sorvane.test","accessJwt":"access-2","refreshJwt":"refresh-2"})");
  Publisher publisher(pds.url());
  // The kept session goes in whole, but the bearer must be its refresh token; access-1 would fail
  // the header check below.
  auto renewed = publisher.RefreshSession(kFeed);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(renewed->AccessJwt, "access-2");
  EXPECT_EQ(renewed->RefreshJwt, "refresh-2");
  const auto calls = pds.calls("com.atproto.server.refreshSession");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer refresh-1");

  // Takes the place of the earlier 200 reply for the same method.
  pds.reply("com.atproto.server.refreshSession", 400, R"({"error":"ExpiredToken","message":"Token has expired"})");
  auto refused = publisher.RefreshSession(kFeed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("refresh session failed: 400")) << refused.error().message;
  // The code is the "error" field of the reply's JSON, so a caller can tell an expired token
  // without searching the message.
  EXPECT_EQ(refused.error().code, "ExpiredToken");
}

}  // namespace
}  // namespace publish
