// Finding a PDS's authorization server and reading its metadata, against local servers.
#include "auth/metadata.h"

#include <gtest/gtest.h>

#include <thread>

#include "auth/oauth_client.h"
#include "keys.h"
#include "support/local_web.h"

namespace {

using nlohmann::json;
using support::Reply;
using support::ServedRequest;

// Shared by the whole file, so handlers and recorded requests outlive a test until reset() is
// called. The tests that use it count requests and depend on that reset.
support::LocalWeb* const web = support::LocalWebFor();

// Metadata that passes with either client method, for tests to damage one member at a time. The
// outer braces become a JSON object because each element is a pair that starts with a string; the
// inner lists of strings stay arrays, even those with a single entry.
json goodMetadata(const std::string& issuer) {
  return {
      {"issuer", issuer},
      {"authorization_endpoint", issuer + "/oauth/authorize"},
      {"token_endpoint", issuer + "/oauth/token"},
      {"pushed_authorization_request_endpoint", issuer + "/oauth/par"},
      {"response_types_supported", {"code"}},
      {"grant_types_supported", {"authorization_code", "refresh_token"}},
      {"code_challenge_methods_supported", {"S256", "plain"}},
      {"token_endpoint_auth_methods_supported", {"none", "private_key_jwt"}},
      {"token_endpoint_auth_signing_alg_values_supported", {"ES256", "RS256"}},
      {"dpop_signing_alg_values_supported", {"ES256"}},
      {"scopes_supported", {"atproto", "transition:generic"}},
      {"authorization_response_iss_parameter_supported", true},
      {"require_pushed_authorization_requests", true},
      {"client_id_metadata_document_supported", true},
  };
}

TEST(AuthServerMetadata, AcceptsWhatAnAtprotoClientNeeds) {
  // The expected issuer ends in a slash and the document's does not. They still match, and the
  // result keeps the document's spelling.
  auto m = auth::parseAuthServerMetadata(goodMetadata("https://auth.example").dump(), "https://auth.example/",
                                         "private_key_jwt");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->issuer, "https://auth.example");
  EXPECT_EQ(m->authorization_endpoint, "https://auth.example/oauth/authorize");
  EXPECT_EQ(m->token_endpoint, "https://auth.example/oauth/token");
  EXPECT_EQ(m->pushed_authorization_request_endpoint, "https://auth.example/oauth/par");
}

