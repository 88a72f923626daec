#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace common::json {
class Writer;
}

// A feed entry (RSS item, Atom entry, JSON Feed item): one row of the `items` table,
// unique on (feed_url, guid). Times use the zero time for "absent".
namespace feeds {

// One attached media file; stored in the enclosure_url, enclosure_type and
// enclosure_length columns (empty texts and a length of 0 or less as NULL).
struct Enclosure {
  std::string URL{};   // JSON "url"
  std::string Type{};  // JSON "type"
  int64_t Length = 0;  // JSON "length", bytes
};

// Field order is the column order of every item read. JSON keys are the column names;
// the dashboard sends lists of this record as they are.
struct Item {
  int64_t ID = 0;                               // id, 0 until stored; JSON omitted when 0
  std::string FeedURL{};                        // feed_url: the owning feed's normalized URL
  std::string GUID{};                           // guid, omitempty: identity within the feed, never empty when stored
  std::string Title{};                          // title, nullable, omitempty
  std::string Link{};                           // link, nullable, omitempty
  std::string Description{};                    // description, nullable, omitempty
  std::string Content{};                        // content, nullable, omitempty
  std::string Author{};                         // author, nullable, omitempty
  common::Time PubDate{};                       // pub_date, nullable, always in JSON
  common::Time DiscoveredAt{};                  // discovered_at: parse time of the first document that had it
  common::Time UpdatedAt{};                     // updated_at, nullable, always in JSON
  std::optional<feeds::Enclosure> Enclosure{};  // "enclosure", omitted when none
  std::vector<std::string> ImageURLs{};         // image_urls: JSON array text, omitempty
  std::vector<std::string> Tags{};              // tags: JSON array text, omitempty
  common::Time PublishedAt{};                   // published_at, nullable, always in JSON: NULL while unpublished
  std::string PublishedUri{};                   // published_uri, nullable, omitempty: AT URI of the post
};

void writeJson(common::json::Writer& w, const Enclosure& e);
void writeJson(common::json::Writer& w, const Item& item);

// The stored form of image_urls and tags: a compact JSON array of strings with HTML-safe
// escapes; none (NULL) for an empty list.
std::optional<std::string> EncodeStoredList(const std::vector<std::string>& list);
// The list a stored value holds; empty when it is not a JSON array of strings.
std::vector<std::string> DecodeStoredList(std::string_view stored);

// The `limit` items of a document that are kept: all of them when there are no more, else
// the newest dated ones first, then undated ones in document order.
std::vector<Item> newestItems(std::vector<Item> items, size_t limit);

}  // namespace feeds
