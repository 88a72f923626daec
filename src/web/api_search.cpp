#include "web/api_search.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "search/search_store.h"
#include "web/api.h"
#include "web/domain_info.h"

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

}  // namespace

void handleAPISearch(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string q = queryParam(req, "q");
  if (q.empty()) return common::httpError(res, 400, "q parameter required");
  const Page page = pageOf(req, kListPaging);
  const feeds::SearchFilter filter = feeds::interpretSearch(q);
  SearchResults results;
  // The feeds the search counts count, most relevant to the words first, then newest.
  feeds::FoundFeeds found = feeds::SearchFeeds(db, filter, page.limit, page.offset);
  results.addNew(std::move(found.feeds));

  // Under each listed feed, its items whose titles matched, newest first.
  if (feeds::searchMatchesItems(filter) && !results.list().empty()) {
    std::vector<std::string> urls;
    for (const SearchResult& r : results.list()) urls.push_back(r.Feed.URL);
    for (feeds::Item& item : feeds::SearchItemTitles(db, urls, filter.Pattern, found.itemsCapped, page.limit))
      if (SearchResult* result = results.find(item.FeedURL)) result->Items.push_back({std::move(item)});
  }

  common::json::Writer w;
  rowsValue(w, results.list());
  common::jsonReply(res, std::move(w).finish());
}

void handleAPISearchDomains(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string q = queryParam(req, "q");
  if (q.empty()) return common::httpError(res, 400, "q parameter required");
  const Page page = pageOf(req, kListPaging);
  auto rows = feeds::SearchDomainRows(db, feeds::interpretSearch(q), page.limit, page.offset);
  if (!rows) return common::httpError(res, 500, rows.error());
  common::json::Writer w;
  rowsValue(w, scanDomainInfos(*rows));
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
