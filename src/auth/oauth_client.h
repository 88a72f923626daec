#pragma once

#include <string>
#include <string_view>

#include "auth/context.h"
#include "auth/jwk.h"
#include "auth/metadata.h"
#include "common/error.h"
#include "common/http_client.h"

namespace auth {

// The service's AT Protocol OAuth client: a confidential web client named by the address
// of its client metadata document, which signs its client assertions with its own key.
// It holds no per-sign-in state; requests run under the caller's context and its own
// per-request time limit.
class OAuthClient {
 public:
  // Fails when the client id or the redirect URI is empty or the key is not an EC private key.
  static common::Result<OAuthClient> Create(common::http::ClientOptions http, Jwk clientKey, std::string clientID,
                                            std::string redirectURI);

  // The authorization server of a PDS: the first of the `authorization_servers` in the
  // PDS's "/.well-known/oauth-protected-resource".
  common::Result<std::string> ResolvePDSAuthServer(const Context& ctx, std::string_view pdsURL) const;
  // The server's "/.well-known/oauth-authorization-server", validated.
  common::Result<AuthServerMetadata> FetchAuthServerMetadata(const Context& ctx, std::string_view serverURL) const;

 private:
  OAuthClient(common::http::ClientOptions http, Jwk clientKey, std::string clientID, std::string redirectURI)
      : http_(http),
        clientKey_(std::move(clientKey)),
        clientID_(std::move(clientID)),
        redirectURI_(std::move(redirectURI)) {}

  // GET of a JSON document that must answer 200.
  common::Result<std::string> fetchDocument(const Context& ctx, const std::string& url) const;

  common::http::ClientOptions http_;
  Jwk clientKey_;
  std::string clientID_;
  std::string redirectURI_;
};

}  // namespace auth
