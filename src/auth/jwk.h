#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace auth {

// An elliptic-curve P-256 key in JSON Web Key form (RFC 7517/7518): the client's signing
// key and the per-sign-in DPoP keys. Copies share one OpenSSL key, which signing only reads.
class Jwk {
 public:
  const std::string& kid() const { return kid_; }
  bool isPrivate() const { return private_; }
  EVP_PKEY* pkey() const { return key_.get(); }

  // The public half, with the same key id.
  common::Result<Jwk> PublicKey() const;
  // kty, crv, x, y, kid when there is one, and d for a private key: the text of a private
  // key is a secret, so only PublicKey().ToJSON() is ever published.
  nlohmann::json ToJSON() const;

 private:
  Jwk() = default;
  // The key at the point (x, y), private when d is given; coordinates are 32 big-endian bytes.
  static common::Result<Jwk> fromCoordinates(std::string_view x, std::string_view y, const std::string* d,
                                             std::string kid);
  friend common::Result<Jwk> ParseJWK(std::string_view text);
  friend common::Result<Jwk> GenerateJWK();

  std::shared_ptr<EVP_PKEY> key_;
  std::string kid_;
  bool private_ = false;
};

// Reads a JWK from JSON text: kty "EC" with crv "P-256", x and y (and d for a private key)
// as unpadded URL-safe base64 of 32 bytes each, an optional kid. The point must lie on the
// curve and d must belong to it.
common::Result<Jwk> ParseJWK(std::string_view text);

// A fresh P-256 private key with a random key id.
common::Result<Jwk> GenerateJWK();

}  // namespace auth
