/*
 * Tells whether a fetched body is a feed and collects feed candidates and links from a page's
 * start tags. ParsedPage scans the body once; the three extractors then walk its tags without
 * changing them, so they can run in any order on one page. isFeedContent works on the raw body and
 * needs no ParsedPage.
 */
#include "recognize/html.h"

#include <re2/re2.h>

#include <utility>

#include "urls/url.h"

namespace recognize {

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

// The feed type of a <link rel="alternate"> type attribute, empty for any other value.
std::string_view linkFeedType(std::string_view type) {
  // The match is exact, so a value with a parameter or in upper case gives the empty result.
  if (type == "application/rss+xml") return "rss";
  if (type == "application/atom+xml") return "atom";
  if (type == "application/feed+json") return "json";
  return {};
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

// An extractor that reads another element needs its name added here, or the scan drops those tags.
ParsedPage::ParsedPage(std::string_view body) : tags(scanStartTags(body, {"a", "link"})) {}

std::vector<simpleFeed> extractFeedLinks(const ParsedPage& page, std::string_view baseURL) {
  std::vector<simpleFeed> feeds;
  for (const StartTag& tag : page.tags) {
    if (tag.name != "link") continue;
    std::string_view feedType = linkFeedType(tag.attribute("type"));
    // The whole rel value must equal "alternate"; a list such as "alternate nofollow" is passed
    // over.
    if (tag.attribute("rel") == "alternate" && !feedType.empty())
      feeds.push_back({urls::makeAbsoluteURL(tag.attribute("href"), baseURL), std::string(feedType)});
  }
  return feeds;
}

std::vector<simpleFeed> extractAnchorFeeds(const ParsedPage& page, std::string_view baseURL) {
  // Ends in /feed, /rss or /atom, has such a path segment, a .rss, .atom or .xml name, or a
  // query asking for a feed; matched anywhere in the href as written.
  static const re2::RE2 feedLike(
      R"((?i)(/feed/?$|/feed/|/rss/?$|/rss/|/atom/?$|/atom/|\.rss|\.atom|\.xml|\?.*feed=|\?.*format=rss|\?.*format=atom))");
  std::vector<simpleFeed> feeds;
  for (const StartTag& tag : page.tags) {
    if (tag.name != "a" || !tag.has("href")) continue;
    std::string_view href = tag.attribute("href");
    // "/blog/feed" and "/news.rss?x=1" match, while "/feedback" does not, as "/feed" must end the
    // href or be followed by a slash.
    if (re2::RE2::PartialMatch(href, feedLike)) feeds.push_back({urls::makeAbsoluteURL(href, baseURL), "unknown"});
  }
  return feeds;
}

std::vector<std::string> extractLinks(const ParsedPage& page, std::string_view baseURL) {
  std::vector<std::string> links;
  for (const StartTag& tag : page.tags) {
    // attribute() gives empty for a missing href as well, so has() is what skips anchors without
    // one; href="" still adds an entry.
    if (tag.name == "a" && tag.has("href")) links.push_back(urls::makeAbsoluteURL(tag.attribute("href"), baseURL));
  }
  return links;
}

}  // namespace recognize
