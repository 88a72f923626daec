#pragma once

#include <string_view>

namespace feeds {

// s without leading and trailing white space. Unicode spaces (NBSP, NEL, U+2000..U+200A,
// U+3000, ...) count as white space, as they do for the Go decoders whose results stored
// feeds were built with (strings.TrimSpace).
std::string_view trimSpace(std::string_view s);

}  // namespace feeds
