#include "web/api_domains.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/http_reply.h"
#include "common/json_writer.h"
#include "feeds/trim.h"
#include "web/api.h"
#include "web/api_feeds.h"
#include "web/dashboard.h"
#include "web/domain_info.h"
#include "storage/sql_builder.h"

namespace web {

namespace {

// A feed of /api/domainFeeds.
struct FeedInfo {
  std::string url;
  std::string title;
  std::string type;
  std::string status;
  std::string last_error;
  int64_t item_count = 0;
  std::string publish_status;
  std::string language;
};

void writeJson(common::json::Writer& w, const FeedInfo& f) {
  w.field("url", f.url)
      .field("title", f.title)
      .field("type", f.type)
      .fieldOmitEmpty("status", f.status)
      .fieldOmitEmpty("last_error", f.last_error)
      .fieldOmitEmpty("item_count", f.item_count)
      .fieldOmitEmpty("publish_status", f.publish_status)
      .fieldOmitEmpty("language", f.language);
}

// A domain of /api/tldDomains, which names the TLD once for the whole list.
struct TLDDomainInfo {
  std::string host;
  std::string status;
  std::string last_error;
  int64_t feed_count = 0;
};

void writeJson(common::json::Writer& w, const TLDDomainInfo& d) {
  w.field("host", d.host)
      .field("status", d.status)
      .fieldOmitEmpty("last_error", d.last_error)
      .field("feed_count", d.feed_count);
}

template <class T>
void replyRows(common::Response& res, const std::vector<T>& rows) {
  common::json::Writer w;
  rowsValue(w, rows);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace

void handleAPIAllDomains(core::Crawler& c, const common::Request& req, common::Response& res) {
  Page page = pageOf(req, kAllDomainsPaging);
  // Paged by the database; out-of-range values give what a slice of the whole list would.
  std::vector<core::DomainStat> stats =
      page.limit > 0 ? fetchAllDomainsFromDB(c, page.limit, std::max<int64_t>(page.offset, 0))
                     : std::vector<core::DomainStat>();
  common::json::Writer w;
  w.beginArray();
  for (const core::DomainStat& stat : stats) {
    w.beginObject().field("host", stat.Host).field("feeds_found", stat.FeedsFound).endObject();
  }
  w.endArray();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPIDomainsByStatus(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string status = queryParam(req, "status");
  if (status.empty()) return common::httpError(res, 400, "status parameter required");
  Page page = pageOf(req, kListPaging);
  auto rows = c.db->Query(
      "SELECT host, tld, status, last_error, feeds_found FROM domains WHERE status = $1 "
      "ORDER BY tld, host LIMIT $2 OFFSET $3",
      status, page.limit, page.offset);
  if (!rows) return common::httpError(res, 500, rows.error().message);
  replyRows(res, scanDomainInfos(*rows));
}

void handleAPIDomainFeeds(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string host = queryParam(req, "host");
  if (host.empty()) return common::httpError(res, 400, "host parameter required");
  Page page = pageOf(req, kListPaging);
  auto rows = c.db->Query(
      "SELECT url, title, type, status, last_error, item_count, publish_status, language FROM feeds "
      "WHERE source_host = $1 ORDER BY url LIMIT $2 OFFSET $3",
      host, page.limit, page.offset);
  if (!rows) return common::httpError(res, 500, rows.error().message);
  std::vector<FeedInfo> feeds;
  for (storage::Row row : *rows) {
    FeedInfo f;
    std::optional<std::string> title, status, lastError, publishStatus, language;
    std::optional<int64_t> itemCount;
    if (!row.Scan(&f.url, &title, &f.type, &status, &lastError, &itemCount, &publishStatus, &language)) continue;
    f.title = storage::StringValue(title);
    f.status = storage::StringValue(status);
    f.last_error = storage::StringValue(lastError);
    f.item_count = itemCount.value_or(0);
    f.publish_status = storage::StringValue(publishStatus);
    f.language = storage::StringValue(language);
    feeds.push_back(std::move(f));
  }
  replyRows(res, feeds);
}

void handleAPITLDDomains(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string tld = queryParam(req, "tld");
  if (tld.empty()) return common::httpError(res, 400, "tld parameter required");
  Page page = pageOf(req, kListPaging);
  auto rows = c.db->Query(
      "SELECT host, status, last_error, feeds_found FROM domains WHERE tld = $1 ORDER BY host LIMIT $2 OFFSET $3", tld,
      page.limit, page.offset);
  if (!rows) return common::httpError(res, 500, rows.error().message);
  std::vector<TLDDomainInfo> list;
  for (storage::Row row : *rows) {
    TLDDomainInfo d;
    std::optional<std::string> lastError;
    if (!row.Scan(&d.host, &d.status, &lastError, &d.feed_count)) continue;
    d.last_error = storage::StringValue(lastError);
    list.push_back(std::move(d));
  }
  replyRows(res, list);
}

void handleAPIFilter(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string tld = queryParam(req, "tld");
  std::string domain = queryParam(req, "domain");
  std::string feedStatus = queryParam(req, "feedStatus");
  std::vector<std::string> languages;
  std::string languagesText = queryParam(req, "languages");
  for (std::string_view rest = languagesText;;) {
    size_t comma = rest.find(',');
    std::string_view piece = feeds::trimSpace(rest.substr(0, comma));
    if (!piece.empty()) languages.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string show = queryParam(req, "show");
  if (show.empty()) show = !feedStatus.empty() || !domain.empty() || !languages.empty() ? "feeds" : "domains";
  Page page = pageOf(req, kListPaging);
  if (show == "feeds") return filterFeeds(c, res, tld, domain, feedStatus, languages, page.limit, page.offset);
  filterDomains(c, res, tld, queryParam(req, "domainStatus"), queryParam(req, "sort"), page.limit, page.offset);
}

void filterDomains(core::Crawler& c, common::Response& res, std::string_view tld, std::string_view status,
                   std::string_view sort, int64_t limit, int64_t offset) {
  storage::SqlConditions sql;
  if (!tld.empty()) sql.add("tld = " + sql.bind(tld));
  if (!status.empty()) sql.add("status = " + sql.bind(status));
  std::string statement = "SELECT host, tld, status, last_error, feeds_found FROM domains" + sql.where();
  statement += sort == "feeds" ? " ORDER BY feeds_found DESC, host" : " ORDER BY tld, host";
  statement += " LIMIT " + sql.bind(limit);
  statement += " OFFSET " + sql.bind(offset);
  auto rows = storage::queryRows(*c.db, statement, sql.params());
  if (!rows) return common::httpError(res, 500, rows.error().message);
  common::json::Writer w;
  w.beginObject().key("data");
  rowsValue(w, scanDomainInfos(*rows));
  w.field("type", "domains").endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
