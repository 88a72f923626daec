/*
 * Turns the link written in an item into one that can be followed. The same scheme test is put
 * first to the link and then to its base, so a base is only built when the link is relative.
 */
#include "parse/item_links.h"

#include "parse/trim.h"
#include "urls/url.h"

namespace feeds {

namespace {

// Whether a reference starts with a scheme ("https:", "mailto:").
bool hasScheme(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first character must be a letter; digits and "+-." count from the second on. The slash
    // thus rules out "a/b:c".
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

}  // namespace

std::string itemLink(std::string_view link, std::string_view base, std::string_view feedURL) {
  std::string_view trimmed = trimSpace(link);
  if (trimmed.empty() || hasScheme(trimmed)) return std::string(trimmed);
  std::string feedPage = "https://" + std::string(feedURL);
  std::string resolvedBase = base.empty() ? feedPage : hasScheme(base) ? std::string(base) : urls::makeAbsoluteURL(base, feedPage);
  return urls::makeAbsoluteURL(trimmed, resolvedBase);
}

}  // namespace feeds
