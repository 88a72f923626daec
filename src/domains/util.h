#pragma once

#include <string>
#include <string_view>

// Text helpers on host names and URLs shared by the whole service. A full host name is
// stored split at its last dot: (stripTLD(host), getTLD(host)).
namespace domains {

// The key form of feed URLs: one leading "https://" (else "http://") and then one leading
// "www." removed, case-sensitively; nothing else changes.
std::string normalizeURL(std::string_view rawURL);
// One leading "www." removed (case-sensitive).
std::string normalizeHost(std::string_view host);
// The dot-separated pieces in reverse order; empty pieces are kept.
std::string reverseHost(std::string_view text);
// The piece after the last dot; the whole text without a dot.
std::string getTLD(std::string_view host);
// The text before the last dot; the whole text without a dot or when the only dot leads.
std::string stripTLD(std::string_view host);
// host + "." + tld, or host alone when tld is empty.
std::string fullHost(std::string_view host, std::string_view tld);
// href resolved against baseURL as an RFC 3986 reference, taking the bytes browsers and Go's
// net/url accept (spaces, non-ASCII, "|" and the like outside the host): they come out as
// %XX in the path and fragment and as written in the query. href comes back unchanged when
// either text is still no URI reference or baseURL is itself relative.
std::string makeAbsoluteURL(std::string_view href, std::string_view baseURL);
// Whether both texts parse (as for makeAbsoluteURL) and name the same host and port,
// compared as exact text.
bool shouldCrawl(std::string_view link, std::string_view baseURL);
// The import's junk rule: host names without a dot or starting with a digit or with a
// letter and "-" are skipped, except the service's own hosts.
bool shouldAutoSkipDomain(std::string_view host);

}  // namespace domains
