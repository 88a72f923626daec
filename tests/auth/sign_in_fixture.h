/*
 * Runs the real service against scripted outside servers, so a test plays the browser and then
 * inspects both the replies and the requests the servers recorded. The login step makes the
 * service look up the handle, its DID document and the PDS, and push a request to the
 * authorization server; the callback step then makes it exchange the code for tokens. A nonce
 * under one mutex links these steps: a request must carry the current one, and several replies
 * replace it. Call login before callback, since login notes whose DID the token reply names.
 */
#pragma once

// A whole sign-in world on local servers: handle resolver, PLC directory, a PDS and its
// authorization server (which demands a DPoP nonce first, as real ones do), and the
// service's sign-in routes (on their lanes) plus a guarded page and API route and an
// unguarded /readyz on a local listener.

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/http_message.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "auth/oauth.h"
#include "keys.h"
#include "support/database.h"
#include "support/form.h"
#include "support/local_web.h"
#include "http/listener.h"
#include "web/sign_in.h"

namespace authtest {

inline const bool kSettingsSet = [] {
  setenv("HANDLE_RESOLVER_HOST", "resolver.test", 1);
  setenv("PLC_DIRECTORY_HOST", "plc.test", 1);
  setenv("DASHBOARD_ALLOWED_HANDLES", "alice.test, ops.test", 1);
  setenv("DEFAULT_HANDLE_DOMAIN", "test", 1);
  return true;
}();

// One set of local servers serves all tests of the program, which is why SetUp resets it before
// adding handlers.
inline support::LocalWeb* const kWeb = support::LocalWebFor();

// The PDS document, the server's metadata and the default callback must name the same issuer, so
// they share this constant.
inline constexpr const char* kIssuer = "https://auth.test";
inline constexpr const char* kBaseURL = "https://dash.test";

// What the local authorization server hands out; tests change it before a step.
struct AuthServerScript {
  // Returned as the granted scope whatever was asked for, so a test can grant more than the
  // service requested.
  std::string scope = "atproto";
  std::string subject;           // empty: the DID of the PAR's login hint
  // Affects the refresh grant alone; a code exchange still succeeds. A refused refresh does not
  // count in issued.
  bool refuseRefresh = false;
  bool neverAcceptNonce = false;  // answers every proof with a new nonce
  bool tokenWithoutNonce = false;  // token replies carry no DPoP-Nonce
  // Also numbers the tokens and nonces: the first reply carries AT-secret-1, RT-secret-1 and
  // nonce-token-1, so a test can tell which reply a stored value came from.
  int issued = 0;                // token responses given so far
};

class SignInTest : public support::DatabaseTest {
 protected:
  // Order matters: the reset comes before new handlers are added, the manager comes before the
  // service because its routes refer to it, and the listener starts last. googletest builds a new
  // fixture object for each test, so nonceCount starts at 0 each time.
  void SetUp() override {
    TruncateAll();
    web().https->reset();
    script = {};
    nonce = "nonce-0";
    serveIdentity();
    serveAuthServer();
    // Called here and not from a constructor, where a derived fixture's override of clientConfig
    // would not be reached yet.
    auto made = auth::NewOAuthManager(clientConfig(), db);
    ASSERT_TRUE(made) << made.error().message;
    manager = std::move(*made);
    startService();
  }
  void TearDown() override {
    // The listener goes first: its routes call into the manager, so the manager must outlive any
    // request still being answered.
    listener.reset();
    manager.reset();
  }

  // The client under test: a confidential one at kBaseURL.
  virtual auth::OAuthConfig clientConfig() {
    // The client ID is the address of the client's own metadata document, and the redirect address
    // is the callback route; both must match what the service publishes. The private key is made
    // anew for each test, with the fixed key ID that the tests look for.
    return {std::string(kBaseURL) + "/.well-known/oauth-client-metadata", std::string(kBaseURL) + "/auth/callback",
            std::string(64, 'a'), clientKey.privateJWK("client-kid").dump(), kBaseURL};
  }

  static support::LocalWeb& web() { return *kWeb; }

