#pragma once

#include <string>
#include <string_view>

namespace auth {

// The sign-in page with the handle field pre-filled (HTML-escaped).
std::string renderLoginPage(std::string_view lastHandle);

}  // namespace auth
