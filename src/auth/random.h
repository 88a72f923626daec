#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace auth {

// n bytes from the system's cryptographically secure random source.
common::Result<std::string> RandomBytes(std::size_t n);

// n random bytes as unpadded URL-safe base64: key ids, token ids, PKCE verifiers.
common::Result<std::string> RandomToken(std::size_t n);

}  // namespace auth
