#include <optional>
#include <string>
#include <vector>

#include "common/http_reply.h"
#include "common/json_writer.h"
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

// Every list selects the same columns; the list's keys decide which are sent.
constexpr char kSelectFeedInfo[] =
    "SELECT url, title, type, category, source_host, tld, status, last_error, item_count, publish_status, language "
    "FROM feeds ";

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

// Runs a feed list query with its parameters; the list, or the database's error.
common::Result<std::vector<FeedInfo>> queryFeedInfos(core::Crawler& c, const std::string& sql,
                                                     const std::vector<storage::Param>& params, FeedKeys keys) {
  auto res = c.db->run(sql, params, false);
  if (!res) return std::unexpected(res.error());
  return readFeedInfos(storage::Rows(std::move(*res)), keys);
}

void replyFeedInfos(common::Response& res, const common::Result<std::vector<FeedInfo>>& list) {
  if (!list) return common::httpError(res, 500, list.error());
  common::json::Writer w;
  rowsValue(w, *list);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace

void handleAPIFeedsByStatus(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string status = queryParam(req, "status");
  if (status.empty()) return common::httpError(res, 400, "status parameter required");
  Page page = pageOf(req, kListPaging);
  replyFeedInfos(res, queryFeedInfos(c, std::string(kSelectFeedInfo) + "WHERE status = $1 ORDER BY url ASC LIMIT $2 OFFSET $3",
                                     {status, storage::toParam(page.limit), storage::toParam(page.offset)},
                                     FeedKeys::ByStatus));
}

void handleAPIFeeds(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string publishStatus = queryParam(req, "publish_status");
  Page page = pageOf(req, kListPaging);
  std::string sql = kSelectFeedInfo;
  std::vector<storage::Param> params;
  if (!publishStatus.empty()) {
    sql += "WHERE publish_status = $1 ORDER BY url ASC LIMIT $2 OFFSET $3";
    params.push_back(publishStatus);
  } else {
    sql += "ORDER BY url ASC LIMIT $1 OFFSET $2";
  }
  params.push_back(storage::toParam(page.limit));
  params.push_back(storage::toParam(page.offset));
  replyFeedInfos(res, queryFeedInfos(c, sql, params, FeedKeys::All));
}

void filterFeeds(core::Crawler& c, common::Response& res, std::string_view tld, std::string_view domain,
                 std::string_view status, const std::vector<std::string>& languages, int64_t limit, int64_t offset) {
  std::string where;
  std::vector<storage::Param> params;
  auto next = [&params] { return "$" + std::to_string(params.size()); };
  auto condition = [&](std::string_view column, std::string_view value) {
    if (value.empty()) return;
    params.push_back(std::string(value));
    where += where.empty() ? "WHERE " : " AND ";
    where += column;
    where += " = ";
    where += next();
  };
  condition("tld", tld);
  condition("source_host", domain);
  condition("status", status);
  if (!languages.empty()) {
    where += where.empty() ? "WHERE " : " AND ";
    where += "COALESCE(language, '') IN (";
    for (size_t i = 0; i < languages.size(); ++i) {
      // "unknown" is how /api/languages names feeds without a language.
      params.push_back(languages[i] == "unknown" ? std::string() : languages[i]);
      if (i > 0) where += ", ";
      where += next();
    }
    where += ")";
  }
  params.push_back(storage::toParam(limit));
  std::string sql = std::string(kSelectFeedInfo) + where + " ORDER BY url ASC LIMIT " + next();
  params.push_back(storage::toParam(offset));
  sql += " OFFSET " + next();

  auto list = queryFeedInfos(c, sql, params, FeedKeys::Filtered);
  if (!list) return common::httpError(res, 500, list.error());
  common::json::Writer w;
  w.beginObject().key("data");
  rowsValue(w, *list);
  w.field("type", "feeds").endObject();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPILanguages(core::Crawler& c, const common::Request&, common::Response& res) {
  // From the feed counts kept per language (see the statistics), not the table.
  auto counts = storage::feedsPerLanguage(*c.db);
  if (!counts) return common::httpError(res, 500, counts.error());
  std::vector<LangInfo> list;
  for (storage::LabelCount& count : *counts) list.push_back({std::move(count.label), count.n});
  common::json::Writer w;
  rowsValue(w, list);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
