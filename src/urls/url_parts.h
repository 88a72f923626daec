#pragma once

#include <string>
#include <string_view>

namespace urls {

// The parts of an absolute URL the politeness rules look at; all empty when it does not parse
// or names no host.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;          // as written; empty for the scheme's default
  std::string pathAndQuery;  // "/a?b"; "/" for an empty path

  // "https://example.com:8080", the unit robots.txt applies to.
  std::string origin() const;
};

UrlParts parseUrl(std::string_view url);

}  // namespace urls
