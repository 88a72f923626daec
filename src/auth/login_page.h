#pragma once

#include <string>
#include <string_view>

namespace auth {

// The sign-in page with the handle field pre-filled (HTML-escaped).
std::string renderLoginPage(std::string_view lastHandle);

// The sign-in page's Content-Security-Policy directives: its own inline style sheet and
// script and its icon, nothing else.
std::string loginPagePolicy();

}  // namespace auth
