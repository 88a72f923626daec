// Signing in from this machine: with a loopback base URL the service is a public loopback
// client, named by "http://localhost?redirect_uri=…&scope=atproto", which sends no client
// assertion but binds its tokens with DPoP all the same.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sign_in_fixture.h"

namespace {

using namespace authtest;

constexpr const char* kLoopbackBase = "http://127.0.0.1:4321";
constexpr const char* kLoopbackID =
    "http://localhost?redirect_uri=http%3A%2F%2F127.0.0.1%3A4321%2Fauth%2Fcallback&scope=atproto";

class LoopbackClientTest : public SignInTest {
 protected:
  auth::OAuthConfig clientConfig() override {
    setenv("OAUTH_COOKIE_SECRET", std::string(64, 'a').c_str(), 1);
    setenv("OAUTH_PRIVATE_JWK", clientKey.privateJWK("client-kid").dump().c_str(), 1);
    auto config = auth::LoadOAuthConfig(kLoopbackBase);
    unsetenv("OAUTH_COOKIE_SECRET");
    unsetenv("OAUTH_PRIVATE_JWK");
    EXPECT_TRUE(config) << config.error().message;
    return config.value_or(auth::OAuthConfig{});
  }
};

// The form of a request to the authorization server names the client and authenticates nothing.
void expectPublicClient(const std::map<std::string, std::string>& form) {
  EXPECT_EQ(form.at("client_id"), kLoopbackID);
  EXPECT_FALSE(form.contains("client_assertion"));
  EXPECT_FALSE(form.contains("client_assertion_type"));
}

TEST_F(LoopbackClientTest, SignsInEndToEndWithoutAClientAssertion) {
  auto login = get("/auth/login?handle=alice");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 302) << login->body;
  // The test's HTTP client hands header values back percent-decoded.
  EXPECT_EQ(login->get_header_value("Location"),
            support::UrlDecode("https://auth.test/oauth/authorize?client_id=" + common::QueryEscape(kLoopbackID) +
                      "&request_uri=urn%3Aietf%3Aparams%3Aoauth%3Arequest_uri%3Areq-1&theme=dark"));
  auto pars = received("/oauth/par");
  ASSERT_EQ(pars.size(), 2u) << "asked again with the server's nonce";
  for (const auto& par : pars) {
    auto form = support::ParseForm(par.body);
    expectPublicClient(form);
    EXPECT_EQ(form["redirect_uri"], "http://127.0.0.1:4321/auth/callback");
    EXPECT_EQ(form["scope"], "atproto");
    EXPECT_FALSE(par.header("DPoP").empty());
  }
  const std::string state = support::ParseForm(pars.back().body)["state"];
  {
    std::lock_guard lock(mu);
    lastLoginHint = "alice.test";
  }

  auto res = callback(state);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 302) << res->body;
  EXPECT_EQ(res->get_header_value("Location"), "/dashboard");
  auto tokens = received("/oauth/token");
  ASSERT_EQ(tokens.size(), 1u);
  auto form = support::ParseForm(tokens[0].body);
  expectPublicClient(form);
  EXPECT_EQ(form["redirect_uri"], "http://127.0.0.1:4321/auth/callback");
  EXPECT_EQ(splitJws(tokens[0].header("DPoP")).claims.value("nonce", ""), "nonce-after-par");

  // Plain http on the loopback address: the cookie cannot be Secure.
  std::string setCookie;
  for (auto [it, end] = res->headers.equal_range("Set-Cookie"); it != end; ++it)
    if (it->second.starts_with("sorvane_session=")) setCookie = it->second;
  ASSERT_FALSE(setCookie.empty());
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << setCookie;

  auto page = get("/dashboard", {{"Cookie", sessionCookie(*res)}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "guarded content");

  // The dashboard's own script, on either local name, may sign out.
  for (const char* origin : {"http://127.0.0.1:4321", "http://localhost:4321"}) {
    httplib::Client client("127.0.0.1", port);
    auto out = client.Post("/auth/logout", {{"Host", std::string(origin).substr(7)}, {"Origin", origin},
                                            {"Cookie", sessionCookie(*res)}},
                           "", "text/plain");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200) << origin << ": " << out->body;
  }
}

TEST_F(LoopbackClientTest, ItsMetadataIsThatOfAPublicNativeClient) {
  auto res = get("/.well-known/oauth-client-metadata");
  ASSERT_TRUE(res);
  auto doc = nlohmann::json::parse(res->body);
  EXPECT_EQ(doc["client_id"], kLoopbackID);
  EXPECT_EQ(doc["application_type"], "native");
  EXPECT_EQ(doc["token_endpoint_auth_method"], "none");
  EXPECT_EQ(doc["redirect_uris"], nlohmann::json::array({"http://127.0.0.1:4321/auth/callback"}));
  EXPECT_EQ(doc["dpop_bound_access_tokens"], true);
  EXPECT_FALSE(doc.contains("jwks_uri"));
}

}  // namespace
