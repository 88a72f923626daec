/*
 * Lists domains with their feeds in two queries. One of three builders writes the domain statement
 * into a Listing, the handler appends the paging and runs it, and a second query fetches the feeds
 * of all domains on that page at once. Text and parameters grow together: bind stores a value and
 * returns the placeholder to put in the statement, so every bind must come before the parameters
 * are read.
 */
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/http_reply.h"
#include "common/json_writer.h"
#include "web/api.h"
#include "web/api_domains.h"
#include "web/domain_info.h"
#include "feeds/feed_filter.h"
#include "feeds/search_syntax.h"
#include "storage/sql_builder.h"

namespace web {

namespace {

// Ends in a comma because each builder adds a fifth column, the feed count. All three must select
// the same columns in the same order, as one scan function reads them all.
constexpr char kDomainColumns[] = "SELECT d.host, d.tld, d.status, d.last_error, ";

// The statement holds placeholders for values stored in sql, so neither part can be used without
// the other.
struct Listing {
  std::string statement;  // without LIMIT and OFFSET
  storage::SqlConditions sql;
};

// Domains that have a feed meeting the feed filter and the search.
void byFeedFilter(Listing& l, const feeds::FeedFilter& filter, const feeds::SearchFilter& search, const std::string& tld,
                  const std::string& status) {
  storage::SqlConditions& sql = l.sql;
  // Conditions on the domain are kept apart from sql's own, because takeConditions puts those
  // inside the EXISTS while these belong after it.
  std::string outer;
  if (!tld.empty()) outer += " AND d.tld = " + sql.bind(tld);
  if (!status.empty()) outer += " AND d.status = " + sql.bind(status);
  filter.addConditions(sql, feeds::UntypedFeeds::Pass);
  feeds::addSearchCondition(sql, search, "d.host");
  l.statement = kDomainColumns;
  // EXISTS gives a domain one row however many of its feeds match. A feed names its host in full,
  // so host "example" and tld "com" are joined to "example.com" for the comparison. The count
  // shown is the stored feeds_found, not the number of matches.
  l.statement +=
      "d.feeds_found FROM domains d WHERE EXISTS (SELECT 1 FROM feeds f "
      "WHERE f.source_host = d.host || '.' || d.tld AND " +
      sql.takeConditions() + ")" + outer + " ORDER BY d.host";
}

// Domains with feeds that have items, counted.
void byFeedsWithItems(Listing& l, const std::string& tld, const std::string& status, const std::string& search) {
  storage::SqlConditions& sql = l.sql;
  const char* order = " ORDER BY d.tld, d.host";
  // The first of tld, search and status that is set picks the branch. A status is combined with a
  // tld but not with a search, and 'skip' domains appear only when a status asks for them.
  if (!tld.empty()) {
    sql.add("d.tld = " + sql.bind(tld));
    sql.add(status.empty() ? "d.status <> 'skip'" : "d.status = " + sql.bind(status));
    order = " ORDER BY d.host";
  } else if (!search.empty()) {
    sql.add("d.status <> 'skip'");
    sql.add("lower(d.host) LIKE " + sql.bind(feeds::likePattern(search)));
  } else if (!status.empty()) {
    sql.add("d.status = " + sql.bind(status));
  } else {
    sql.add("d.status <> 'skip'");
  }
  l.statement = kDomainColumns;
  // The inner join drops domains without a filled feed, and COUNT(*) counts the joined feeds: a
  // domain with three feeds, one of them empty, shows 2. Selecting status and last_error without
  // grouping by them relies on host and tld being the table's primary key.
  l.statement += "COUNT(*) FROM domains d JOIN feeds f ON f.source_host = d.host || '.' || d.tld AND f.item_count > 0" +
                 sql.where() + " GROUP BY d.host, d.tld" + order;
}

// Domains straight from their table.
void byDomain(Listing& l, const std::string& tld, const std::string& status, const std::string& search) {
  storage::SqlConditions& sql = l.sql;
  const char* order = " ORDER BY d.tld, d.host";
  // Under a tld, 'skip' domains are listed as well; they are left out only when neither tld nor
  // status is given.
  if (!tld.empty()) {
    sql.add("d.tld = " + sql.bind(tld));
    if (!status.empty()) sql.add("d.status = " + sql.bind(status));
    if (!search.empty()) sql.add("lower(d.host) LIKE " + sql.bind(feeds::likePattern(search)));
    order = " ORDER BY d.host";
  } else if (!status.empty()) {
    sql.add("d.status = " + sql.bind(status));
  } else {
    sql.add("d.status <> 'skip'");
  }
  l.statement = kDomainColumns;
  l.statement += "d.feeds_found FROM domains d" + sql.where() + order;
}

// Every feed of the listed domains, under the filter when one is given, with its items
// counted now. A failure leaves the domains without feeds.
void attachFeeds(core::Crawler& c, std::vector<DomainInfo>& domains, const feeds::FeedFilter* filter) {
  std::vector<std::string> hosts;
  std::unordered_map<std::string, size_t> byHost;
  for (size_t i = 0; i < domains.size(); ++i) {
    hosts.push_back(domains[i].FullHost());
    // Maps the full host name to the position in domains, so each feed row finds its owner without
    // a search through the list.
    byHost.emplace(hosts.back(), i);
  }
  storage::SqlConditions sql;
  // All hosts travel as one array parameter, so the statement stays the same for 1 host or 500.
  sql.add("f.source_host = ANY(" + sql.bind(storage::textArray(hosts)) + "::text[])");
  // The same filter as in the listing: a domain chosen for its matching feeds shows those and not
  // its others.
  if (filter) filter->addConditions(sql, feeds::UntypedFeeds::Pass);
  auto rows = storage::queryRows(*c.db,
                        "SELECT f.url, f.title, f.type, f.status, f.publish_status, f.language, "
                        "(SELECT COUNT(*) FROM items i WHERE i.feed_url = f.url), f.source_host FROM feeds f" +
                            sql.where() + " ORDER BY f.source_host, f.url",
                        sql.params());
  if (!rows) return;
  for (storage::Row row : *rows) {
    DomainFeedInfo f;
    std::optional<std::string> title, type, status, publishStatus, language;
    std::string sourceHost;
    if (!row.Scan(&f.url, &title, &type, &status, &publishStatus, &language, &f.item_count, &sourceHost)) continue;
    f.title = storage::StringValue(title);
    f.type = storage::StringValue(type);
    f.status = storage::StringValue(status);
    f.publish_status = storage::StringValue(publishStatus);
    f.language = storage::StringValue(language);
    // Rows arrive sorted by host and URL, so appending keeps each domain's feeds in URL order.
    if (auto it = byHost.find(sourceHost); it != byHost.end()) domains[it->second].feeds.push_back(std::move(f));
  }
}

}  // namespace

void handleAPIDomains(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string status = queryParam(req, "status");
  std::string search = queryParam(req, "search");
  feeds::SearchFilter parsed = feeds::interpretSearch(search);
  std::string tld = queryParam(req, "tld");
  // An explicit tld wins over one recognised in the search text.
  if (tld.empty()) tld = parsed.TLD;
  feeds::FeedFilter filter = feedFilterFromRequest(req);
  // A mode alone is enough to select by feeds, and this way takes precedence over has_feeds.
  bool byFilter = filter.hasLists() || !filter.mode.empty();

  Listing listing;
  if (byFilter) {
    byFeedFilter(listing, filter, parsed, tld, status);
  } else if (queryParam(req, "has_feeds") == "true") {
    byFeedsWithItems(listing, tld, status, search);
  } else {
    byDomain(listing, tld, status, search);
  }
  Page page = pageOf(req, kListPaging);
  // Bound last, once the builder has finished its conditions, and before params() is read for the
  // query.
  listing.statement += " LIMIT " + listing.sql.bind(page.limit);
  listing.statement += " OFFSET " + listing.sql.bind(page.offset);
  auto rows = storage::queryRows(*c.db, listing.statement, listing.sql.params());
  if (!rows) return common::httpError(res, 500, rows.error());
  std::vector<DomainInfo> domains = scanDomainInfos(*rows);
  // An empty page needs no second query. Without a feed filter the null pointer asks for every
  // feed of the domains.
  if (!domains.empty()) attachFeeds(c, domains, byFilter ? &filter : nullptr);

  common::json::Writer w;
  rowsValue(w, domains);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
