#include "polite/robots.h"

#include <cmath>
#include <cstdlib>

#include "common/text.h"

namespace polite {

namespace {

bool tokenChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
}

// The leading run of product-token characters.
std::string_view leadingToken(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && tokenChar(text[n])) ++n;
  return text.substr(0, n);
}

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// One spelling for rule values and URLs alike: every percent-escape decoded, so "%62az",
// "baz" and an escaped or raw UTF-8 octet compare equal. "*" and "$" are the only
// characters with a meaning in a pattern; where they stand for themselves (a URL's, an
// escaped one, a "$" before the end of a pattern) they are written "%2A" and "%24".
std::string canonical(std::string_view text, bool pattern) {
  std::string out;
  out.reserve(text.size());
  auto literal = [&out](char ch) {
    if (ch == '*') out += "%2A";
    else if (ch == '$') out += "%24";
    else out += ch;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      literal(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (pattern && ch == '*') {
      out += '*';
    } else if (pattern && ch == '$' && i + 1 == text.size()) {
      out += '$';
    } else {
      literal(ch);
    }
  }
  return out;
}

// Whether a canonical pattern matches the start of a canonical path (all of it with "$").
bool matches(std::string_view pattern, std::string_view path) {
  const bool anchored = pattern.ends_with('$');
  if (anchored) pattern.remove_suffix(1);
  std::size_t star = pattern.find('*');
  std::string_view first = pattern.substr(0, star);
  if (!path.starts_with(first)) return false;
  if (star == std::string_view::npos) return !anchored || path.size() == first.size();
  std::size_t at = first.size();
  pattern.remove_prefix(star + 1);
  // Pieces between stars match leftmost; that never loses a match, as any later placement
  // leaves less room for the pieces after it.
  for (;;) {
    star = pattern.find('*');
    std::string_view piece = pattern.substr(0, star);
    if (star == std::string_view::npos) {
      if (!anchored) return path.find(piece, at) != std::string_view::npos;
      return path.size() >= at + piece.size() && path.ends_with(piece);
    }
    std::size_t found = path.find(piece, at);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
    pattern.remove_prefix(star + 1);
  }
}

struct Group {
  bool ours = false;
  bool anyAgent = false;
  std::vector<RobotsRule> rules;
  std::optional<std::chrono::milliseconds> crawlDelay;
};

std::optional<std::chrono::milliseconds> parseDelay(std::string_view value) {
  std::string text(value);
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // Far beyond any ceiling a caller applies; keeps the conversion in range.
  seconds = std::min(seconds, 86400.0);
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

std::string productToken(std::string_view userAgent) { return std::string(leadingToken(common::TrimBlanks(userAgent))); }

RobotsRules parseRobots(std::string_view body, std::string_view token) {
  if (body.size() > kRobotsMaxBytes) {
    // A line cut in two could turn into a shorter rule than the one written.
    body = body.substr(0, kRobotsMaxBytes);
    std::size_t end = body.find_last_of("\r\n");
    body = body.substr(0, end == std::string_view::npos ? 0 : end);
  }
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);

  std::vector<Group> groups;
  bool readingAgents = false;  // the last record was a user-agent line: more join the group
  while (!body.empty()) {
    std::size_t eol = body.find_first_of("\r\n");
    std::string_view line = body.substr(0, eol);
    body.remove_prefix(eol == std::string_view::npos ? body.size() : eol + 1);
    line = line.substr(0, line.find('#'));
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = common::AsciiLower(common::TrimBlanks(line.substr(0, colon)));
    const std::string_view value = common::TrimBlanks(line.substr(colon + 1));

    if (key == "user-agent") {
      if (!readingAgents) groups.emplace_back();
      readingAgents = true;
      std::string_view agent = leadingToken(value);
      if (value.starts_with('*')) groups.back().anyAgent = true;
      else if (!agent.empty() && common::EqualsIgnoreCase(agent, token)) groups.back().ours = true;
    } else if (key == "allow" || key == "disallow" || key == "crawl-delay") {
      readingAgents = false;
      if (groups.empty()) continue;  // rules before any user-agent line belong to no group
      Group& group = groups.back();
      if (key == "crawl-delay") {
        if (!group.crawlDelay) group.crawlDelay = parseDelay(value);
      } else if (!value.empty()) {  // an empty value is no rule at all
        group.rules.push_back(RobotsRule{canonical(value, true), value.size(), key == "allow"});
      }
    }
    // Other records (sitemap and the like) neither belong to a group nor end one.
  }

  RobotsRules chosen;
  bool named = false;
  for (const Group& g : groups) named = named || g.ours;
  for (const Group& g : groups) {
    if (named ? !g.ours : !g.anyAgent) continue;
    chosen.rules.insert(chosen.rules.end(), g.rules.begin(), g.rules.end());
    if (!chosen.crawlDelay) chosen.crawlDelay = g.crawlDelay;
  }
  return chosen;
}

bool robotsAllow(const RobotsRules& rules, std::string_view pathAndQuery) {
  if (pathAndQuery.empty()) pathAndQuery = "/";
  if (pathAndQuery == "/robots.txt") return true;
  if (rules.disallowAll) return false;
  const std::string path = canonical(pathAndQuery, false);
  const RobotsRule* best = nullptr;
  for (const RobotsRule& rule : rules.rules) {
    if (!matches(rule.pattern, path)) continue;
    // The longest match decides; between equally long ones Allow, the less restrictive.
    if (!best || rule.length > best->length || (rule.length == best->length && rule.allow && !best->allow))
      best = &rule;
  }
  return !best || best->allow;
}

}  // namespace polite
