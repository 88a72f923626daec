/*
 * Finds the hub and self addresses of a feed, first in the HTTP Link headers, then in the link
 * elements at the document's head. Both scanners hand their finds to take, which keeps the first
 * usable address for each relation. They search plain text and do not parse XML, so a malformed
 * piece is skipped or ends the scan without an error.
 */
#include "websub/hub_links.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/text.h"

namespace websub {

namespace {

// Hub links stand among the channel's or feed's own elements, before the items; a document
// is read no further than this for them.
constexpr std::size_t kHeadBytes = 64 * 1024;

bool webAddress(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Whether a space-separated rel list holds `name` (case-insensitive).
bool relHas(std::string_view rels, std::string_view name) {
  // The list alone is lowered, so name must be given in lower case. Two spaces in a row yield an
  // empty word, which matches no name.
  std::string lower = common::AsciiLower(rels);
  std::string_view rest = lower;
  while (!rest.empty()) {
    std::size_t space = rest.find_first_of(" \t\r\n");
    std::string_view word = rest.substr(0, space);
    if (word == name) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

// One link can fill both fields, as with rel="hub self". Relative addresses are dropped, not
// resolved.
void take(HubLinks& links, std::string_view rel, std::string_view href) {
  if (!webAddress(href)) return;
  if (links.hub.empty() && relHas(rel, "hub")) links.hub = std::string(href);
  if (links.self.empty() && relHas(rel, "self")) links.self = std::string(href);
}

// `Link: <https://hub.example/>; rel="hub", <https://site.example/feed>; rel=self`.
void fromLinkHeader(std::string_view value, HubLinks& links) {
  while (true) {
    std::size_t open = value.find('<');
    if (open == std::string_view::npos) return;
    std::size_t close = value.find('>', open);
    if (close == std::string_view::npos) return;
    std::string_view url = value.substr(open + 1, close - open - 1);
    std::size_t end = value.find('<', close);  // the next link's start ends this one's parameters
    std::string_view params = value.substr(close + 1, end == std::string_view::npos ? end : end - close - 1);
    // Lowering ASCII letters keeps the length, so a position found in the lowered copy also holds
    // in params. For the first link of the example params is `; rel="hub", `, and the text between
    // the quotes is hub.
    std::size_t rel = common::AsciiLower(params).find("rel=");
    if (rel != std::string_view::npos) {
      std::string_view r = params.substr(rel + 4);
      if (r.starts_with('"')) {
        r.remove_prefix(1);
        r = r.substr(0, r.find('"'));
      } else {
        r = r.substr(0, r.find_first_of(";, "));
      }
      take(links, r, common::TrimSpace(url));
    }
    if (end == std::string_view::npos) return;
    value.remove_prefix(end);
  }
}

// The value of attribute `name` in a start tag's text, entity-free as hub addresses are.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  std::string lower = common::AsciiLower(tag);
  for (std::size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
    // White space must precede the name, so the "rel" inside data-rel="x" is passed over.
    if (at == 0 || !std::isspace(static_cast<unsigned char>(lower[at - 1]))) continue;
    std::size_t i = at + name.size();
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    // The word can also stand inside another value, as in title="the rel of"; without a "=" after
    // it the search goes on.
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    std::size_t end = tag.find(tag[i], i + 1);
    // The caller ends a tag at the first ">", even one inside a quoted value, so the closing quote
    // may be absent; the attribute then counts as missing.
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(i + 1, end - i - 1);
  }
  return std::nullopt;
}

void fromDocument(std::string_view body, HubLinks& links) {
  // substr takes a shorter body whole. A tag cut off by the limit has no ">" and ends the scan.
  body = body.substr(0, kHeadBytes);
  for (std::size_t lt = body.find('<'); lt != std::string_view::npos; lt = body.find('<', lt + 1)) {
    std::size_t gt = body.find('>', lt);
    if (gt == std::string_view::npos) return;
    std::string_view tag = body.substr(lt + 1, gt - lt - 1);
    // "/" ends the name so that "<link/>" gives "link"; a closing tag such as "</title>" gives an
    // empty name and is skipped. A prefix is dropped below, so "atom:link" counts as "link" too.
    std::size_t nameEnd = std::min(tag.find_first_of(" \t\r\n/"), tag.size());
    std::string name = common::AsciiLower(tag.substr(0, nameEnd));
    if (name == "item" || name == "entry") return;
    std::size_t colon = name.find(':');
    if ((colon == std::string::npos ? name : name.substr(colon + 1)) != "link") continue;
    auto rel = attribute(tag, "rel");
    auto href = attribute(tag, "href");
    if (rel && href) take(links, *rel, common::TrimSpace(*href));
  }
}

}  // namespace

HubLinks FindHubLinks(std::string_view body, const common::http::Headers& headers) {
  HubLinks links;
  for (const auto& [name, value] : headers)
    if (common::AsciiLower(name) == "link") fromLinkHeader(value, links);
  // The document is scanned just when the headers leave a gap, and fills only that gap: with a hub
  // in the header and both links in the document, the header's hub stays and self comes from the
  // document.
  if (links.hub.empty() || links.self.empty()) {
    HubLinks inDocument;
    fromDocument(body, inDocument);
    if (links.hub.empty()) links.hub = inDocument.hub;
    if (links.self.empty()) links.self = inDocument.self;
  }
  return links;
}

}  // namespace websub
