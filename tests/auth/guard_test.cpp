// The guard in front of the dashboard and the API: refusals, token refresh against the local
// authorization server, the end of a session whose refresh fails, and cross-site requests.
#include <gtest/gtest.h>

#include "auth/session_crypto.h"
#include "sign_in_fixture.h"

namespace {

using namespace authtest;
using namespace std::chrono_literals;

// The limit is strict: exactly five minutes left needs no refresh, one microsecond less does, so
// the time must not be rounded to seconds. A default Time, meaning no known expiry, counts as due.
TEST(TokenRefresh, RefreshesWithLessThanFiveMinutesLeft) {
  const common::Time now = common::Time::FromUnix(1800000000);
  struct Case {
    common::Time expiry;
    bool refresh;
  };
  const Case cases[] = {
      {now.Add(5min), false}, {now.Add(4min + 59s), true}, {now.Add(4min + 59s + 999999us), true},
      {now.Add(1h), false},   {now.Add(-1h), true},        {common::Time{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::tokenNeedsRefresh(c.expiry, now), c.refresh) << c.expiry.UnixSeconds();
}

// Writes sessions straight into the store instead of walking through the sign-in, so each test
// picks how long the token still lasts and whether a refresh token exists.
class GuardTest : public SignInTest {
 protected:
  // A signed-in session as the callback leaves it, its token running out after `left`.
  std::string signedIn(std::chrono::seconds left, bool withRefreshToken = true) {
    auto session = manager->sessions.CreateSession("did:plc:alice", "alice.test");
    EXPECT_TRUE(session);
    auto key = auth::GenerateJWK();
    session->AccessToken = "AT-secret-0";
    session->RefreshToken = withRefreshToken ? "RT-secret-0" : "";
    // A negative left gives a token that has already run out.
    session->TokenExpiry = common::Time::Now().Add(left);
    session->DpopPrivateJWK = key->ToJSON().dump();
    // The first refresh must carry this nonce in its proof; RefreshesOnlyNearTheEnd looks for it
    // there.
    session->DpopAuthserverNonce = "nonce-0";
    session->AuthserverIss = kIssuer;
    // CreateSession has already stored the row without tokens. This second write is what lets a
    // request that arrives with only the cookie find them.
    manager->sessions.UpdateSession(*session);
    // Overwritten by each call, so it names the latest session; a test that signs in twice must
    // check the first one before the second call.
    sessionID = session->ID;
    return "sorvane_session=" + *auth::encryptSessionID(session->ID, manager->cookieSecret);
  }

  std::string sessionID;
};

TEST_F(GuardTest, WithoutSessionAPICallersGetJSONAndPagesARedirect) {
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // A page path is normally redirected, but an Accept that mentions application/json or an
  // X-Requested-With header gets the JSON refusal an API path gets.
  const Case cases[] = {
      {"/api/ping", {}, 401},
      {"/dashboard", {}, 302},
      {"/dashboard", {{"Accept", "text/html, application/json"}}, 401},
      {"/dashboard", {{"X-Requested-With", "XMLHttpRequest"}}, 401},
  };
  for (const auto& c : cases) {
    auto res = get(c.path, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(res->body, "{\"error\":\"unauthorized\"}\n");
    } else {
      EXPECT_EQ(res->get_header_value("Location"), "/auth/login");
    }
  }
}

TEST_F(GuardTest, RefreshesOnlyNearTheEnd) {
  // Thirty seconds above the limit leaves room for the test's own running time, so a slow run does
  // not tip it into a refresh.
  const std::string fresh = signedIn(5min + 30s);
  // X-Sorvane-Request lets an API request past the cross-site check; with neither it nor an
  // acceptable Origin or Sec-Fetch-Site the answer would be 403.
  auto res = get("/api/ping", {{"Cookie", fresh}, {"X-Sorvane-Request", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "guarded content");
  EXPECT_TRUE(received("/oauth/token").empty());

  const std::string nearEnd = signedIn(4min + 59s);
  res = get("/api/ping", {{"Cookie", nearEnd}, {"X-Sorvane-Request", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "guarded content");
  auto tokens = received("/oauth/token");
  ASSERT_EQ(tokens.size(), 1u) << "the stored nonce is current, so no retry";
  auto form = support::ParseForm(tokens[0].body);
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["refresh_token"], "RT-secret-0");
  // Two different keys are involved: the client's key signs the assertion, while the proof is
  // verified with the public key carried in its own header.
  EXPECT_TRUE(verifiesES256(splitJws(form["client_assertion"]), publicKeyOf(clientKey.publicJWK()).get()));
  auto proof = splitJws(tokens[0].header("DPoP"));
  EXPECT_TRUE(verifiesES256(proof, publicKeyOf(proof.header["jwk"]).get()));
  EXPECT_EQ(proof.claims.value("nonce", ""), "nonce-0");
  EXPECT_EQ(proof.claims.value("htu", ""), "https://auth.test/oauth/token");

  // Reads the row again to show that both tokens and the nonce were replaced together. Keeping the
  // old refresh token would make the next refresh present one already used.
  auto after = manager->sessions.GetSession(sessionID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->AccessToken, "AT-secret-1");
  EXPECT_EQ(after->RefreshToken, "RT-secret-1");
  EXPECT_EQ(after->DpopAuthserverNonce, "nonce-token-1");
  // The old expiry was under five minutes away, so more than 59 minutes can only come from the
  // refresh.
  EXPECT_GT(after->TokenExpiry, common::Time::Now().Add(59min));
}

// With no refresh token there is nothing to send, so the guard lets the request through although
// the access token ran out an hour ago.
TEST_F(GuardTest, WithoutRefreshTokenAnExpiredTokenStillPasses) {
  auto res = get("/dashboard", {{"Cookie", signedIn(-1h, false)}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "guarded content");
  EXPECT_TRUE(received("/oauth/token").empty());
}

TEST_F(GuardTest, AFailedRefreshEndsTheSession) {
  script.refuseRefresh = true;
  struct Case {
    std::string path;
    int status;
  };
  // The session is made inside the loop because each failed refresh deletes it. /api/ping is
  // called without X-Sorvane-Request, which a live session would answer with 403, so the 401 shows
  // that the refresh is tried before the cross-site check.
  for (const Case& c : {Case{"/api/ping", 401}, Case{"/dashboard", 302}}) {
    testing::internal::CaptureStdout();
    auto res = get(c.path, {{"Cookie", signedIn(1min)}});
    // Capture ends before the first ASSERT; a return from there with the capture still open would
    // swallow later output.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res->body, "{\"error\":\"session expired\"}\n");
    } else {
      EXPECT_EQ(res->get_header_value("Location"), "/auth/login");
    }
    EXPECT_EQ(res->get_header_value("Set-Cookie"), "sorvane_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
    EXPECT_FALSE(manager->sessions.GetSession(sessionID)) << "the row is gone";
    EXPECT_EQ(out.find("invalid_grant"), std::string::npos) << "the cause is not logged";
  }
}

TEST_F(GuardTest, CrossSiteRequestsAreRefused) {
  // An hour left keeps refreshing out of the picture, so each status comes from the cross-site
  // check alone.
  const std::string cookie = signedIn(1h);
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Host", "dash.test"}, {"Origin", "https://evil.test"}}, 403},
      {{{"Host", "dash.test"}, {"Origin", "null"}}, 403},
      {{{"Host", "dash.test"}, {"Origin", "https://dash.test"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Host", "localhost"}, {"Origin", "http://localhost"}}, 200},
      {{{"Host", "127.0.0.1:4321"}, {"Origin", kBaseURL}}, 200},
      // The listener's own local names are plain http, with or without a port.
      {{{"Host", "127.0.0.1:4321"}, {"Origin", "http://127.0.0.1:4321"}}, 200},
      {{{"Host", "localhost:4321"}, {"Origin", "http://localhost:4321"}}, 200},
      {{{"Host", "[::1]:4321"}, {"Origin", "http://[::1]:4321"}}, 200},
      {{{"Host", "127.0.0.1:4321"}, {"Origin", "https://127.0.0.1:4321"}}, 403},
      {{{"Host", "dash.test:4321"}, {"Origin", "http://dash.test:4321"}}, 403},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Host", "dash.test"}, {"Origin", "https://sub.dash.test"}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {{}, 403},
      {{{"X-Sorvane-Request", "1"}}, 200},
  };
  for (const auto& c : cases) {
    // Copied because the table is const. Every request carries the valid cookie, so a 403 cannot
    // be mistaken for a missing session.
    auto headers = c.headers;
    headers.emplace("Cookie", cookie);
    auto res = get("/api/ping", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    if (c.status == 403) {
      EXPECT_EQ(res->body, "Cross-site request refused\n");
    }
  }
  EXPECT_TRUE(manager->sessions.GetSession(sessionID)) << "a refused request leaves the session";
}

TEST_F(GuardTest, LogoutAndSessionInfo) {
  auto none = get("/auth/session");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->body, "{\"error\":\"not authenticated\"}\n");

  // The token is long expired and a refresh token is present, so a guarded path would refresh
  // here. This one answers from the session alone and must not use up the refresh token.
  const std::string cookie = signedIn(-1h);
  auto info = get("/auth/session", {{"Cookie", cookie}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200) << "the token's expiry is not looked at";
  EXPECT_TRUE(received("/oauth/token").empty());

}

// Signing out is a POST under the API's rules; a link, an image or a form on another site
// cannot sign the operator out.
TEST_F(GuardTest, LogoutOnlyBySameOriginPost) {
  const std::string cookie = signedIn(1h);
  httplib::Client client("127.0.0.1", port);
  struct Case {
    std::string method;
    httplib::Headers headers;
    int status;
  };
  // Both GETs carry headers that would pass the cross-site check, so their 405 comes from the
  // method alone. The POSTs have the right method and fail on their origin, the last one because
  // it gives no sign of where it comes from.
  const Case refused[] = {
      {"GET", {{"Sec-Fetch-Site", "same-origin"}}, 405},
      {"GET", {{"Accept", "application/json"}, {"X-Sorvane-Request", "1"}}, 405},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", {{"Host", "dash.test"}, {"Origin", "https://evil.test"}}, 403},
      {"POST", {}, 403},
  };
  for (const auto& c : refused) {
    auto headers = c.headers;
    headers.emplace("Cookie", cookie);
    auto res = c.method == "GET" ? client.Get("/auth/logout", headers) : client.Post("/auth/logout", headers, "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method;
    // A refusal must not clear the cookie either, or another site could still end the sign-in in
    // the browser.
    EXPECT_FALSE(res->has_header("Set-Cookie"));
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "POST");
    }
    EXPECT_TRUE(manager->sessions.GetSession(sessionID)) << "still signed in";
  }
  auto posted = client.Post("/auth/logout",
                            {{"Cookie", cookie}, {"Host", "dash.test"}, {"Origin", "https://dash.test"},
                             {"Sec-Fetch-Site", "same-origin"}},
                            "", "");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, "{\"status\":\"logged out\"}\n");
  EXPECT_EQ(posted->get_header_value("Set-Cookie"), "sorvane_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // The row goes as well as the cookie, so a copy of the cookie kept elsewhere finds no session.
  EXPECT_FALSE(manager->sessions.GetSession(sessionID));
}

// Six requests find the token about to run out at once: one refresh is sent, and all six go
// through with its tokens (a second use of the refresh token would end the session).
TEST_F(GuardTest, ParallelRequestsAtExpiryShareOneRefresh) {
  const std::string cookie = signedIn(1min);
  // A slow refresh keeps the first request busy long enough for the others to arrive with the old
  // tokens still stored.
  slowMs = 300;
  std::vector<std::thread> requests;
  // Atomic because six threads count in it; the lambdas hold it and the cookie by reference, so
  // the threads must be joined before this scope ends.
  std::atomic<int> passed = 0;
  for (int i = 0; i < 6; ++i)
    requests.emplace_back([&] {
      auto res = get("/api/ping", {{"Cookie", cookie}, {"X-Sorvane-Request", "1"}});
      if (res && res->status == 200 && res->body == "guarded content") ++passed;
    });
  for (auto& t : requests) t.join();
  EXPECT_EQ(passed, 6);
  auto tokens = received("/oauth/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(support::ParseForm(tokens[0].body)["refresh_token"], "RT-secret-0");
  auto after = manager->sessions.GetSession(sessionID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->RefreshToken, "RT-secret-1");
}

// A second manager stands in for another node on the same database: its refresh waits for
// the row this one holds, then finds the tokens fresh and sends nothing.
TEST_F(GuardTest, ARefreshOnAnotherNodeWaitsForTheRowAndReusesItsTokens) {
  // The returned cookie is not needed, since the managers are called directly; the call is made
  // for the row and sessionID.
  signedIn(1min);
  auth::OAuthConfig config{std::string(kBaseURL) + "/.well-known/oauth-client-metadata",
                           std::string(kBaseURL) + "/auth/callback", std::string(64, 'a'),
                           clientKey.privateJWK("client-kid").dump(), kBaseURL};
  auto otherNode = auth::NewOAuthManager(config, db);
  ASSERT_TRUE(otherNode) << otherNode.error().message;
  // Both managers get this same stale copy, so the second can learn of the new tokens only by
  // reading the row again.
  auto stored = manager->sessions.GetSession(sessionID);
  ASSERT_TRUE(stored);
  slowMs = 300;
  std::optional<auth::OAuthSession> here, there;
  // The thread writes here, which may be read only after the join. No ASSERT may stand between
  // this line and the join: returning early would destroy a running thread and terminate the
  // program.
  std::thread first([&] { here = manager->freshSession(*stored); });
  // The head start lets the first manager take the row. It has to stay well below slowMs, or the
  // first refresh is finished before the second call and nothing waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  there = (*otherNode)->freshSession(*stored);
  first.join();
  ASSERT_TRUE(here && there);
  EXPECT_EQ(received("/oauth/token").size(), 1u);
  EXPECT_EQ(here->AccessToken, "AT-secret-1");
  EXPECT_EQ(there->AccessToken, "AT-secret-1");
}

// A whole sign-in and a refresh leave no secret in the output or in the database's text.
TEST_F(GuardTest, SecretsNeverAppearInOutputOrDatabase) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::string state = login("alice.test");
  auto res = callback(state);
  ASSERT_TRUE(res);
  const std::string cookie = sessionCookie(*res);
  auto stored = manager->sessions.GetSession(*auth::decryptSessionID(cookie.substr(cookie.find('=') + 1),
                                                                      manager->cookieSecret));
  ASSERT_TRUE(stored);
  // Moves the expiry into the five-minute window so that the next request refreshes; the search
  // then covers two generations of tokens, AT-secret-1 and AT-secret-2.
  stored->TokenExpiry = common::Time::Now().Add(1min);
  manager->sessions.UpdateSession(*stored);
  auto guarded = get("/api/ping", {{"Cookie", cookie}, {"X-Sorvane-Request", "1"}});
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->body, "guarded content");
  std::string output = testing::internal::GetCapturedStdout();
  output += testing::internal::GetCapturedStderr();
  // Proves that the capture really holds log output; otherwise the searches for secrets below
  // would succeed on an empty string.
  EXPECT_NE(output.find("OAuth: redirecting to: "), std::string::npos);

  std::optional<std::string> rowText;
  // Casting the whole row to text covers each column, including ones added later. string_agg gives
  // NULL when there are no rows, hence the optional.
  ASSERT_TRUE(db->QueryRow("SELECT string_agg(t::text, ' ') FROM oauth_sessions t").Scan(&rowText));
  // In an elliptic-curve JWK, d is the private part; the other coordinates are public and may
  // appear.
  const std::string dpopD = nlohmann::json::parse(stored->DpopPrivateJWK)["d"];
  for (const std::string& secret : {std::string("AT-secret-1"), std::string("RT-secret-1"), std::string("AT-secret-2"),
                                    std::string("RT-secret-2"), dpopD, cookie.substr(cookie.find('=') + 1)}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    EXPECT_EQ(rowText->find(secret), std::string::npos) << secret;
  }
  // The token can be read back through the store although the row's text lacks it, so it is kept
  // there in another form and not simply missing.
  EXPECT_EQ(manager->sessions.GetSession(stored->ID)->AccessToken, "AT-secret-2");
}

}  // namespace

namespace {

TEST_F(GuardTest, AHandleNoLongerAllowedLosesItsSession) {
  auto session = manager->sessions.CreateSession("did:plc:bob", "bob.test");
  ASSERT_TRUE(session);
  // With an hour left no refresh is due, so the loss of the session can only come from the handle.
  // The body confirms it: "unauthorized", not the "session expired" of a failed refresh.
  session->TokenExpiry = common::Time::Now().Add(std::chrono::hours(1));
  manager->sessions.UpdateSession(*session);
  const std::string cookie = "sorvane_session=" + *auth::encryptSessionID(session->ID, manager->cookieSecret);
  auto res = get("/api/ping", {{"Cookie", cookie}, {"X-Sorvane-Request", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_FALSE(manager->sessions.GetSession(session->ID)) << "the row is gone";
}

}  // namespace
