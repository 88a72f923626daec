// The OAuth client's requests that carry its client id (with a client assertion when it has
// a key) and a DPoP proof: pushed authorization requests and the token endpoint.
#include <nlohmann/json.hpp>

#include "auth/dpop.h"
#include "auth/jwt.h"
#include "auth/oauth_client.h"
#include "auth/pkce.h"
#include "auth/random.h"
#include "common/text.h"

namespace auth {

namespace {

// Names and values are both escaped, so an "&" or "=" inside a value cannot be taken for a
// separator.
std::string formBody(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += common::QueryEscape(name) + "=" + common::QueryEscape(value);
  }
  return body;
}

// Parsing runs with exceptions off: text that is not JSON yields a discarded value, which is not
// an object. An HTML error page therefore reads as having no code.
std::string errorCode(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("error") || !doc["error"].is_string()) return {};
  return doc["error"].get<std::string>();
}

// The server's refusal without its body's secrets: status and OAuth error code only.
common::Error refusal(const common::http::Response& reply) {
  std::string code = errorCode(reply.body);
  std::string text = "unexpected status " + std::to_string(reply.status) + (code.empty() ? "" : ": " + code);
  return common::Error{std::move(text), common::ErrorKind::HttpStatus, reply.status, std::move(code)};
}

// Missing, null and non-text members all read as empty, so callers need only one test for a
// required value.
std::string stringMember(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

common::Result<OAuthClient::DPoPReply> OAuthClient::postWithDPoP(const Context& ctx, const std::string& url,
                                                                 std::string_view issuer, const FormFields& fields,
                                                                 std::string nonce, const Jwk& dpopKey) const {
  for (int attempt = 0;; ++attempt) {
    auto proof = DPoPProof(dpopKey, "POST", url, nonce, "");
    if (!proof) return std::unexpected(proof.error());
    FormFields all = fields;
    all.emplace_back("client_id", clientID_);
    if (clientKey_) {
      auto assertion = ClientAssertion(*clientKey_, clientID_, issuer);
      if (!assertion) return std::unexpected(assertion.error());
      all.emplace_back("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
      all.emplace_back("client_assertion", *assertion);
    }
    common::http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Accept", "application/json"},
                       {"DPoP", *proof}};
    request.body = formBody(all);
    auto reply = ctx.Do(http_, request);
    if (!reply) return std::unexpected(reply.error());
    const std::string sent = reply->header("DPoP-Nonce");
    if (attempt == 0 && (reply->status == 400 || reply->status == 401) && !sent.empty() &&
        errorCode(reply->body) == "use_dpop_nonce") {
      nonce = sent;
      continue;
    }
    if (!sent.empty()) nonce = sent;
    return DPoPReply{std::move(*reply), std::move(nonce), !sent.empty()};
  }
}

common::Result<PushedRequest> OAuthClient::PushAuthorizationRequest(const Context& ctx,
                                                                    const AuthServerMetadata& metadata,
                                                                    std::string_view loginHint,
                                                                    std::string_view scope,
                                                                    const Jwk& dpopKey) const {
  auto pkce = NewPKCE();
  if (!pkce) return std::unexpected(pkce.error());
  auto state = RandomToken(32);
  if (!state) return std::unexpected(state.error());
  const FormFields fields = {{"response_type", "code"},
                             {"code_challenge", pkce->challenge},
                             {"code_challenge_method", PKCE::kMethod},
                             {"state", *state},
                             {"redirect_uri", redirectURI_},
                             {"scope", std::string(scope)},
                             {"login_hint", std::string(loginHint)}};
  auto reply = postWithDPoP(ctx, metadata.pushed_authorization_request_endpoint, metadata.issuer, fields, "", dpopKey);
  if (!reply) return std::unexpected(reply.error());
  if (reply->response.status != 200 && reply->response.status != 201)
    return std::unexpected(refusal(reply->response));
  if (!reply->nonceSent) return common::fail("PAR response without DPoP-Nonce");
  auto doc = nlohmann::json::parse(reply->response.body, nullptr, false);
  if (!doc.is_object()) return common::fail("invalid PAR response");
  std::string requestURI = stringMember(doc, "request_uri");
  if (requestURI.empty()) return common::fail("PAR response without request_uri");
  return PushedRequest{std::move(*state), std::move(pkce->verifier), std::move(reply->nonce), std::move(requestURI)};
}

common::Result<TokenResponse> OAuthClient::tokenRequest(const Context& ctx, std::string_view issuer,
                                                        const FormFields& fields, std::string_view dpopNonce,
                                                        const Jwk& dpopKey, bool nonceRequired) const {
  auto metadata = FetchAuthServerMetadata(ctx, issuer);
  if (!metadata) return std::unexpected(metadata.error());
  auto reply = postWithDPoP(ctx, metadata->token_endpoint, metadata->issuer, fields, std::string(dpopNonce), dpopKey);
  if (!reply) return std::unexpected(reply.error());
  if (reply->response.status != 200) return std::unexpected(refusal(reply->response));
  if (nonceRequired && !reply->nonceSent) return common::fail("token response without DPoP-Nonce");
  auto doc = nlohmann::json::parse(reply->response.body, nullptr, false);
  if (!doc.is_object()) return common::fail("invalid token response");
  TokenResponse out;
  out.accessToken = stringMember(doc, "access_token");
  out.refreshToken = stringMember(doc, "refresh_token");
  out.scope = stringMember(doc, "scope");
  out.subject = stringMember(doc, "sub");
  if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number_integer()) out.expiresIn = it->get<int64_t>();
  out.dpopNonce = std::move(reply->nonce);
  if (out.accessToken.empty()) return common::fail("token response without access_token");
  if (stringMember(doc, "token_type") != "DPoP") return common::fail("token response is not DPoP-bound");
  return out;
}

common::Result<TokenResponse> OAuthClient::ExchangeCode(const Context& ctx, std::string_view code,
                                                        std::string_view issuer, std::string_view pkceVerifier,
                                                        std::string_view dpopNonce, const Jwk& dpopKey) const {
  return tokenRequest(ctx, issuer,
                      {{"grant_type", "authorization_code"},
                       {"code", std::string(code)},
                       {"redirect_uri", redirectURI_},
                       {"code_verifier", std::string(pkceVerifier)}},
                      dpopNonce, dpopKey, true);
}

common::Result<TokenResponse> OAuthClient::RefreshTokens(const Context& ctx, std::string_view refreshToken,
                                                         std::string_view issuer, std::string_view dpopNonce,
                                                         const Jwk& dpopKey) const {
  return tokenRequest(ctx, issuer, {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refreshToken)}},
                      dpopNonce, dpopKey, false);
}

}  // namespace auth
