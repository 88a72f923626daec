#pragma once

#include <string>
#include <string_view>

// Handles of the per-feed PDS accounts. A handle is derived from the feed URL alone, so the
// same URL always gives the same handle and it can be derived again instead of stored.
namespace publish {

// The full handle: a first label of at most 18 bytes made from the site's name and the
// feed's topic, "." and the service domain. Empty only when the URL does not parse.
std::string DeriveHandleFromFeed(std::string_view feedURL);
// One path segment of a feed URL as a candidate word: lower-case letters, digits and
// single inner hyphens, without its extension and one feed affix; possibly empty.
std::string cleanHandleSegment(std::string_view s);

}  // namespace publish
