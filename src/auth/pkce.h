#pragma once

#include <string>

#include "common/error.h"

namespace auth {

// A PKCE pair (RFC 7636) with the S256 method: a random verifier of 43 characters and its
// challenge, the unpadded base64url SHA-256 of the verifier.
struct PKCE {
  static constexpr const char* kMethod = "S256";
  std::string verifier;
  std::string challenge;
};

common::Result<PKCE> NewPKCE();

}  // namespace auth
