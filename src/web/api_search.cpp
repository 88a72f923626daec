#include "web/api_search.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "common/http_reply.h"
#include "common/json_writer.h"
#include "feeds/feed.h"
#include "feeds/item.h"
#include "storage/db.h"
#include "web/api.h"
#include "web/search_syntax.h"

namespace web {

namespace {

// Whole seconds in the service's zone; the zero time (a missing feed's discovery) in UTC.
std::string timeText(const common::Time& t) {
  return common::FormatRFC3339(t.IsZero() ? t.InUtc() : t.InLocal());
}

// An item as a search reply shows it: every key, times as text.
struct SearchItem {
  feeds::Item item;
};

void writeJson(common::json::Writer& w, const SearchItem& s) {
  const feeds::Item& item = s.item;
  w.field("id", item.ID)
      .field("feed_url", item.FeedURL)
      .field("guid", item.GUID)
      .field("title", item.Title)
      .field("link", item.Link)
      .field("description", item.Description)
      .field("content", item.Content)
      .field("author", item.Author)
      .field("pub_date", optionalTimeText(item.PubDate))
      .field("discovered_at", optionalTimeText(item.DiscoveredAt))
      .field("updated_at", optionalTimeText(item.UpdatedAt));
}

// The feed as a search reply shows it; the lenient feed reader already turned NULL texts into
// "" and a NULL or empty category into "main".
void writeSearchFeed(common::json::Writer& w, const feeds::Feed& f) {
  w.beginObject()
      .field("url", f.URL)
      .field("type", f.Type)
      .field("category", f.Category)
      .field("title", f.Title)
      .field("description", f.Description)
      .field("language", f.Language)
      .field("site_url", f.SiteURL)
      .field("discovered_at", timeText(f.DiscoveredAt))
      .field("last_crawled_at", optionalTimeText(f.LastCrawledAt))
      .field("next_crawl_at", optionalTimeText(f.NextCrawlAt))
      .field("last_build_date", optionalTimeText(f.LastBuildDate))
      .field("status", f.Status)
      .field("last_error", f.LastError)
      .field("last_error_at", optionalTimeText(f.LastErrorAt))
      .field("source_url", f.SourceURL)
      .field("source_host", f.SourceHost)
      .field("tld", f.TLD)
      .field("item_count", f.ItemCount)
      .field("oldest_item_date", optionalTimeText(f.OldestItemDate))
      .field("newest_item_date", optionalTimeText(f.NewestItemDate))
      .field("no_update", f.NoUpdate > 0)  // any check without news since the last change
      .endObject();
}

struct SearchResult {
  feeds::Feed Feed;
  std::vector<SearchItem> Items;
};

void writeJson(common::json::Writer& w, const SearchResult& r) {
  writeSearchFeed(w.key("feed"), r.Feed);
  w.field("items", r.Items);
}

// One result per feed URL, in the order the feeds were first found.
class SearchResults {
 public:
  SearchResult* find(const std::string& url) {
    auto it = index_.find(url);
    return it == index_.end() ? nullptr : &results_[it->second];
  }
  SearchResult& add(feeds::Feed feed) {
    index_.emplace(feed.URL, results_.size());
    results_.push_back({std::move(feed), {}});
    return results_.back();
  }
  void addNew(std::vector<feeds::Feed> found) {
    for (feeds::Feed& f : found)
      if (!find(f.URL)) add(std::move(f));
  }
  const std::vector<SearchResult>& list() const { return results_; }

 private:
  std::vector<SearchResult> results_;
  std::unordered_map<std::string, size_t> index_;
};

// The feeds of a query's rows, up to the first row that cannot be read.
std::vector<feeds::Feed> feedsOf(const common::Result<storage::Rows>& rows) {
  std::vector<feeds::Feed> found;
  if (!rows) return found;
  for (const storage::Row row : *rows) {
    auto feed = feeds::scanFeedRow(row);
    if (!feed) break;
    found.push_back(std::move(*feed));
  }
  return found;
}

// The item's feed as stored, or a bare record under its URL when the row is gone.
feeds::Feed feedOfItem(core::Crawler& c, const std::string& feedURL) {
  std::vector<feeds::Feed> found = feedsOf(c.db->Query(feeds::selectFeeds("WHERE url = $1"), feedURL));
  if (!found.empty()) return std::move(found.front());
  feeds::Feed bare;
  bare.URL = feedURL;
  bare.Category = feeds::CategoryMain;
  return bare;
}

}  // namespace

void handleAPISearch(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string q = queryParam(req, "q");
  if (q.empty()) return common::httpError(res, 400, "q parameter required");
  int64_t limit = pageOf(req, kListPaging).limit;
  SearchResults results;

  results.addNew(feedsOf(c.db->Query(
      feeds::selectFeeds("WHERE lower(source_host) LIKE $1 OR lower(url) LIKE $1 LIMIT $2"), likePattern(q), limit)));

  std::string textQuery = ToSearchQuery(q);
  results.addNew(feedsOf(
      c.db->Query(feeds::selectFeeds("WHERE search_vector @@ to_tsquery('english', $1) LIMIT $2"), textQuery, limit)));

  std::string itemSQL = "SELECT ";
  itemSQL += feeds::kItemLeadColumns;
  itemSQL +=
      ", updated_at FROM items WHERE search_vector @@ to_tsquery('english', $1) ORDER BY pub_date DESC LIMIT $2";
  if (auto rows = c.db->Query(itemSQL, textQuery, limit)) {
    for (const storage::Row row : *rows) {
      feeds::ItemRow read;
      auto item = read.scan(row, &read.updatedAt);
      if (!item) break;
      SearchResult* result = results.find(item->FeedURL);
      if (!result) result = &results.add(feedOfItem(c, item->FeedURL));
      result->Items.push_back({std::move(*item)});
    }
  }

  common::json::Writer w;
  rowsValue(w, results.list());
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