TEST(AuthServerMetadata, RefusesMetadataThatLacksARequirement) {
  const std::string issuer = "https://auth.example";
  struct Case {
    std::string member;
    json value;  // null removes the member
    std::string error;
  };
  // Each case breaks one member, so the error must name that member. Types count as well as
  // values: the string "ES256" is no list containing ES256, and the string "true" is not the
  // boolean. A list that holds some but not all needed entries fails too, as with
  // authorization_code without refresh_token.
  const Case cases[] = {
      {"issuer", "https://other.example", "issuer \"https://other.example\" does not match https://auth.example"},
      {"issuer", nullptr, "issuer \"\" does not match"},
      {"authorization_endpoint", "http://auth.example/oauth/authorize", "authorization_endpoint must be an https URL"},
      {"token_endpoint", nullptr, "token_endpoint must be an https URL"},
      {"pushed_authorization_request_endpoint", nullptr, "pushed_authorization_request_endpoint must be an https URL"},
      {"response_types_supported", {"token"}, "response_types_supported does not include \"code\""},
      {"grant_types_supported", {"authorization_code"}, "grant_types_supported does not include \"refresh_token\""},
      {"code_challenge_methods_supported", {"plain"}, "code_challenge_methods_supported does not include \"S256\""},
      {"token_endpoint_auth_methods_supported", {"none"}, "does not include \"private_key_jwt\""},
      {"token_endpoint_auth_signing_alg_values_supported", "ES256", "does not include \"ES256\""},
      {"dpop_signing_alg_values_supported", nullptr, "dpop_signing_alg_values_supported does not include \"ES256\""},
      {"scopes_supported", {"transition:generic"}, "scopes_supported does not include \"atproto\""},
      {"authorization_response_iss_parameter_supported", false,
       "authorization_response_iss_parameter_supported must be true"},
      {"require_pushed_authorization_requests", nullptr, "require_pushed_authorization_requests must be true"},
      {"client_id_metadata_document_supported", "true", "client_id_metadata_document_supported must be true"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's damage does not carry over and hide the next.
    json doc = goodMetadata(issuer);
    // A null value stands for a missing member and is erased, not stored as a JSON null.
    if (c.value.is_null())
      doc.erase(c.member);
    else
      doc[c.member] = c.value;
    auto m = auth::parseAuthServerMetadata(doc.dump(), issuer, "private_key_jwt");
    ASSERT_FALSE(m) << c.member;
    EXPECT_TRUE(m.error().message.starts_with("invalid authorization server metadata: ")) << m.error().message;
    // Looks for a part of the message because some cases give only its telling piece; the common
    // prefix is checked separately above.
    EXPECT_NE(m.error().message.find(c.error), std::string::npos) << m.error().message;
  }
  // The first is valid JSON but not an object, the second is not JSON at all; both must come back
  // as errors.
  EXPECT_FALSE(auth::parseAuthServerMetadata("[]", issuer, "private_key_jwt"));
  EXPECT_FALSE(auth::parseAuthServerMetadata("<html>", issuer, "private_key_jwt"));
}

// A public (loopback) client authenticates with "none" and signs no assertion.
TEST(AuthServerMetadata, APublicClientNeedsNoneAndNoSigningAlgorithm) {
  const std::string issuer = "https://auth.example";
  json doc = goodMetadata(issuer);
  // Only a client that signs an assertion needs the list of signing algorithms. The same document
  // must therefore pass for "none" and fail for "private_key_jwt".
  doc.erase("token_endpoint_auth_signing_alg_values_supported");
  EXPECT_TRUE(auth::parseAuthServerMetadata(doc.dump(), issuer, "none"));
  EXPECT_FALSE(auth::parseAuthServerMetadata(doc.dump(), issuer, "private_key_jwt"));
  // Now the list offers only the signed method, so the client that passed a moment ago is refused:
  // the method asked for must itself be listed.
  doc["token_endpoint_auth_methods_supported"] = {"private_key_jwt"};
  auto refused = auth::parseAuthServerMetadata(doc.dump(), issuer, "none");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("token_endpoint_auth_methods_supported does not include \"none\""),
            std::string::npos)
      << refused.error().message;
}

