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
namespace core {
struct Crawler;
}
namespace storage {
class Rows;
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

// Stores one document's items in transactions of at most 500 items, each all or nothing;
// items without a GUID are skipped, and stored items whose fields have not changed are not
// written again. A stored item keeps its id, discovery time and publication. Gives the
// first failed batch's error; the other batches are stored.
common::Result<void> saveItems(core::Crawler& c, const std::vector<Item>& items);
// The `limit` items of a document that are kept: all of them when there are no more, else
// the newest dated ones first, then undated ones in document order.
std::vector<Item> newestItems(std::vector<Item> items, size_t limit);
// The feed's items, newest first with undated ones before them.
common::Result<std::vector<Item>> GetItemsByFeed(core::Crawler& c, std::string_view feedURL, int limit);
// The feed's unpublished items, oldest first with undated ones last.
common::Result<std::vector<Item>> GetUnpublishedItems(core::Crawler& c, std::string_view feedURL, int limit);
common::Result<int64_t> GetUnpublishedItemCount(core::Crawler& c, std::string_view feedURL);
// Records the post that published the item, at the database's current time.
common::Result<void> MarkItemPublished(core::Crawler& c, int64_t id, std::string_view uri);
// Deletes items dated more than a calendar year ago and gives their number. Short links to
// them lose their item reference and keep redirecting.
common::Result<int64_t> CleanupOldItems(core::Crawler& c);
// Rows of the 18 item columns, in record order, as records.
common::Result<std::vector<Item>> scanItems(const storage::Rows& rows);

// The columns every item read begins with, in this order.
inline constexpr char kItemLeadColumns[] =
    "id, feed_url, guid, title, link, description, content, author, pub_date, discovered_at";

// One item row as read: the record's own places for the columns that cannot be NULL and an
// optional for each nullable one. A column the read does not select stays NULL and so gives
// the record's default.
struct ItemRow {
  Item item{};
  std::optional<std::string> guid{}, title{}, link{}, description{}, content{}, author{}, enclosureURL{},
      enclosureType{}, imageURLs{}, tags{}, publishedUri{};
  std::optional<common::Time> pubDate{}, updatedAt{}, publishedAt{};
  std::optional<int64_t> enclosureLength{};

  // Scans the lead columns and then the read's own ones into `more` (places of this row) from
  // a storage::Row or SingleRow, and gives the record: NULL texts as "", NULL times as the
  // zero time, an enclosure only with a URL, the stored lists decoded. Moves the record out,
  // so it is called once.
  template <class Source, class... More>
  common::Result<Item> scan(const Source& row, More*... more) {
    if (auto scanned = row.Scan(&item.ID, &item.FeedURL, &guid, &title, &link, &description, &content, &author,
                                &pubDate, &item.DiscoveredAt, more...);
        !scanned)
      return std::unexpected(scanned.error());
    return take();
  }

 private:
  Item take();
};

}  // namespace feeds
