#include <optional>
#include <string>
#include <vector>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "feeds/feed_store.h"
#include "storage/db.h"
#include "storage/row_counts.h"
#include "web/api.h"
#include "web/api_feeds.h"

namespace web {

namespace {

// Which of the optional keys a feed list carries.
enum class FeedKeys {
  ByStatus,  // /api/feedsByStatus
  All,       // /api/feeds: with publish_status and language
  Filtered,  // the filter view: with category and language
};

// One element of the feed lists. The optional keys are present only in the lists that
// carry them (publish_status and language are then still left out when empty).
struct FeedInfo {
  std::string URL;
  std::string Title;
  std::string Type;
  std::optional<std::string> Category;
  std::string SourceHost;
  std::string TLD;
  std::string Status;
  std::string LastError;
  int64_t ItemCount = 0;
  std::optional<std::string> PublishStatus;
  std::optional<std::string> Language;
};

void writeJson(common::json::Writer& w, const FeedInfo& f) {
  w.field("url", f.URL).fieldOmitEmpty("title", f.Title).field("type", f.Type);
  if (f.Category) w.field("category", *f.Category);
  w.field("source_host", f.SourceHost)
      .field("tld", f.TLD)
      .field("status", f.Status)
      .fieldOmitEmpty("last_error", f.LastError)
      .fieldOmitEmpty("item_count", f.ItemCount);
  if (f.PublishStatus) w.fieldOmitEmpty("publish_status", *f.PublishStatus);
  if (f.Language) w.fieldOmitEmpty("language", *f.Language);
}

struct LangInfo {
  std::string Language;
  int64_t Count = 0;
};

void writeJson(common::json::Writer& w, const LangInfo& l) { w.field("language", l.Language).field("count", l.Count); }

// The rows as list elements, up to the first row that cannot be read (a NULL type or
// status); the rows before it are kept and the rest are dropped without a report.
std::vector<FeedInfo> readFeedInfos(const storage::Rows& rows, FeedKeys keys) {
  std::vector<FeedInfo> list;
  for (const storage::Row& row : rows) {
    FeedInfo f;
    std::optional<std::string> title, category, sourceHost, tld, lastError, publishStatus, language;
    std::optional<int64_t> itemCount;
    if (!row.Scan(&f.URL, &title, &f.Type, &category, &sourceHost, &tld, &f.Status, &lastError, &itemCount,
                  &publishStatus, &language))
      break;
    using storage::StringValue;
    f.Title = StringValue(title);
    f.SourceHost = StringValue(sourceHost);
    f.TLD = StringValue(tld);
    f.LastError = StringValue(lastError);
    f.ItemCount = itemCount.value_or(0);
    if (keys == FeedKeys::Filtered) {
      f.Category = StringValue(category);
      if (f.Category->empty()) f.Category = "main";
    }
    if (keys == FeedKeys::All) f.PublishStatus = StringValue(publishStatus);
    if (keys != FeedKeys::ByStatus) f.Language = StringValue(language);
    list.push_back(std::move(f));
  }
  return list;
}

// The list a feed list query gives, or the database's error.
common::Result<std::vector<FeedInfo>> feedInfos(const common::Result<storage::Rows>& rows, FeedKeys keys) {
  if (!rows) return std::unexpected(rows.error());
  return readFeedInfos(*rows, keys);
}

void replyFeedInfos(common::Response& res, const common::Result<std::vector<FeedInfo>>& list) {
  if (!list) return common::httpError(res, 500, list.error());
  common::json::Writer w;
  rowsValue(w, *list);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace

void handleAPIFeedsByStatus(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string status = queryParam(req, "status");
  if (status.empty()) return common::httpError(res, 400, "status parameter required");
  Page page = pageOf(req, kListPaging);
  replyFeedInfos(res, feedInfos(feeds::ListFeedsByStatus(db, status, page.limit, page.offset), FeedKeys::ByStatus));
}

void handleAPIFeeds(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string publishStatus = queryParam(req, "publish_status");
  Page page = pageOf(req, kListPaging);
  replyFeedInfos(res, feedInfos(feeds::ListFeeds(db, publishStatus, page.limit, page.offset), FeedKeys::All));
}

void filterFeeds(core::Crawler& c, common::Response& res, std::string_view tld, std::string_view domain,
                 std::string_view status, const std::vector<std::string>& languages, int64_t limit, int64_t offset) {
  auto list = feedInfos(feeds::FilterFeeds(*c.db, {tld, domain, status, languages}, limit, offset), FeedKeys::Filtered);
  if (!list) return common::httpError(res, 500, list.error());
  common::json::Writer w;
  w.beginObject().key("data");
  rowsValue(w, *list);
  w.field("type", "feeds").endObject();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPILanguages(storage::DB& db, const common::Request&, common::Response& res) {
  // From the feed counts kept per language (see the statistics), not the table.
  auto counts = storage::feedsPerLanguage(db);
  if (!counts) return common::httpError(res, 500, counts.error());
  std::vector<LangInfo> list;
  for (storage::LabelCount& count : *counts) list.push_back({std::move(count.label), count.n});
  common::json::Writer w;
  rowsValue(w, list);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
