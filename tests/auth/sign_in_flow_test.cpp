// The sign-in from the login step to the session cookie, against local stand-ins for the
// handle resolver, the PLC directory, the PDS and its authorization server, which check
// signatures with OpenSSL directly.
#include <gtest/gtest.h>

#include "sign_in_fixture.h"

namespace {

using namespace authtest;

class SignInFlowTest : public SignInTest {};

// The sign-in's own lines of captured output; the database's start-up work prints beside them.
std::string oauthLines(const std::string& out) {
  std::string lines;
  std::size_t start = 0;
  // Walks line by line so that the prefix counts at the start of a line only: "ready\nOAuth: x\n"
  // gives "OAuth: x\n". A line break smuggled into a logged value would therefore show up as a
  // line of its own.
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // Steps past the newline so that it is kept in the result; a last line without one runs to the
    // end of the text.
    end = end == std::string::npos ? out.size() : end + 1;
    if (out.compare(start, 7, "OAuth: ") == 0) lines += out.substr(start, end - start);
    start = end;
  }
  return lines;
}

// The DPoP proof of a request checked against the key in its own header.
void expectValidProof(const support::ServedRequest& r, const std::string& url) {
  // The claims below are read with defaults that fail their checks, so a missing claim is reported
  // as a failure and does not throw.
  auto proof = splitJws(r.header("DPoP"));
  EXPECT_EQ(proof.header.value("typ", ""), "dpop+jwt");
  EXPECT_EQ(proof.header.value("alg", ""), "ES256");
  ASSERT_TRUE(proof.header.contains("jwk"));
  // In a JWK for an elliptic curve key, "d" is the private part.
  EXPECT_FALSE(proof.header["jwk"].contains("d")) << "a proof must not carry the private key";
  // This shows that the sender holds the key in the header, not whose key it is. The tests compare
  // the keys of several proofs to show that they belong together.
  EXPECT_TRUE(verifiesES256(proof, publicKeyOf(proof.header["jwk"]).get()));
  EXPECT_EQ(proof.claims.value("htm", ""), "POST");
  EXPECT_EQ(proof.claims.value("htu", ""), url);
  EXPECT_FALSE(proof.claims.value("jti", "").empty());
  EXPECT_NEAR(proof.claims.value("iat", 0.0), double(std::time(nullptr)), 60);
}

