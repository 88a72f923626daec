#pragma once

#include <string>
#include <string_view>

namespace feeds {

// An item's link as it can be followed: trimmed of white space, and a relative one resolved
// against the xml:base in scope (itself resolved against the feed) or else the feed's own
// URL (stored without its scheme, so https is assumed). Absolute links are kept as written.
std::string itemLink(std::string_view link, std::string_view base, std::string_view feedURL);

}  // namespace feeds
