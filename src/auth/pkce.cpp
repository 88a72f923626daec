/*
 * Draws a random verifier and derives its challenge by hashing the verifier's text, not the 32 raw
 * bytes behind it.
 */
#include "auth/pkce.h"

#include "auth/base64.h"
#include "auth/random.h"
#include "auth/sha256.h"

namespace auth {

common::Result<PKCE> NewPKCE() {
  auto verifier = RandomToken(32);
  if (!verifier) return std::unexpected(verifier.error());
  std::string challenge = Base64URL(SHA256(*verifier), false);
  return PKCE{std::move(*verifier), std::move(challenge)};
}

}  // namespace auth