// The client assertion of a request checked with the client's public JWK.
void expectValidAssertion(const std::map<std::string, std::string>& form, const nlohmann::json& clientPublicJWK) {
  // at() throws when the field is absent, and googletest reports that as a failure of the test.
  EXPECT_EQ(form.at("client_assertion_type"), "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  auto assertion = splitJws(form.at("client_assertion"));
  EXPECT_EQ(assertion.header.value("alg", ""), "ES256");
  EXPECT_EQ(assertion.header.value("kid", ""), "client-kid");
  EXPECT_TRUE(verifiesES256(assertion, publicKeyOf(clientPublicJWK).get()));
  const std::string clientID = std::string(kBaseURL) + "/.well-known/oauth-client-metadata";
  // A client that authenticates with its own key is both issuer and subject of the assertion.
  EXPECT_EQ(assertion.claims.value("iss", ""), clientID);
  EXPECT_EQ(assertion.claims.value("sub", ""), clientID);
  // The audience is the issuer, not the endpoint that receives the request, so the same check
  // serves pushed and token requests.
  EXPECT_EQ(assertion.claims.value("aud", ""), kIssuer);
  EXPECT_FALSE(assertion.claims.value("jti", "").empty());
  // An assertion lives exactly one minute; both times must come from one reading of the clock for
  // the difference to be exact.
  EXPECT_EQ(assertion.claims.value("exp", 0) - assertion.claims.value("iat", 0), 60);
  EXPECT_EQ(form.at("client_id"), clientID);
}

TEST_F(SignInFlowTest, LoginPushesASignedRequestRetriedOnceWithTheServersNonce) {
  // Capturing takes the output of the whole process, server threads included. It is ended before
  // the first ASSERT, so an early return cannot leave it running into the next test.
  testing::internal::CaptureStdout();
  auto res = get("/auth/login?handle=alice");
  const std::string out = oauthLines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 302) << res->body;
  // The endpoint's own parameter is merged with the new ones and the result is in alphabetical
  // order: client_id, request_uri, theme. The values are percent-encoded.
  const std::string target =
      "https://auth.test/oauth/authorize?client_id=https%3A%2F%2Fdash.test%2F.well-known%2Foauth-client-"
      "metadata&request_uri=urn%3Aietf%3Aparams%3Aoauth%3Arequest_uri%3Areq-1&theme=dark";
  EXPECT_EQ(out,
            "OAuth: starting flow for handle: alice.test\n"
            "OAuth: resolved DID: did:plc:alice\n"
            "OAuth: PDS URL: https://pds.test\n"
            "OAuth: auth server: https://auth.test\n"
            "OAuth: auth endpoint: https://auth.test/oauth/authorize?theme=dark\n"
            "OAuth: sending PAR to https://auth.test\n"
            "OAuth: PAR success, request_uri: urn:ietf:params:oauth:request_uri:req-1\n"
            "OAuth: redirecting to: " + target + "\n");
  // The test's HTTP client hands header values back percent-decoded.
  EXPECT_EQ(res->get_header_value("Location"), support::UrlDecode(target));
  // The reply may set several cookies under one header name, so every one is looked at.
  bool lastHandle = false;
  for (auto [it, end] = res->headers.equal_range("Set-Cookie"); it != end; ++it)
    lastHandle |= it->second.starts_with("last_handle=alice;");
  EXPECT_TRUE(lastHandle) << "the handle is remembered as typed";

  // The first proof cannot know a nonce. The refusal hands out nonce-1, and the retry must carry
  // it while keeping the same DPoP key.
  auto pars = received("/oauth/par");
  ASSERT_EQ(pars.size(), 2u) << "one refusal for the nonce, one retry";
  EXPECT_FALSE(splitJws(pars[0].header("DPoP")).claims.contains("nonce"));
  EXPECT_EQ(splitJws(pars[1].header("DPoP")).claims.value("nonce", ""), "nonce-1");
  EXPECT_EQ(splitJws(pars[0].header("DPoP")).header["jwk"], splitJws(pars[1].header("DPoP")).header["jwk"]);
  for (const auto& par : pars) {
    expectValidProof(par, "https://auth.test/oauth/par");
    auto form = support::ParseForm(par.body);
    expectValidAssertion(form, clientKey.publicJWK("client-kid"));
    EXPECT_EQ(form["response_type"], "code");
    EXPECT_EQ(form["code_challenge_method"], "S256");
    // The challenge is a SHA-256 hash in base64 without padding: 256 bits at 6 bits a character
    // need 43 characters.
    EXPECT_EQ(form["code_challenge"].size(), 43u);
    EXPECT_EQ(form["redirect_uri"], std::string(kBaseURL) + "/auth/callback");
    EXPECT_EQ(form["scope"], "atproto");
    EXPECT_EQ(form["login_hint"], "alice.test") << "the default handle domain is appended";
    EXPECT_FALSE(form["state"].empty());
  }
  // The retry signs a new assertion. Resending the first would repeat its jti, which a server may
  // refuse as a replay.
  EXPECT_NE(support::ParseForm(pars[0].body)["client_assertion"], support::ParseForm(pars[1].body)["client_assertion"]);
}

TEST_F(SignInFlowTest, ANonceRefusedTwiceEndsTheLogin) {
  // Each proof is now refused with a new nonce, so an unlimited retry would not end. Two recorded
  // requests show that the service stops after one retry.
  script.neverAcceptNonce = true;
  testing::internal::CaptureStdout();
  auto res = get("/auth/login?handle=alice.test");
  const std::string out = oauthLines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Sign-in failed\n") << "the server's answer stays in the log";
  EXPECT_EQ(received("/oauth/par").size(), 2u);
  EXPECT_NE(out.find("OAuth: PAR failed: unexpected status 400: use_dpop_nonce\n"), std::string::npos) << out;
}

