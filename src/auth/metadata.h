#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace auth {

// The members of an authorization server's metadata (RFC 8414) the sign-in uses.
struct AuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string pushed_authorization_request_endpoint;
};

// A PDS's protected-resource document (RFC 9728): the first entry of its
// `authorization_servers`.
common::Result<std::string> parseProtectedResource(std::string_view body);

// Authorization server metadata, checked against what an AT Protocol client needs: the
// issuer is the server's own address, the endpoints are https, and the server supports
// the code flow with refresh, PKCE S256, the client's authentication method (private_key_jwt
// with ES256, or none), pushed (and required) authorization requests, DPoP with ES256, the
// "atproto" scope, the iss response parameter and client metadata documents as client ids.
common::Result<AuthServerMetadata> parseAuthServerMetadata(std::string_view body, std::string_view serverURL,
                                                           std::string_view authMethod);

// The address without trailing slashes, as documents are addressed below it and issuers compared.
std::string_view trimTrailingSlash(std::string_view url);

}  // namespace auth
