#include <string>
#include <vector>

#include "common/http_reply.h"
#include "common/json_writer.h"
#include "web/api.h"
#include "web/api_domains.h"
#include "feeds/feed_filter.h"
#include "feeds/search_syntax.h"
#include "storage/sql_builder.h"

namespace web {

namespace {

struct TLDInfo {
  std::string tld;
  int64_t domain_count = 0;
};

void writeJson(common::json::Writer& w, const TLDInfo& t) {
  w.field("tld", t.tld).field("domain_count", t.domain_count);
}

// Hosts of the feeds meeting the feed filter and the search, counted per feed TLD.
feeds::Statement countedByFeeds(const feeds::FeedFilter& filter, const feeds::SearchFilter& search) {
  storage::SqlConditions sql;
  sql.add("f.tld IS NOT NULL");
  filter.addConditions(sql, feeds::UntypedFeeds::LeftOut);
  if (!search.TLD.empty()) sql.add("f.tld = " + sql.bind(search.TLD));
  feeds::addSearchCondition(sql, search, "f.source_host");
  return {"SELECT f.tld, COUNT(DISTINCT f.source_host) FROM feeds f" + sql.where() + " GROUP BY f.tld ORDER BY f.tld",
          sql.params()};
}

}  // namespace

void handleAPITLDs(core::Crawler& c, const common::Request& req, common::Response& res) {
  feeds::FeedFilter filter = feedFilterFromRequest(req);
  std::string search = queryParam(req, "search");
  std::string status = queryParam(req, "status");
  feeds::Statement statement;
  if (filter.hasLists() || filter.excludes()) {
    statement = countedByFeeds(filter, feeds::interpretSearch(search));
  } else if (!search.empty()) {
    statement = feeds::buildTLDSearchQuery(feeds::parseSearchPrefix(search));
  } else if (!status.empty()) {
    // From the domain counts kept per status and TLD (see the statistics), not the table.
    statement = {
        "SELECT tld, SUM(n)::bigint FROM row_counts WHERE name = 'domains' AND grp = $1 "
        "GROUP BY tld HAVING SUM(n) <> 0 ORDER BY tld",
        {status}};
  } else {
    statement = {
        "SELECT e.label::text, COALESCE(n.count, 0) FROM unnest(enum_range(NULL::tld_enum)) AS e(label) "
        "LEFT JOIN (SELECT tld, SUM(n)::bigint AS count FROM row_counts WHERE name = 'domains' GROUP BY tld) n "
        "ON n.tld = e.label::text ORDER BY e.label::text",
        {}};
  }
  auto rows = storage::queryRows(*c.db, statement.SQL, statement.Args);
  if (!rows) return common::httpError(res, 500, rows.error().message);
  std::vector<TLDInfo> tlds;
  for (storage::Row row : *rows) {
    TLDInfo t;
    if (row.Scan(&t.tld, &t.domain_count)) tlds.push_back(std::move(t));
  }
  common::json::Writer w;
  rowsValue(w, tlds);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