  // handle → DID at the resolver, DID → its document at the PLC directory.
  void serveIdentity() {
    // The handlers capture the fixture and read its maps on each request, so a test can change a
    // handle or a document between two steps without registering anything again.
    web().https->on("resolver.test", "GET", "/xrpc/com.atproto.identity.resolveHandle",
                    [this](const support::ServedRequest& r, support::Reply& out) {
                      const std::string handle = support::ParseForm(r.query)["handle"];
                      out.headers = {{"Content-Type", "application/json"}};
                      if (!handleDIDs.contains(handle)) {
                        out.status = 400;
                        out.body = R"({"error":"InvalidRequest","message":"Unable to resolve handle"})";
                        return;
                      }
                      out.body = nlohmann::json{{"did", handleDIDs[handle]}}.dump();
                    });
    web().https->onHost("plc.test", [this](const support::ServedRequest& r, support::Reply& out) {
      // The directory takes the DID as the path: "/did:plc:alice" without its slash is the key to
      // look up.
      const std::string did = r.path.substr(1);
      // The cast to void lets one statement set the status and leave a handler that returns
      // nothing.
      if (!didHandles.contains(did)) return void(out.status = 404);
      out.headers = {{"Content-Type", "application/json"}};
      // The JSON library reads a braced list as an object only if each element is a pair that
      // begins with a string; other lists become arrays. So the handle's braces give an array of
      // one, and the extra braces around the service give an array holding one object.
      out.body = nlohmann::json{{"id", did},
                                {"alsoKnownAs", {"at://" + didHandles[did]}},
                                {"service",
                                 {{{"id", "#atproto_pds"},
                                   {"type", "AtprotoPersonalDataServer"},
                                   {"serviceEndpoint", pdsEndpoint}}}}}
                     .dump();
    });
    web().https->on("pds.test", "GET", "/.well-known/oauth-protected-resource",
                    [](const support::ServedRequest&, support::Reply& out) {
                      out.headers = {{"Content-Type", "application/json"}};
                      out.body = nlohmann::json{{"resource", "https://pds.test"},
                                                {"authorization_servers", {kIssuer}}}
                                     .dump();
                    });
  }

