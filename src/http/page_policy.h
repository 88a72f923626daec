#pragma once

#include <string>
#include <string_view>

#include "http/http_message.h"

// The headers every HTML page of the service carries, so that no page runs what it does not
// itself hold and no other site can frame one (clickjacking).
namespace common {

// The sources that allow exactly the inline <script> and <style> elements of a page's fixed
// text: "script-src 'sha256-…'; style-src 'sha256-…'" ('none' for a kind the page lacks). The
// elements must hold no inserted value, or their hashes would change with it.
std::string inlineSources(std::string_view page);

// A page's Content-Security-Policy: its own `directives` and, whatever they say,
// "object-src 'none'; base-uri 'none'; frame-ancestors 'none'".
std::string pagePolicy(std::string_view directives);

// Sets pagePolicy(directives) and X-Frame-Options: DENY, for browsers older than frame-ancestors.
void setPagePolicy(Response& res, std::string_view directives);

}  // namespace common
