#pragma once

#include <string>
#include <string_view>

// Handles of the per-feed PDS accounts. A handle is derived from the feed URL alone, so the
// same URL always gives the same handle and it can be derived again instead of stored.
namespace handle {

// The full handle: a first label of 3 to 18 bytes made from the site's name and the feed's
// topic (a name of one or two characters alone gets "-news"), "." and the service domain.
// Empty only when the URL does not parse.
std::string DeriveHandleFromFeed(std::string_view feedURL);
// The handles a feed may take when another feed holds the derived one, tried in order of
// variant: 0 is DeriveHandleFromFeed, 1 the site's name joined with the host label in front
// of it, 2 and later the derived label cut short with a hash of the URL (salted from 3 on).
// Each fits the 18-byte first label; empty when the URL does not parse or variant 1 gives
// nothing new.
std::string DeriveHandleVariant(std::string_view feedURL, int variant);
// One path segment of a feed URL as a candidate word: lower-case letters, digits and
// single inner hyphens, without its extension and one feed affix; possibly empty.
std::string cleanHandleSegment(std::string_view s);

}  // namespace handle
