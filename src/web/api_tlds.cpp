/*
 * Lists TLDs with a domain count for each, choosing one of three sources by the request. A feed
 * filter comes first, then a search text, and both run a built SQL statement; with neither, the
 * counts come from the kept totals. All paths fill the same vector, which is written as one JSON
 * list.
 */
#include <optional>
#include <string>
#include <vector>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "storage/row_counts.h"
#include "web/api.h"
#include "web/api_domains.h"
#include "search/feed_filter.h"
#include "search/search_store.h"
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

}  // namespace

void handleAPITLDs(storage::DB& db, const common::Request& req, common::Response& res) {
  feeds::FeedFilter filter = feedFilterFromRequest(req);
  std::string search = queryParam(req, "search");
  std::string status = queryParam(req, "status");
  std::vector<TLDInfo> tlds;
  std::optional<feeds::Statement> statement;
  // A feed filter takes precedence, and a search text given with it narrows the same statement
  // instead of choosing the branch below.
  if (filter.hasLists() || filter.excludes()) {
    statement = feeds::HostsPerFeedTLD(filter, feeds::interpretSearch(search));
  } else if (!search.empty()) {
    statement = feeds::buildTLDSearchQuery(feeds::parseSearchPrefix(search));
  }
  if (statement) {
    auto rows = storage::queryRows(db, statement->SQL, statement->Args);
    if (!rows) return common::httpError(res, 500, rows.error());
    bool capped = false;
    for (storage::Row row : *rows) {
      TLDInfo t;
      bool rowCapped = false;
      // A row that cannot be scanned is left out and the rest of the list still goes out.
      if (!row.Scan(&t.tld, &t.domain_count, &rowCapped)) continue;
      // One capped row is enough to mark the whole reply: flags false, true, false end as true.
      capped = capped || rowCapped;
      tlds.push_back(std::move(t));
    }
    // The list keeps its shape; that its counts are least numbers travels beside it.
    if (capped) res.set_header("X-Search-Capped", "true");
  } else {
    // From the domain counts kept per status and TLD (see the statistics), not the table.
    auto counts = status.empty() ? storage::domainsPerKnownTLD(db) : storage::domainsWithStatusPerTLD(db, status);
    if (!counts) return common::httpError(res, 500, counts.error());
    for (storage::LabelCount& count : *counts) tlds.push_back({std::move(count.label), count.n});
  }
  common::json::Writer w;
  rowsValue(w, tlds);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
