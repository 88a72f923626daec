#include "crawl/recognize/html.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <utility>

#include "domains/util.h"

namespace crawl {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool isJSONFeed(std::string_view trimmedBody) {
  return trimmedBody.starts_with('{') && contains(trimmedBody, "jsonfeed.org");
}

// Calls visit for every element in document order: depth-first, parents before children,
// template contents included.
template <class Visit>
void forEachElement(const GumboNode& document, Visit visit) {
  std::vector<const GumboNode*> pending{&document};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      visit(node->v.element);
      children = &node->v.element.children;
    } else {
      continue;
    }
    for (unsigned int i = children->length; i-- > 0;) pending.push_back(static_cast<const GumboNode*>(children->data[i]));
  }
}

// Calls visit with the value of every attribute named name, in order.
template <class Visit>
void forEachAttribute(const GumboElement& element, std::string_view name, Visit visit) {
  for (unsigned int i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (attribute->name == name) visit(std::string_view(attribute->value));
  }
}

// The feed type of a <link rel="alternate"> type attribute, empty for any other value.
std::string_view linkFeedType(std::string_view type) {
  if (type == "application/rss+xml") return "rss";
  if (type == "application/atom+xml") return "atom";
  if (type == "application/feed+json") return "json";
  return {};
}

// Default parsing, except that the parse errors, which nothing reads, are not recorded: on
// badly broken pages they cost more memory than the tree.
const GumboOptions& parseOptions() {
  static const GumboOptions options = [] {
    GumboOptions o = kGumboDefaultOptions;
    o.max_errors = 0;
    return o;
  }();
  return options;
}

}  // namespace

bool isFeedContent(std::string_view body, std::string_view contentType) {
  for (std::string_view feedType : {"application/rss+xml", "application/atom+xml", "application/xml", "text/xml",
                                    "application/feed+json", "application/json"})
    if (contains(contentType, feedType)) return true;
  std::string_view text = trimmed(body);
  if (text.starts_with("<?xml") && (contains(text, "<rss") || contains(text, "<feed") || detectFeedType(text) != "unknown"))
    return true;
  return isJSONFeed(text);
}

ParsedPage::ParsedPage(std::string body)
    : body_(std::move(body)), output_(gumbo_parse_with_options(&parseOptions(), body_.data(), body_.size())) {}

ParsedPage::~ParsedPage() { gumbo_destroy_output(&parseOptions(), output_); }

const GumboNode& ParsedPage::document() const { return *output_->document; }

std::vector<simpleFeed> extractFeedLinks(const ParsedPage& page, std::string_view baseURL) {
  std::vector<simpleFeed> feeds;
  forEachElement(page.document(), [&](const GumboElement& element) {
    if (element.tag != GUMBO_TAG_LINK) return;
    std::string_view rel, href, type;
    forEachAttribute(element, "rel", [&](std::string_view value) { rel = value; });
    forEachAttribute(element, "href", [&](std::string_view value) { href = value; });
    forEachAttribute(element, "type", [&](std::string_view value) { type = value; });
    std::string_view feedType = linkFeedType(type);
    if (rel == "alternate" && !feedType.empty())
      feeds.push_back({domains::makeAbsoluteURL(href, baseURL), std::string(feedType)});
  });
  return feeds;
}

std::vector<simpleFeed> extractAnchorFeeds(const ParsedPage& page, std::string_view baseURL) {
  // Ends in /feed, /rss or /atom, has such a path segment, a .rss, .atom or .xml name, or a
  // query asking for a feed; matched anywhere in the href as written.
  static const re2::RE2 feedLike(
      R"((?i)(/feed/?$|/feed/|/rss/?$|/rss/|/atom/?$|/atom/|\.rss|\.atom|\.xml|\?.*feed=|\?.*format=rss|\?.*format=atom))");
  std::vector<simpleFeed> feeds;
  forEachElement(page.document(), [&](const GumboElement& element) {
    if (element.tag != GUMBO_TAG_A) return;
    forEachAttribute(element, "href", [&](std::string_view href) {
      if (re2::RE2::PartialMatch(href, feedLike)) feeds.push_back({domains::makeAbsoluteURL(href, baseURL), "unknown"});
    });
  });
  return feeds;
}

std::vector<std::string> extractLinks(const ParsedPage& page, std::string_view baseURL) {
  std::vector<std::string> links;
  forEachElement(page.document(), [&](const GumboElement& element) {
    if (element.tag != GUMBO_TAG_A) return;
    forEachAttribute(element, "href", [&](std::string_view href) { links.push_back(domains::makeAbsoluteURL(href, baseURL)); });
  });
  return links;
}

}  // namespace crawl
