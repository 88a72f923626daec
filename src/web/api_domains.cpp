/*
 * Answers the dashboard's domain listings. The handlers share one path: check the required
 * parameter (400 when empty), read the page, query the store (500 when it fails) and write the
 * rows as JSON. Small wrapper types choose which fields of a stored row an endpoint shows, without
 * copying the row. The filter endpoint differs: it first decides whether feeds or domains are
 * wanted and then hands over to the matching function.
 */
#include "web/api_domains.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "domains/domain_store.h"
#include "feeds/feed_store.h"
#include "parse/trim.h"
#include "web/api.h"
#include "web/api_feeds.h"
#include "web/domain_info.h"
#include "storage/sql_builder.h"
#include "stats/stats_loop.h"

namespace web {

namespace {

// A feed of /api/domainFeeds.
struct FeedInfo {
  // Borrowed, not copied: the stored row must outlive this wrapper.
  const feeds::HostFeed& f;
};

// Writes the fields alone, without opening or closing the object. url, title and type are always
// present; the others are left out when empty.
void writeJson(common::json::Writer& w, const FeedInfo& info) {
  const feeds::HostFeed& f = info.f;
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
  const domains::ListedDomain& d;
};

void writeJson(common::json::Writer& w, const TLDDomainInfo& t) {
  w.field("host", t.d.host)
      .field("status", t.d.status)
      .fieldOmitEmpty("last_error", t.d.last_error)
      .field("feed_count", t.d.feed_count);
}

// Sends the bare list as the whole reply, with null for an empty one.
template <class T>
void replyRows(common::Response& res, const std::vector<T>& rows) {
  common::json::Writer w;
  rowsValue(w, rows);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace

void handleAPIAllDomains(storage::DB& db, const common::Request& req, common::Response& res) {
  // A limit of 0 or less skips the query and gives an empty list; a negative offset counts as 0.
  // So limit=-5 replies with "[]", and offset=-3 starts at the first row.
  Page page = pageOf(req, kAllDomainsPaging);
  // Paged by the database; out-of-range values give what a slice of the whole list would.
  std::vector<core::DomainStat> stats =
      page.limit > 0 ? fetchAllDomainsFromDB(db, page.limit, std::max<int64_t>(page.offset, 0))
                     : std::vector<core::DomainStat>();
  // Written by hand and not through rowsValue, so an empty list is "[]" here and not null.
  common::json::Writer w;
  w.beginArray();
  for (const core::DomainStat& stat : stats) {
    w.beginObject().field("host", stat.Host).field("feeds_found", stat.FeedsFound).endObject();
  }
  w.endArray();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPIDomainsByStatus(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string status = queryParam(req, "status");
  if (status.empty()) return common::httpError(res, 400, "status parameter required");
  Page page = pageOf(req, kListPaging);
  auto listed = domains::domainsWithStatus(db, status, page.limit, page.offset);
  if (!listed) return common::httpError(res, 500, listed.error());
  replyRows(res, domainInfos(std::move(*listed)));
}

void handleAPIDomainFeeds(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string host = queryParam(req, "host");
  if (host.empty()) return common::httpError(res, 400, "host parameter required");
  Page page = pageOf(req, kListPaging);
  auto feeds = feeds::feedsOfHost(db, host, page.limit, page.offset);
  if (!feeds) return common::httpError(res, 500, feeds.error());
  std::vector<FeedInfo> list;
  // The loop variable must be a reference: each FeedInfo keeps a reference to it, and a copy would
  // be gone after its turn. `feeds` lives until the reply is written.
  for (const feeds::HostFeed& f : *feeds) list.push_back({f});
  replyRows(res, list);
}

void handleAPITLDDomains(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string tld = queryParam(req, "tld");
  if (tld.empty()) return common::httpError(res, 400, "tld parameter required");
  Page page = pageOf(req, kListPaging);
  auto listed = domains::domainsOfTLD(db, tld, page.limit, page.offset);
  if (!listed) return common::httpError(res, 500, listed.error());
  std::vector<TLDDomainInfo> list;
  for (const domains::ListedDomain& d : *listed) list.push_back({d});
  replyRows(res, list);
}

void handleAPIFilter(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string tld = queryParam(req, "tld");
  std::string domain = queryParam(req, "domain");
  std::string feedStatus = queryParam(req, "feedStatus");
  std::vector<std::string> languages;
  std::string languagesText = queryParam(req, "languages");
  // `rest` is a view into languagesText, so that string needs a name and must outlive the loop.
  // Blank pieces are dropped: "en, ,fr" gives "en" and "fr". An empty text passes through once and
  // adds nothing.
  for (std::string_view rest = languagesText;;) {
    size_t comma = rest.find(',');
    std::string_view piece = feeds::trimSpace(rest.substr(0, comma));
    if (!piece.empty()) languages.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string show = queryParam(req, "show");
  // Without `show`, a filter that concerns feeds selects feeds; a TLD alone, or no filter, selects
  // domains.
  if (show.empty()) show = !feedStatus.empty() || !domain.empty() || !languages.empty() ? "feeds" : "domains";
  Page page = pageOf(req, kListPaging);
  // Any `show` other than "feeds" lists domains. In that case domain, feedStatus and languages
  // have no effect, while domainStatus and sort are read only there.
  if (show == "feeds") return filterFeeds(c, res, tld, domain, feedStatus, languages, page.limit, page.offset);
  filterDomains(*c.db, res, tld, queryParam(req, "domainStatus"), queryParam(req, "sort"), page.limit, page.offset);
}

void filterDomains(storage::DB& db, common::Response& res, std::string_view tld, std::string_view status,
                   std::string_view sort, int64_t limit, int64_t offset) {
  // Only the exact text "feeds" turns on the sort flag; any other value, including none, leaves it
  // off.
  auto listed = domains::filteredDomains(db, tld, status, sort == "feeds", limit, offset);
  if (!listed) return common::httpError(res, 500, listed.error());
  common::json::Writer w;
  // Unlike the plain listings, the rows are wrapped in an object whose "type" tells the client
  // what they are. "data" is null when no row matched.
  w.beginObject().key("data");
  rowsValue(w, domainInfos(std::move(*listed)));
  w.field("type", "domains").endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
