#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// robots.txt as RFC 9309 describes it: the group of rules meant for one product token and
// the longest-match decision between its Allow and Disallow lines.
namespace polite {

// At most this much of a robots.txt file is read; the rest is ignored.
inline constexpr std::size_t kRobotsMaxBytes = 500 * 1024;

struct RobotsRule {
  std::string pattern;  // percent-decoded path pattern with "*" and a final "$"
  std::size_t length;   // octets of the rule's value as written: the longer match wins
  bool allow;
};

struct RobotsRules {
  std::vector<RobotsRule> rules;  // of every group that names the product token, else of "*"
  std::optional<std::chrono::milliseconds> crawlDelay;
  bool disallowAll = false;  // the file could not be read: nothing may be fetched

  static RobotsRules AllowAll() { return {}; }
  static RobotsRules DisallowAll() { return {{}, {}, true}; }
};

// The rules for productToken (matched without regard to case, as the leading token of a
// user-agent line) in a robots.txt body.
RobotsRules parseRobots(std::string_view body, std::string_view productToken);

// Whether the rules let a crawler fetch a URL's path and query ("/a/b?c"; "/robots.txt" is
// always allowed).
bool robotsAllow(const RobotsRules& rules, std::string_view pathAndQuery);

// The product token of a User-Agent value: "Sorvane" of "Sorvane/1.0 (+https://…)".
std::string productToken(std::string_view userAgent);

}  // namespace polite
