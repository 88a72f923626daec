#pragma once

#include <string>
#include <string_view>

namespace auth {

// s escaped for a query string value: letters, digits and "-._~" stay, a space becomes
// "+", every other byte becomes %XX.
std::string QueryEscape(std::string_view s);

// s without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

}  // namespace auth
