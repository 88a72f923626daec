#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace auth {

// URL-safe base64 ("-" and "_" for "+" and "/"): padded for cookie values and sealed
// columns, unpadded for the members of JSON Web Keys and Tokens.
std::string Base64URL(std::string_view bytes, bool pad);

// The reverse, strictly: padding present exactly when pad is set and of the right length,
// no other characters, unused trailing bits zero. A fault reads
// "illegal base64 data at input byte N".
common::Result<std::string> DecodeBase64URL(std::string_view text, bool pad);

}  // namespace auth
