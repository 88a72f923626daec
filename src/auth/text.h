#pragma once

#include <string>
#include <string_view>

namespace auth {

// s without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

}  // namespace auth