  void serveAuthServer() {
    web().https->on("auth.test", "GET", "/.well-known/oauth-authorization-server",
                    [](const support::ServedRequest&, support::Reply& out) {
                      out.headers = {{"Content-Type", "application/json"}};
                      // The authorization endpoint already has a query of its own, so the service
                      // must add its parameters to "theme=dark" and not start a second query.
                      out.body = nlohmann::json{
                          {"issuer", kIssuer},
                          {"authorization_endpoint", "https://auth.test/oauth/authorize?theme=dark"},
                          {"token_endpoint", "https://auth.test/oauth/token"},
                          {"pushed_authorization_request_endpoint", "https://auth.test/oauth/par"},
                          {"response_types_supported", {"code"}},
                          {"grant_types_supported", {"authorization_code", "refresh_token"}},
                          {"code_challenge_methods_supported", {"S256"}},
                          {"token_endpoint_auth_methods_supported", {"none", "private_key_jwt"}},
                          {"token_endpoint_auth_signing_alg_values_supported", {"ES256"}},
                          {"dpop_signing_alg_values_supported", {"ES256"}},
                          {"scopes_supported", {"atproto"}},
                          {"authorization_response_iss_parameter_supported", true},
                          {"require_pushed_authorization_requests", true},
                          {"client_id_metadata_document_supported", true}}
                                     .dump();
                    });
    web().https->on("auth.test", "POST", "/oauth/par", [this](const support::ServedRequest& r, support::Reply& out) {
      // Sleeps before taking the mutex, so slow requests overlap instead of queueing behind each
      // other.
      std::this_thread::sleep_for(std::chrono::milliseconds(slowMs.load()));
      // nonceCurrent locks the mutex and releases it on return. It must be called before the lock
      // below, as std::mutex cannot be locked twice by one thread.
      if (!nonceCurrent(r, out)) return;
      auto form = support::ParseForm(r.body);
      std::lock_guard lock(mu);
      loginHints[form["state"]] = form["login_hint"];
      out.status = 201;
      out.headers.emplace_back("DPoP-Nonce", "nonce-after-par");
      // The nonce changes on success too, so the token request must use the one from this reply;
      // an older one would be refused and cost a retry.
      nonce = "nonce-after-par";
      out.body = R"({"request_uri":"urn:ietf:params:oauth:request_uri:req-1","expires_in":60})";
    });
    web().https->on("auth.test", "POST", "/oauth/token", [this](const support::ServedRequest& r, support::Reply& out) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slowMs.load()));
      if (!nonceCurrent(r, out)) return;
      auto form = support::ParseForm(r.body);
      std::lock_guard lock(mu);
      out.headers = {{"Content-Type", "application/json"}};
      // Checked before the counter goes up, so a refusal uses no token number.
      if (form["grant_type"] == "refresh_token" && script.refuseRefresh) {
        out.status = 400;
        out.body = R"({"error":"invalid_grant"})";
        return;
      }
      const int n = ++script.issued;
      std::string subject = script.subject;
      // The hint is the one login() noted, not one taken from this request, which does not carry
      // it. For alice.test it gives did:plc:alice.
      if (subject.empty()) subject = handleDIDs[lastLoginHint];
      // Without the header the expected nonce stays as it was too, so client and server do not
      // fall out of step.
      if (!script.tokenWithoutNonce) {
        out.headers.emplace_back("DPoP-Nonce", "nonce-token-" + std::to_string(n));
        nonce = "nonce-token-" + std::to_string(n);
      }
      out.body = nlohmann::json{{"access_token", "AT-secret-" + std::to_string(n)},
                                {"refresh_token", "RT-secret-" + std::to_string(n)},
                                {"token_type", "DPoP"},
                                {"expires_in", 3600},
                                {"scope", script.scope},
                                {"sub", subject}}
                     .dump();
    });
  }

  // Answers "use_dpop_nonce" with a fresh nonce unless the proof carries the current one.
  bool nonceCurrent(const support::ServedRequest& r, support::Reply& out) {
    std::lock_guard lock(mu);
    // Only the nonce is compared here. Signatures and the other claims are checked by the tests on
    // the recorded requests, where a failure can be reported.
    auto proof = splitJws(r.header("DPoP"));
    if (!script.neverAcceptNonce && proof.claims.value("nonce", "") == nonce) return true;
    // A first request has no nonce and cannot match "nonce-0", so it is refused and told
    // "nonce-1", which its retry must carry.
    nonce = "nonce-" + std::to_string(++nonceCount);
    out.status = 400;
    out.headers = {{"Content-Type", "application/json"}, {"DPoP-Nonce", nonce}};
    out.body = R"({"error":"use_dpop_nonce","error_description":"Authorization server requires nonce in DPoP proof"})";
    return false;
  }

  void startService() {
    web::SignIn signIn = web::signInRoutes(*manager);
    for (const auto& route : signIn.routes) router.handle(route.path, route.handler, route.lane);
    // The same guarded handler serves a page and an API path, so tests can compare how the guard
    // treats each.
    auto guarded = signIn.guard([](const common::Request&, common::Response& s) {
      s.set_content("guarded content", "text/plain");
    });
    router.handle("/dashboard", guarded);
    router.handle("/api/ping", guarded);
    router.handle("/readyz", [](const common::Request&, common::Response& s) { s.set_content("ok", "text/plain"); });
    listener = std::make_unique<web::Listener>(router);
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the port really
    // bound comes back from start.
    auto bound = listener->start("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message;
    port = *bound;
  }

  httplib::Result get(const std::string& target, httplib::Headers headers = {}) {
    // A new client for each request keeps no cookies and, by httplib's default, follows no
    // redirects. Tests therefore see the 302 itself and pass the cookie by hand.
    httplib::Client client("127.0.0.1", port);
    return client.Get(target.c_str(), headers);
  }

  // Every request the authorization server received at that path.
  std::vector<support::ServedRequest> received(const std::string& path) {
    std::vector<support::ServedRequest> out;
    // Refused requests are included, so one login normally counts two at the PAR path: the one
    // refused for its nonce and the retry.
    for (auto& r : web().https->requests())
      if (r.host == "auth.test" && r.path == path) out.push_back(r);
    return out;
  }

  // The login step for a handle; gives the state the authorization server received.
  std::string login(const std::string& handle) {
    // The handle goes into the query as it stands, so a caller must percent-encode special
    // characters.
    auto res = get("/auth/login?handle=" + handle);
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 302) << res->body;
    auto pars = received("/oauth/par");
    if (pars.empty()) return "";
    // The last pushed request is the accepted one, and its state is what the callback has to
    // present.
    auto form = support::ParseForm(pars.back().body);
    std::lock_guard lock(mu);
    // Stored under the mutex because the token handler reads it on a server thread. A test that
    // requests /auth/login directly skips this step.
    lastLoginHint = form["login_hint"];
    return form["state"];
  }

  httplib::Result callback(const std::string& state, const std::string& iss = kIssuer) {
    // An empty issuer leaves the parameter out altogether, which is a different case from a wrong
    // one. The local server takes any code.
    return get("/auth/callback?code=code-1&state=" + state + (iss.empty() ? "" : "&iss=" + iss));
  }

  // The sealed session cookie of a reply, as "name=value" for a Cookie header.
  static std::string sessionCookie(const httplib::Response& res) {
    for (auto [it, end] = res.headers.equal_range("Set-Cookie"); it != end; ++it)
      if (it->second.starts_with("sorvane_session=")) return it->second.substr(0, it->second.find(';'));
    return "";
  }

  // ops.test is allowed, but its DID's document names carol.test, which resolves back to it and
  // is not allowed.
  std::map<std::string, std::string> handleDIDs = {{"alice.test", "did:plc:alice"},
                                                   {"bob.test", "did:plc:bob"},
                                                   {"ops.test", "did:plc:ops"},
                                                   {"carol.test", "did:plc:ops"}};
  // The reverse direction, used for the handle a DID claims. A handle counts as confirmed when
  // both maps agree: alice.test and did:plc:alice do, while did:plc:ops claims carol.test and not
  // ops.test.
  std::map<std::string, std::string> didHandles = {
      {"did:plc:alice", "alice.test"}, {"did:plc:bob", "bob.test"}, {"did:plc:ops", "carol.test"}};
  std::string pdsEndpoint = "https://pds.test";  // the PDS every DID document names

  TestKey clientKey;
  std::unique_ptr<auth::OAuthManager> manager;
  web::Router router;
  std::unique_ptr<web::Listener> listener;
  int port = 0;

  std::mutex mu;  // guards what the server threads share below
  AuthServerScript script;
  std::string nonce;
  int nonceCount = 0;
  // Atomic because tests set it without the mutex and the handlers read it before they lock.
  std::atomic<int> slowMs{0};  // pushed and token requests are answered after this long
  std::map<std::string, std::string> loginHints;
  std::string lastLoginHint;
};

}  // namespace authtest
