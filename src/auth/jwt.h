#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "auth/jwk.h"
#include "common/error.h"

namespace auth {

// A compact JWS: header (with "alg" set to "ES256") and claims as unpadded URL-safe base64
// of their JSON, signed with the private key as ECDSA P-256 over SHA-256, the signature
// written as the raw 32-byte r and s (RFC 7518).
common::Result<std::string> SignES256(nlohmann::json header, const nlohmann::json& claims, const Jwk& key);

// How long a client assertion is accepted after it is made.
inline constexpr int kClientAssertionLifetimeSeconds = 60;

// The private_key_jwt client assertion (RFC 7523) for a request to the authorization server
// of that issuer: header kid = the client key's kid; claims iss = sub = the client id,
// aud = the issuer, a random jti, iat = now and exp = iat + 60 s.
common::Result<std::string> ClientAssertion(const Jwk& clientKey, std::string_view clientID, std::string_view issuer);

}  // namespace auth