TEST_F(SignInFlowTest, SuccessSetsTheCookieAndStoresSealedTokens) {
  // The login runs outside the capture because it prints its progress, while the output of the
  // callback is expected to be empty.
  const std::string state = login("alice.test");
  testing::internal::CaptureStdout();
  auto res = callback(state);
  const std::string out = oauthLines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 302) << res->body;
  EXPECT_EQ(res->get_header_value("Location"), "/dashboard");
  EXPECT_EQ(out, "") << "the callback prints only refusals";
  const std::string cookie = sessionCookie(*res);
  ASSERT_FALSE(cookie.empty());

  auto tokens = received("/oauth/token");
  // The nonce from the pushed request's reply is kept with the pending sign-in, so the exchange
  // needs no refused first attempt.
  ASSERT_EQ(tokens.size(), 1u) << "the nonce from the pushed request is used at once";
  expectValidProof(tokens[0], "https://auth.test/oauth/token");
  EXPECT_EQ(splitJws(tokens[0].header("DPoP")).claims.value("nonce", ""), "nonce-after-par");
  auto parProof = splitJws(received("/oauth/par").back().header("DPoP"));
  EXPECT_EQ(splitJws(tokens[0].header("DPoP")).header["jwk"], parProof.header["jwk"]) << "one DPoP key per sign-in";
  auto form = support::ParseForm(tokens[0].body);
  expectValidAssertion(form, clientKey.publicJWK("client-kid"));
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "code-1");
  EXPECT_EQ(form["redirect_uri"], std::string(kBaseURL) + "/auth/callback");
  auto par = support::ParseForm(received("/oauth/par").back().body);
  // The server would do this same check: the hash of the verifier sent now must equal the
  // challenge pushed earlier, which ties the code to the client that began the sign-in.
  EXPECT_EQ(toBase64URL(sha256(form["code_verifier"])), par["code_challenge"]);

  // The cookie is sent back as a browser would, which shows that it leads to the stored session.
  auto info = get("/auth/session", {{"Cookie", cookie}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  auto j = nlohmann::json::parse(info->body);
  EXPECT_EQ(j["did"], "did:plc:alice");
  EXPECT_EQ(j["handle"], "alice.test");

  std::optional<std::string> access, refresh, key, nonce;
  auto scanned = db->QueryRow("SELECT access_token, refresh_token, dpop_private_jwk, dpop_authserver_nonce "
                              "FROM oauth_sessions WHERE did = 'did:plc:alice'")
                     .Scan(&access, &refresh, &key, &nonce);
  ASSERT_TRUE(scanned) << scanned.error().message;
  // The readable beginnings of the tokens and the name of the private member must not appear in
  // the stored text. The nonce is not sealed and is compared as it is.
  EXPECT_EQ(access->find("AT-secret"), std::string::npos);
  EXPECT_EQ(refresh->find("RT-secret"), std::string::npos);
  EXPECT_EQ(key->find("\"d\""), std::string::npos);
  // This was the first token reply, so its number is 1. The nonce stored is the newest one, not
  // the one the request used.
  EXPECT_EQ(nonce, "nonce-token-1");

  // bob.test is not on the allowed list, yet the answer is the dashboard: an existing session is
  // looked at before the handle is.
  auto again = get("/auth/login?handle=bob", {{"Cookie", cookie}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 302);
  EXPECT_EQ(again->get_header_value("Location"), "/dashboard");
}

TEST_F(SignInFlowTest, CallbackRefusals) {
  // The last two members have defaults, so a row states them only where it differs. An empty
  // subject means the DID that was signed in, an empty issuer means no parameter, and an empty
  // line means nothing is printed.
  struct Case {
    std::string name;
    std::string handle;
    std::string scope;
    std::string subject;
    std::string iss;
    int status;
    std::string body;
    std::string line;  // printed
    std::string opsDocumentHandle = "carol.test";
    bool tokenWithoutNonce = false;
  };
  // In the last two rows ops.test passes the list at login, and the callback then judges the
  // handle in the DID's document. carol.test resolves back to did:plc:ops but is not listed.
  // alice.test is listed but resolves to did:plc:alice, so claiming it does not help.
  const Case cases[] = {
      {"issuer mismatch", "alice.test", "atproto", "", "https://evil.test", 400, "Issuer mismatch\n", ""},
      {"no issuer", "alice.test", "atproto", "", "", 400, "Issuer mismatch\n", ""},
      {"second scope", "alice.test", "atproto transition:generic", "", kIssuer, 403, "Access denied.\n",
       "OAuth: invalid scope: expected atproto, got atproto transition:generic\n"},
      {"token reply without a DPoP nonce", "alice.test", "atproto", "", kIssuer, 400, "Sign-in failed\n",
       "OAuth: token exchange failed: token response without DPoP-Nonce\n", "carol.test", true},
      {"another subject", "alice.test", "atproto", "did:plc:bob", kIssuer, 403, "Access denied.\n", ""},
      {"handle outside the allowed set", "ops.test", "atproto", "", kIssuer, 403, "Access denied.\n",
       "OAuth: access denied for handle: carol.test\n"},
      {"handle that does not resolve back", "ops.test", "atproto", "", kIssuer, 403, "Access denied.\n",
       "OAuth: access denied for handle: alice.test\n", "alice.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case logs in first and changes the script afterwards, so the refusal comes from the
    // callback and not from the login.
    const std::string state = login(c.handle);
    {
      // The block ends the lock before the callback runs; the token handler needs the same mutex
      // and would otherwise wait for ever.
      std::lock_guard lock(mu);
      script.scope = c.scope;
      script.subject = c.subject;
      script.tokenWithoutNonce = c.tokenWithoutNonce;
      didHandles["did:plc:ops"] = c.opsDocumentHandle;
    }
    testing::internal::CaptureStdout();
    auto res = callback(state, c.iss);
    const std::string out = oauthLines(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(sessionCookie(*res), "");
    // The pending sign-in is taken out before the issuer is checked, so even a callback refused
    // early uses up its state.
    auto reused = callback(state, c.iss);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->body, "Invalid or expired state\n") << "a state is used once, whatever happened";
  }
  // Checked once after all the cases: no refusal may leave a session row behind, even one that
  // came after tokens were issued.
  std::optional<int64_t> rows;
  ASSERT_TRUE(db->QueryRow("SELECT count(*) FROM oauth_sessions").Scan(&rows));
  EXPECT_EQ(rows, 0);
}

TEST_F(SignInFlowTest, ClientMetadataNamesOnlyTheConfiguredAddress) {
  // The headers try to make the service believe it has another host name. Its addresses must come
  // from the configuration, since an authorization server decides from this document where to send
  // codes.
  const httplib::Headers cases[] = {
      {{"Host", "localhost"}},
      {{"Host", "evil.test"}, {"X-Forwarded-Proto", "https"}},
      {{"Host", "dash.test:8080"}, {"X-Forwarded-Host", "evil.test"}},
  };
  for (const auto& headers : cases) {
    auto res = get("/.well-known/oauth-client-metadata", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto doc = nlohmann::json::parse(res->body);
    // The exact count makes a field that is added or dropped fail here, so a change to the
    // published document is made knowingly.
    EXPECT_EQ(doc.size(), 13u);
    EXPECT_EQ(doc["client_uri"], kBaseURL);
    EXPECT_EQ(doc["jwks_uri"], std::string(kBaseURL) + "/.well-known/jwks.json");
    EXPECT_EQ(doc["client_id"], std::string(kBaseURL) + "/.well-known/oauth-client-metadata");
    EXPECT_EQ(doc["redirect_uris"], nlohmann::json::array({std::string(kBaseURL) + "/auth/callback"}));
    EXPECT_EQ(doc["token_endpoint_auth_method"], "private_key_jwt");
    EXPECT_EQ(doc["dpop_bound_access_tokens"], true);
  }
  auto jwks = get("/.well-known/jwks.json");
  ASSERT_TRUE(jwks);
  auto keys = nlohmann::json::parse(jwks->body)["keys"];
  ASSERT_EQ(keys.size(), 1u);
  // The whole key object is compared, so an extra member in the published key would fail too.
  EXPECT_EQ(keys[0], clientKey.publicJWK("client-kid"));
}

TEST_F(SignInFlowTest, SignInPageIsPrefilledEscaped) {
  // The cookie value is in quotes, as it must be for such characters. The quotes are stripped, and
  // the brackets arrive in the page as &lt; and &gt;, so the value cannot become markup.
  auto res = get("/auth/login", {{"Cookie", "last_handle=\"<b>x\""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("value=\"&lt;b&gt;x\""), std::string::npos);
  EXPECT_NE(res->body.find("<title>Sign In - Sorvane Dashboard</title>"), std::string::npos);
  // Its own inline script and style run; no other site may frame it.
  const std::string policy = res->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  // With no cookie the field is still there, with an empty value.
  auto empty = get("/auth/login");
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->body.find("value=\"\""), std::string::npos);
}

TEST_F(SignInFlowTest, AuthorizationErrorAndMissingParameters) {
  // The text after the dash is the error description, empty here because none was sent. The error
  // is reported before the missing code and state are.
  auto denied = get("/auth/callback?error=access_denied");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 400);
  EXPECT_EQ(denied->body, "Authorization error: access_denied - \n");
  auto missing = get("/auth/callback?code=x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, "Missing code or state parameter\n");
}

// Only listed handles are resolved at all; what fails on the way is logged, not shown.
TEST_F(SignInFlowTest, LoginRefusalsTellTheBrowserNothingOfTheServersAsked) {
  struct Case {
    std::string name;
    std::string handle;
    std::string pds;
    int status;
    std::string body;
    std::string line;  // printed last
    // Tells a refusal by the list, which must come before any request goes out, from a failure on
    // the way.
    bool asked;        // whether any outside server was asked
  };
  // In the second row %0a decodes to a line break. It is printed as the four characters \x0a and
  // the rest is in lower case, so the log keeps one line and the forged entry does not start one
  // of its own.
  const Case cases[] = {
      {"handle not on the list", "bob.test", "https://pds.test", 403, "Access denied.\n",
       "OAuth: sign-in refused for handle: bob.test\n", false},
      {"not on the list, with a line break", "bob.test%0aOAuth:%20forged", "https://pds.test", 403, "Access denied.\n",
       "OAuth: sign-in refused for handle: bob.test\\x0aoauth: forged\n", false},
      {"PDS on http", "alice.test", "http://pds.test", 400, "Sign-in failed\n",
       "OAuth: auth server resolution failed for alice.test: PDS is not an https URL: http://pds.test\n", true},
      {"PDS without the document", "alice.test", "https://elsewhere.test", 400, "Sign-in failed\n",
       "OAuth: auth server resolution failed for alice.test: GET "
       "https://elsewhere.test/.well-known/oauth-protected-resource: unexpected status 404\n",
       true},
      {"handle the resolver does not know", "ops.test", "https://pds.test", 400, "Sign-in failed\n",
       "OAuth: handle resolution failed for ops.test: resolve handle failed: "
       "{\"error\":\"InvalidRequest\",\"message\":\"Unable to resolve handle\"}\n",
       true},
  };
  // ops.test stays on the allowed list but no longer resolves, so it passes the first check and
  // fails at the resolver.
  handleDIDs.erase("ops.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset clears the recorded requests, so the check for outside requests speaks of this
    // case alone. It takes the handlers with it, so both sets are added again.
    web().https->reset();
    serveIdentity();
    serveAuthServer();
    // Set after the handlers are in place, which works because the directory reads it on each
    // request.
    pdsEndpoint = c.pds;
    testing::internal::CaptureStdout();
    auto res = get("/auth/login?handle=" + c.handle);
    const std::string out = oauthLines(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(web().https->requests().empty(), !c.asked);
    EXPECT_TRUE(received("/oauth/par").empty());
    // The progress lines of the steps that succeeded come first, so only the end is compared.
    EXPECT_TRUE(out.ends_with(c.line)) << out;
  }
}

TEST_F(SignInFlowTest, AnAuthorizationServerOnHttpIsRefused) {
  // Registered over the handler from SetUp for the same route: the PDS itself is on https and only
  // the server it names is not.
  web().https->on("pds.test", "GET", "/.well-known/oauth-protected-resource",
                  [](const support::ServedRequest&, support::Reply& out) {
                    out.headers = {{"Content-Type", "application/json"}};
                    out.body = R"({"resource":"https://pds.test","authorization_servers":["http://auth.test"]})";
                  });
  testing::internal::CaptureStdout();
  auto res = get("/auth/login?handle=alice.test");
  const std::string out = oauthLines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Sign-in failed\n");
  EXPECT_NE(out.find("authorization server is not an https URL: http://auth.test\n"), std::string::npos) << out;
  // The refusal must come before any contact, so each request found at the plain http server is
  // reported with its host and path.
  for (const auto& r : web().http->requests()) ADD_FAILURE() << "asked over http: " << r.host << r.path;
}

// Forty sign-ins against an authorization server that takes a second to answer: they wait on
// their own lane, the surplus is told to come back, and the other routes answer at once.
TEST_F(SignInFlowTest, SlowSignInsDoNotHoldUpTheOtherRoutes) {
  // Made in the store directly and not by signing in, so the guarded page can be asked for while
  // the sign-ins are slow.
  auto session = manager->sessions.CreateSession("did:plc:alice", "alice.test");
  ASSERT_TRUE(session);
  // The access token stays current for the whole test.
  session->TokenExpiry = common::Time::Now().Add(std::chrono::hours(1));
  manager->sessions.UpdateSession(*session);
  // The cookie holds the session ID sealed with the manager's own key, built here as the service
  // would build it.
  const std::string cookie = "sorvane_session=" + *auth::encryptSessionID(session->ID, manager->cookieSecret);
  // A login pushes its request twice, refused once for the nonce and then retried, so half a
  // second per reply makes about one second per sign-in.
  slowMs = 500;

  const auto began = std::chrono::steady_clock::now();
  // Sign-ins that race for the server's one nonce may fail; each is answered either way.
  std::atomic<int> answered = 0, busy = 0, other = 0;
  std::vector<std::thread> signIns;
  for (int i = 0; i < 40; ++i)
    signIns.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(20));  // the last in the lane's queue wait a few seconds
      auto res = client.Get("/auth/login?handle=alice.test");
      if (res && (res->status == 302 || res->status == 400)) {
        ++answered;
      } else if (res && res->status == 503 && res->get_header_value("Retry-After") == "5") {
        ++busy;
      } else {
        ++other;
      }
    });
  // Gives the sign-ins time to fill their lane, yet is shorter than one slow reply, so they are
  // still held up when the probes begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::chrono::milliseconds slowest{0};
  // Ten rounds with pauses of 100 ms spread the probes over at least a second, while sign-ins are
  // running and queued. /dashboard also passes through the guard, so it needs the session and not
  // just a free thread.
  for (int i = 0; i < 10; ++i) {
    for (const std::string path : {"/readyz", "/dashboard"}) {
      const auto start = std::chrono::steady_clock::now();
      auto res = get(path, {{"Cookie", cookie}});
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << path;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The threads write to local counters by reference, so they are joined before the counts are
  // read and before those locals go away.
  for (auto& t : signIns) t.join();
  std::printf("slowest /readyz or /dashboard during 40 slow sign-ins: %lld ms; sign-ins: %d answered, %d busy, "
              "%lld ms in all\n",
              static_cast<long long>(slowest.count()), answered.load(), busy.load(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - began)
                                         .count()));
  // The limit is below the 500 ms of one slow reply, so a probe that had to sit through a whole
  // one would exceed it.
  EXPECT_LT(slowest, std::chrono::milliseconds(300));
  // The forty requests must all be either answered or told to come back; a dropped connection or a
  // timeout would count here.
  EXPECT_EQ(other, 0);
  EXPECT_GT(busy, 0) << "the lane is bounded";
  EXPECT_GE(answered, 4) << "the lane's threads all work";
}

}  // namespace
