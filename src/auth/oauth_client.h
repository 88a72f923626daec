#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/context.h"
#include "auth/jwk.h"
#include "auth/metadata.h"
#include "common/error.h"
#include "net/http_client.h"

namespace auth {

// What a pushed authorization request leaves for the callback.
struct PushedRequest {
  std::string state;
  std::string pkceVerifier;
  std::string dpopNonce;  // the server's nonce when it asked for one, else empty
  std::string requestURI;
};

// A token endpoint's answer.
struct TokenResponse {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresIn = 0;  // seconds
  std::string scope;
  std::string subject;    // the account's DID
  std::string dpopNonce;  // the server's latest nonce
};

// Form fields of a request to the authorization server, in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// The service's AT Protocol OAuth client: a confidential web client named by the address
// of its client metadata document, which signs its client assertions with its own key, or,
// without a key, a public (loopback) client that sends only its client id. It holds no
// per-sign-in state; requests run under the caller's context and its own per-request time
// limit.
class OAuthClient {
 public:
  // Fails when the client id or the redirect URI is empty or a key is not an EC private key.
  static common::Result<OAuthClient> Create(common::http::ClientOptions http, std::optional<Jwk> clientKey,
                                            std::string clientID, std::string redirectURI);

  // "private_key_jwt" for a client with a key, else "none".
  std::string_view authMethod() const { return clientKey_ ? "private_key_jwt" : "none"; }

  // The authorization server of a PDS: the first of the `authorization_servers` in the
  // PDS's "/.well-known/oauth-protected-resource". The PDS and the server must be https.
  common::Result<std::string> ResolvePDSAuthServer(const Context& ctx, std::string_view pdsURL) const;
  // The server's "/.well-known/oauth-authorization-server", validated; https only.
  common::Result<AuthServerMetadata> FetchAuthServerMetadata(const Context& ctx, std::string_view serverURL) const;

  // Pushes an authorization request (RFC 9126) for the code flow with PKCE S256, the login
  // hint and the scope, bound to the DPoP key. The server must give a DPoP nonce.
  common::Result<PushedRequest> PushAuthorizationRequest(const Context& ctx, const AuthServerMetadata& metadata,
                                                         std::string_view loginHint, std::string_view scope,
                                                         const Jwk& dpopKey) const;
  // Trades the authorization code for tokens at the issuer's token endpoint; the reply must
  // carry a DPoP nonce.
  common::Result<TokenResponse> ExchangeCode(const Context& ctx, std::string_view code, std::string_view issuer,
                                             std::string_view pkceVerifier, std::string_view dpopNonce,
                                             const Jwk& dpopKey) const;
  // New tokens for a refresh token at the issuer's token endpoint. A reply without a DPoP
  // nonce keeps the last one: its tokens are taken, as the refresh token sent is spent.
  common::Result<TokenResponse> RefreshTokens(const Context& ctx, std::string_view refreshToken,
                                              std::string_view issuer, std::string_view dpopNonce,
                                              const Jwk& dpopKey) const;

 private:
  OAuthClient(common::http::ClientOptions http, std::optional<Jwk> clientKey, std::string clientID,
              std::string redirectURI)
      : http_(http),
        clientKey_(std::move(clientKey)),
        clientID_(std::move(clientID)),
        redirectURI_(std::move(redirectURI)) {}

  // GET of a JSON document that must answer 200.
  common::Result<std::string> fetchDocument(const Context& ctx, const std::string& url) const;

  struct DPoPReply {
    common::http::Response response;
    std::string nonce;  // the nonce to use next with this server
    bool nonceSent;     // whether the reply carried one
  };
  // POSTs the form with the client id, the client assertion for the issuer (when the client
  // has a key) and a DPoP proof; when the server
  // answers "use_dpop_nonce" it is asked once more with the nonce it sent.
  common::Result<DPoPReply> postWithDPoP(const Context& ctx, const std::string& url, std::string_view issuer,
                                         const FormFields& fields, std::string nonce, const Jwk& dpopKey) const;
  common::Result<TokenResponse> tokenRequest(const Context& ctx, std::string_view issuer, const FormFields& fields,
                                             std::string_view dpopNonce, const Jwk& dpopKey, bool nonceRequired) const;

  common::http::ClientOptions http_;
  std::optional<Jwk> clientKey_;
  std::string clientID_;
  std::string redirectURI_;
};

}  // namespace auth
