#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "recognize/html_scan.h"

// Recognisers for fetched pages: whether a body is itself a feed, and what an HTML page
// announces or links to. They only collect; storing feeds and choosing which links to
// follow is the callers' business.
namespace recognize {

// A discovered feed candidate.
struct simpleFeed {
  std::string URL;   // absolute
  std::string Type;  // "rss", "atom", "json" or "unknown"

  bool operator==(const simpleFeed&) const = default;
};

// Whether a fetched body is a feed, told from its Content-Type header value or its first bytes.
bool isFeedContent(std::string_view body, std::string_view contentType);
// "rss", "atom", "json" or "unknown" for a body already known to be a feed, told by its root
// element whatever its prefix: rss (RSS 0.9x, 2.0) and an RDF declaring the RSS 1.0 or 0.90
// namespace are "rss"; feed (Atom 1.0, 0.3) and an entry in an Atom namespace are "atom"; a
// body that starts with "{" and names jsonfeed.org is "json".
std::string detectFeedType(std::string_view body);

// The start tags of an HTML page that the extractors below read (a and link), scanned once
// by the HTML5 tokenizer's rules in time linear in the page's size, whatever its markup.
struct ParsedPage {
  explicit ParsedPage(std::string_view body);

  std::vector<StartTag> tags;
};

// Feeds announced by <link rel="alternate"> elements of a feed type, hrefs resolved against
// baseURL (the URL that was requested for the page). All lists below are in document order
// and keep duplicates.
std::vector<simpleFeed> extractFeedLinks(const ParsedPage& page, std::string_view baseURL);
// Anchors whose href looks like a feed address, each with Type "unknown".
std::vector<simpleFeed> extractAnchorFeeds(const ParsedPage& page, std::string_view baseURL);
// Every anchor's href, absolute, unfiltered.
std::vector<std::string> extractLinks(const ParsedPage& page, std::string_view baseURL);

}  // namespace recognize
