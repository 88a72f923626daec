/*
 * Writes items as JSON, converts their string lists to and from stored text, and cuts a document's
 * items down to a limit.
 */
#include "parse/item.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/json_writer.h"
#include "common/text.h"

namespace feeds {

void writeJson(common::json::Writer& w, const Enclosure& e) {
  w.field("url", e.URL).field("type", e.Type).field("length", e.Length);
}

void writeJson(common::json::Writer& w, const Item& item) {
  // Dates use field rather than fieldOmitEmpty, so their keys appear even when the time is absent.
  w.fieldOmitEmpty("id", item.ID)
      .field("feed_url", item.FeedURL)
      .fieldOmitEmpty("guid", item.GUID)
      .fieldOmitEmpty("title", item.Title)
      .fieldOmitEmpty("link", item.Link)
      .fieldOmitEmpty("description", item.Description)
      .fieldOmitEmpty("content", item.Content)
      .fieldOmitEmpty("author", item.Author)
      .field("pub_date", item.PubDate)
      .field("discovered_at", item.DiscoveredAt)
      .field("updated_at", item.UpdatedAt)
      .fieldOmitEmpty("enclosure", item.Enclosure)
      .fieldOmitEmpty("image_urls", item.ImageURLs)
      .fieldOmitEmpty("tags", item.Tags)
      .field("published_at", item.PublishedAt)
      .fieldOmitEmpty("published_uri", item.PublishedUri);
}

std::optional<std::string> EncodeStoredList(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  std::string out = "[";
  for (const std::string& entry : list) {
    // Anything longer than the opening bracket means an entry was already written, so a comma is
    // due.
    if (out.size() > 1) out += ',';
    out += common::json::Quote(common::StripNUL(entry));
  }
  out += ']';
  return out;
}

std::vector<std::string> DecodeStoredList(std::string_view stored) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an array and
  // so gives an empty list.
  auto parsed = nlohmann::json::parse(stored, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> list;
  list.reserve(parsed.size());
  for (const auto& entry : parsed) {
    // One entry of another type voids the whole list: ["a", 1] decodes to nothing, not to "a".
    if (!entry.is_string()) return {};
    list.push_back(entry.get<std::string>());
  }
  return list;
}

std::vector<Item> newestItems(std::vector<Item> items, size_t limit) {
  if (items.size() <= limit) return items;
  std::ranges::stable_sort(items, [](const Item& a, const Item& b) {
    // Two undated items compare as equal, which keeps the ordering valid and lets the stable sort
    // preserve their document order. With a limit of 2, undated, May 1, May 3 becomes May 3, May
    // 1.
    if (a.PubDate.IsZero() || b.PubDate.IsZero()) return !a.PubDate.IsZero() && b.PubDate.IsZero();
    return a.PubDate > b.PubDate;
  });
  items.resize(limit);
  return items;
}

}  // namespace feeds
