#pragma once

#include <string>
#include <string_view>

#include "auth/jwk.h"
#include "common/error.h"

namespace auth {

// A DPoP proof (RFC 9449) for one request, signed with the sign-in's DPoP key: header typ
// "dpop+jwt", alg "ES256" and the key's public JWK; claims a random jti, htm = method,
// htu = url without query and fragment, iat = now, nonce when the server gave one, and
// ath (the base64url SHA-256 of the access token) when the request carries a token.
common::Result<std::string> DPoPProof(const Jwk& key, std::string_view method, std::string_view url,
                                      std::string_view nonce, std::string_view accessToken);

}  // namespace auth
