/*
 * Builds the signed token that shows a request's sender holds the DPoP key. The header carries the
 * public half for checking the signature, and a fresh random jti sets each proof apart.
 */
#include "auth/dpop.h"

#include <chrono>

#include "auth/base64.h"
#include "auth/jwt.h"
#include "auth/random.h"
#include "auth/sha256.h"

namespace auth {

common::Result<std::string> DPoPProof(const Jwk& key, std::string_view method, std::string_view url,
                                      std::string_view nonce, std::string_view accessToken) {
  auto publicKey = key.PublicKey();
  if (!publicKey) return std::unexpected(publicKey.error());
  auto jti = RandomToken(16);
  if (!jti) return std::unexpected(jti.error());
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  nlohmann::json claims = {
      {"jti", *jti},
      {"htm", method},
      {"htu", url.substr(0, url.find_first_of("?#"))},
      {"iat", now.count()},
  };
  if (!nonce.empty()) claims["nonce"] = nonce;
  // The hash ties the proof to this one access token.
  if (!accessToken.empty()) claims["ath"] = Base64URL(SHA256(accessToken), false);
  return SignES256({{"typ", "dpop+jwt"}, {"jwk", publicKey->ToJSON()}}, claims, key);
}

}  // namespace auth
