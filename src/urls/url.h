#pragma once

#include <string>
#include <string_view>

// Text helpers on URLs shared by the whole service.
namespace urls {

// The key form of feed URLs: one leading "https://" (else "http://") and then one leading
// "www." removed, case-sensitively; nothing else changes.
std::string normalizeURL(std::string_view rawURL);
// One leading "www." removed (case-sensitive).
std::string normalizeHost(std::string_view host);
// href resolved against baseURL as an RFC 3986 reference, taking the bytes browsers and Go's
// net/url accept (spaces, non-ASCII, "|" and the like outside the host): they come out as
// %XX in the path and fragment and as written in the query. href comes back unchanged when
// either text is still no URI reference or baseURL is itself relative.
std::string makeAbsoluteURL(std::string_view href, std::string_view baseURL);
// Whether both texts parse (as for makeAbsoluteURL) and name the same host and port,
// compared as exact text.
bool shouldCrawl(std::string_view link, std::string_view baseURL);

}  // namespace urls
