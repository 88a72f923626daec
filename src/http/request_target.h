#pragma once

#include <string>
#include <string_view>

#include "http/http_message.h"

namespace web {

// Percent-decodes a URL part; "+" becomes a space where `plusIsSpace` (query parameters).
// A "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text, bool plusIsSpace);

// Fills the request's target, its decoded path and its query parameters from the target
// as sent ("/path?a=1&b=2").
void parseTarget(std::string_view target, common::Request& req);

}  // namespace web
