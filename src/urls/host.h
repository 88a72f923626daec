#pragma once

#include <string>
#include <string_view>

// Host names as the domains table keys them: a full host name is stored split at its last
// dot, (stripTLD(host), getTLD(host)).
namespace urls {

// The dot-separated pieces in reverse order; empty pieces are kept.
std::string reverseHost(std::string_view text);
// The piece after the last dot; the whole text without a dot.
std::string getTLD(std::string_view host);
// The text before the last dot; the whole text without a dot or when the only dot leads.
std::string stripTLD(std::string_view host);
// host + "." + tld, or host alone when tld is empty.
std::string fullHost(std::string_view host, std::string_view tld);

}  // namespace urls