TEST(ProtectedResource, FirstAuthorizationServer) {
  // The first of two servers is taken. A parse failure turns into "?", which shows up as a plain
  // mismatch.
  EXPECT_EQ(
      auth::parseProtectedResource(
          R"({"resource":"https://pds.example","authorization_servers":["https://a.example","https://b.example"]})")
          .value_or("?"),
      "https://a.example");
  // An empty list, a string in place of a list, a missing member, an empty address and text that
  // is not JSON are each refused, so a caller never receives an empty server address.
  for (const char* body : {R"({"authorization_servers":[]})", R"({"authorization_servers":"https://a.example"})",
                           R"({"resource":"https://pds.example"})", R"({"authorization_servers":[""]})", "nope"})
    EXPECT_FALSE(auth::parseProtectedResource(body)) << body;
}

// Gives each test a client built from a fresh key and an emptied local server. A fatal failure in
// SetUp keeps the test body from running, so the tests may use client without checking it.
class OAuthClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before a test registers handlers, and it also clears the requests that
    // FromPDSToValidatedMetadata counts.
    web->https->reset();
    auto key = auth::ParseJWK(authtest::TestKey().privateJWK().dump());
    ASSERT_TRUE(key);
    // The client's own limit of 30 seconds is far longer than a local answer takes, so it does not
    // interfere with the test of the caller's deadline.
    auto made = auth::OAuthClient::Create({.timeout = std::chrono::seconds(30)}, *key,
                                          "https://dash.example/.well-known/oauth-client-metadata",
                                          "https://dash.example/auth/callback");
    ASSERT_TRUE(made) << made.error().message;
    client.emplace(std::move(*made));
  }
  void serve(const std::string& host, const std::string& path, int status, std::string body) {
    // status and body are captured by value because the handler runs later, when serve has
    // returned and its parameters are gone.
    web->https->on(host, "GET", path, [status, body](const ServedRequest&, Reply& out) {
      out.status = status;
      out.headers = {{"Content-Type", "application/json"}};
      out.body = body;
    });
  }

  // Optional because the client can exist only after Create has succeeded in SetUp.
  std::optional<auth::OAuthClient> client;
  // The 30 seconds start when the fixture is constructed. GoogleTest constructs one for each test,
  // so no test uses up another's time.
  const auth::Context ctx = auth::Context::WithTimeout(std::chrono::seconds(30));
};

TEST_F(OAuthClientTest, FromPDSToValidatedMetadata) {
  serve("pds.example", "/.well-known/oauth-protected-resource", 200,
        R"({"resource":"https://pds.example","authorization_servers":["https://auth.example"]})");
  serve("auth.example", "/.well-known/oauth-authorization-server", 200, goodMetadata("https://auth.example").dump());

  // The trailing slash must not end up doubled in the request; the recorded target below starts
  // with a single one.
  auto server = client->ResolvePDSAuthServer(ctx, "https://pds.example/");
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(*server, "https://auth.example");
  // Uses the address found in the first step, so the two look-ups are tested as the chain a
  // sign-in follows.
  auto metadata = client->FetchAuthServerMetadata(ctx, *server);
  ASSERT_TRUE(metadata) << metadata.error().message;
  EXPECT_EQ(metadata->authorization_endpoint, "https://auth.example/oauth/authorize");

  auto requests = web->https->requests();
  // Exactly two requests, in this order: the PDS is asked who authorizes for it, then that server
  // is asked for its metadata.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].host, "pds.example");
  EXPECT_EQ(requests[0].target, "/.well-known/oauth-protected-resource");
  EXPECT_EQ(requests[1].host, "auth.example");
  EXPECT_EQ(requests[1].target, "/.well-known/oauth-authorization-server");
}

TEST_F(OAuthClientTest, FailuresOfTheLookUps) {
  // The status alone has to cause the failure, and the message must name the URL and the status.
  serve("pds.example", "/.well-known/oauth-protected-resource", 404, "{}");
  // The answer is complete and valid, but it names another issuer than the host it was fetched
  // from. Accepting it would let one server speak for another.
  serve("auth.example", "/.well-known/oauth-authorization-server", 200,
        goodMetadata("https://elsewhere.example").dump());
  auto server = client->ResolvePDSAuthServer(ctx, "https://pds.example");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message,
            "GET https://pds.example/.well-known/oauth-protected-resource: unexpected status 404");
  auto metadata = client->FetchAuthServerMetadata(ctx, "https://auth.example");
  ASSERT_FALSE(metadata);
  EXPECT_NE(metadata.error().message.find("does not match https://auth.example"), std::string::npos)
      << metadata.error().message;
}

TEST_F(OAuthClientTest, TheCallersDeadlineEndsASlowRequest) {
  // The document is valid, so without the deadline the look-up would succeed after one second. The
  // caller allows 300 ms and the client 30 seconds, so only the caller's limit can end it.
  web->https->on("slow.example", "GET", "/.well-known/oauth-protected-resource", [](const ServedRequest&, Reply& out) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    out.body = R"({"authorization_servers":["https://auth.example"]})";
  });
  auto server =
      client->ResolvePDSAuthServer(auth::Context::WithTimeout(std::chrono::milliseconds(300)), "https://slow.example");
  ASSERT_FALSE(server);
  // A request that gets no answer is reported as Get with the URL in quotes, unlike the GET form
  // used for an unexpected status. What follows the prefix is left open.
  EXPECT_TRUE(server.error().message.starts_with("Get \"https://slow.example/.well-known/oauth-protected-resource\": "))
      << server.error().message;
}

TEST(OAuthClient, CreateRefusesAMissingIdOrRedirectOrAPublicKey) {
  authtest::TestKey made;
  auto priv = auth::ParseJWK(made.privateJWK().dump());
  auto pub = auth::ParseJWK(made.publicJWK().dump());
  ASSERT_TRUE(priv && pub);
  // Each call has a single fault and sound values otherwise, so the message shows which check
  // refused it.
  EXPECT_EQ(auth::OAuthClient::Create({}, *priv, "", "https://r").error().message, "client id is empty");
  EXPECT_EQ(auth::OAuthClient::Create({}, *priv, "https://c", "").error().message, "redirect URI is empty");
  // The public half parses as a key but cannot sign, so it has to be refused here and not at the
  // first sign-in.
  EXPECT_EQ(auth::OAuthClient::Create({}, *pub, "https://c", "https://r").error().message,
            "client key is not an elliptic-curve private key");
}

}  // namespace
