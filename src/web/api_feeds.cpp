#include "web/api_feeds.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "parse/feed.h"
#include "feeds/feed_store.h"
#include "urls/url.h"
#include "feeds/feed_check.h"
#include "feeds/item_store.h"
#include "publish/publisher.h"
#include "storage/db.h"
#include "urls/url.h"
#include "web/api.h"

namespace web {

namespace {

// How many of its newest items the manual check shows.
constexpr int kCheckedItems = 20;

// /api/feedInfo's record. NULL texts read as empty and NULL times as zero, and every key
// but `url` is then left out.
struct FeedDetails {
  std::string URL;
  std::string Type;
  std::string Category;
  std::string Title;
  std::string Description;
  std::string Language;
  std::string SiteURL;
  common::Time DiscoveredAt;
  common::Time LastCrawledAt;
  common::Time NextCrawlAt;
  common::Time LastBuildDate;
  std::string Status;
  std::string LastError;
  int64_t ItemCount = 0;
  common::Time OldestItemDate;
  common::Time NewestItemDate;
  std::string PublishStatus;
  std::string PublishAccount;
  std::string SourceHost;
  std::string PublishError;  // the last publishing failure, until the feed posts again
  common::Time PublishErrorAt;
  std::string NextCheckReason;
  bool Pushed = false;                     // a hub pushes its news now
  std::optional<std::string> Hub;          // the hub it names, when it names one
  std::optional<std::string> LeaseExpires;  // the end of the hub's lease, while active
};

// RFC 3339 with whole seconds in the local zone; empty for the zero time, so it is left out.
void writeJson(common::json::Writer& w, const FeedDetails& d) {
  w.field("url", d.URL)
      .fieldOmitEmpty("type", d.Type)
      .fieldOmitEmpty("category", d.Category)
      .fieldOmitEmpty("title", d.Title)
      .fieldOmitEmpty("description", d.Description)
      .fieldOmitEmpty("language", d.Language)
      .fieldOmitEmpty("siteUrl", d.SiteURL)
      .fieldOmitEmpty("discoveredAt", optionalTimeText(d.DiscoveredAt))
      .fieldOmitEmpty("lastCrawledAt", optionalTimeText(d.LastCrawledAt))
      .fieldOmitEmpty("nextCrawlAt", optionalTimeText(d.NextCrawlAt))
      .fieldOmitEmpty("lastBuildDate", optionalTimeText(d.LastBuildDate))
      .fieldOmitEmpty("status", d.Status)
      .fieldOmitEmpty("lastError", d.LastError)
      .fieldOmitEmpty("itemCount", d.ItemCount)
      .fieldOmitEmpty("oldestItemDate", optionalTimeText(d.OldestItemDate))
      .fieldOmitEmpty("newestItemDate", optionalTimeText(d.NewestItemDate))
      .fieldOmitEmpty("publishStatus", d.PublishStatus)
      .fieldOmitEmpty("publishAccount", d.PublishAccount)
      .fieldOmitEmpty("sourceHost", d.SourceHost)
      .fieldOmitEmpty("publishError", d.PublishError)
      .fieldOmitEmpty("publishErrorAt", optionalTimeText(d.PublishErrorAt))
      .field("pushed", d.Pushed)
      .field("hub", d.Hub)
      .field("leaseExpires", d.LeaseExpires)
      .fieldOmitEmpty("nextCheckReason", d.NextCheckReason);
}

// The feed stored under exactly this URL, its items counted now; none when there is no row.
common::Result<std::optional<FeedDetails>> readFeedDetails(core::Crawler& c, const std::string& url) {
  auto rows = feeds::GetFeedDetailsRow(*c.db, url);
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return std::nullopt;
  FeedDetails d;
  std::optional<std::string> type, category, title, description, language, siteURL, status, lastError,
      publishStatus, publishAccount, sourceHost, publishError, checkReason;
  std::optional<common::Time> lastCrawledAt, nextCrawlAt, lastBuildDate, oldestItemDate, newestItemDate,
      publishErrorAt, leaseExpires;
  if (auto scanned = (*rows)[0].Scan(&d.URL, &type, &category, &title, &description, &language, &siteURL,
                                     &d.DiscoveredAt, &lastCrawledAt, &nextCrawlAt, &lastBuildDate, &status,
                                     &lastError, &d.ItemCount, &oldestItemDate, &newestItemDate, &publishStatus,
                                     &publishAccount, &sourceHost, &publishError, &publishErrorAt, &checkReason,
                                     &d.Pushed, &d.Hub, &leaseExpires);
      !scanned)
    return std::unexpected(scanned.error());
  using storage::StringValue;
  using storage::TimeValue;
  d.Type = StringValue(type);
  d.Category = StringValue(category);
  d.Title = StringValue(title);
  d.Description = StringValue(description);
  d.Language = StringValue(language);
  d.SiteURL = StringValue(siteURL);
  d.LastCrawledAt = TimeValue(lastCrawledAt);
  d.NextCrawlAt = TimeValue(nextCrawlAt);
  d.LastBuildDate = TimeValue(lastBuildDate);
  d.Status = StringValue(status);
  d.LastError = StringValue(lastError);
  d.OldestItemDate = TimeValue(oldestItemDate);
  d.NewestItemDate = TimeValue(newestItemDate);
  d.PublishStatus = StringValue(publishStatus);
  d.PublishAccount = StringValue(publishAccount);
  d.SourceHost = StringValue(sourceHost);
  d.PublishError = StringValue(publishError);
  d.PublishErrorAt = TimeValue(publishErrorAt);
  d.NextCheckReason = StringValue(checkReason);
  if (leaseExpires) d.LeaseExpires = optionalTimeText(*leaseExpires);
  return d;
}

// An item as the manual check shows it: its date as "2006-01-02 15:04" in the local zone.
struct ItemSummary {
  std::string Title;
  std::string Link;
  std::string PubDate;
  std::string Author;
  std::string PostLink;  // where it was posted, when it was
};

void writeJson(common::json::Writer& w, const ItemSummary& s) {
  w.field("title", s.Title).field("link", s.Link).fieldOmitEmpty("pub_date", s.PubDate).fieldOmitEmpty("author", s.Author);
  w.fieldOmitEmpty("post_url", s.PostLink);
}

ItemSummary summaryOf(const feeds::Item& item) {
  std::string date = item.PubDate.IsZero() ? std::string() : common::FormatWallClock(item.PubDate.InLocal(), "%Y-%m-%d %H:%M");
  return ItemSummary{item.Title, item.Link, std::move(date), item.Author, publish::PostLink(item.PublishedUri)};
}

// An item as the item lists send it: the record, and the link to its post once published.
struct ListedItem {
  const feeds::Item* item;
};

void writeJson(common::json::Writer& w, const ListedItem& listed) {
  feeds::writeJson(w, *listed.item);
  w.fieldOmitEmpty("post_url", publish::PostLink(listed.item->PublishedUri));
}

// A limit for the item reads, which take an int; a negative one stays negative so the
// database still refuses it.
int itemLimit(int64_t limit) {
  return int(std::clamp<int64_t>(limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

void handleAPIFeedInfo(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string url = queryParam(req, "url");
  if (url.empty()) return common::httpError(res, 400, "url parameter required");
  auto details = readFeedDetails(c, url);
  if (!details) return common::httpError(res, 500, details.error());
  if (!*details) return common::httpError(res, 404, "feed not found");
  common::json::Writer w;
  w.value(**details);
  common::jsonReply(res, std::move(w).finish());
}

void handleAPIFeedItems(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string url = queryParam(req, "url");
  if (url.empty()) return common::httpError(res, 400, "url parameter required");
  Page page = pageOf(req, kFeedItemsPaging);
  auto items = feeds::GetItemsByFeed(*c.db, url, itemLimit(page.limit));
  if (!items) return common::httpError(res, 500, items.error());
  std::vector<ListedItem> listed;
  for (const feeds::Item& item : *items) listed.push_back({&item});
  common::json::Writer w;
  w.value(listed);
  common::jsonReply(res, std::move(w).finish());
}

void handleAPICheckFeed(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string given = queryParam(req, "url");
  if (given.empty()) return common::httpError(res, 400, "url parameter required");
  std::string url = urls::normalizeURL(given);
  bool force = queryParam(req, "force") == "true";

  auto feed = feeds::getFeed(*c.db, url);
  if (!feed) return common::httpError(res, 500, feed.error());
  if (!*feed) return common::httpError(res, 404, "feed not found");
  if (force) {
    // No validators: the site cannot answer 304, so the check reads the whole document, and
    // no stored hash, so the document is processed even when it has not changed.
    (*feed)->ETag.clear();
    (*feed)->LastModified.clear();
    (*feed)->ContentHash.clear();
  }
  std::printf("Force check feed: %s (force=%s)\n", common::EscapeControls(url).c_str(), force ? "true" : "false");

  auto checked = feeds::CheckFeed(c, std::move(**feed));

  // The check has run and is stored; a failure to read its outcome back is still a failure
  // of this request.
  auto after = feeds::getFeed(*c.db, url);
  if (!after) return common::httpError(res, 500, after.error());
  if (!*after) return common::httpError(res, 404, "feed not found");
  auto items = feeds::GetItemsByFeed(*c.db, url, kCheckedItems);
  if (!items) return common::httpError(res, 500, items.error());
  std::vector<ItemSummary> summaries;
  for (const feeds::Item& item : *items) summaries.push_back(summaryOf(item));

  const feeds::Feed& f = **after;
  common::json::Writer w;
  w.beginObject().field("category", f.Category).field("changed", checked.value_or(false));
  if (!checked) w.field("error", checked.error().message);
  w.field("itemCount", f.ItemCount).key("items");
  rowsValue(w, summaries);
  w.fieldOmitEmpty("lastError", f.LastError)
      .field("status", f.Status)
      .field("title", f.Title)
      .field("type", f.Type)
      .field("url", url)
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
