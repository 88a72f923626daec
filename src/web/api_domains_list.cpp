/*
 * Answers the dashboard's domain list with one page of domains and their feeds. The query
 * parameters become one DomainListing, ListDomainRows fetches the page, and attachFeeds then reads
 * the feeds of all its hosts in a second query. The same feed filter goes to both queries, so the
 * feeds shown obey the conditions that picked the domains. A failed domain query is a 500, but a
 * failed feed query still sends the domains.
 */
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "web/api.h"
#include "web/api_domains.h"
#include "web/domain_info.h"
#include "search/feed_filter.h"
#include "search/search_store.h"

namespace web {

namespace {

// Every feed of the listed domains, under the filter when one is given, with its items
// counted now. A failure leaves the domains without feeds.
void attachFeeds(core::Crawler& c, std::vector<DomainInfo>& domains, const feeds::FeedFilter* filter) {
  std::vector<std::string> hosts;
  std::unordered_map<std::string, size_t> byHost;
  for (size_t i = 0; i < domains.size(); ++i) {
    hosts.push_back(domains[i].FullHost());
    // Leads a feed row back to its domain by position; if a host came twice, emplace keeps the
    // first position and that entry gets the feeds.
    byHost.emplace(hosts.back(), i);
  }
  auto rows = feeds::FeedRowsOfHosts(*c.db, hosts, filter);
  if (!rows) return;
  for (storage::Row row : *rows) {
    DomainFeedInfo f;
    std::optional<std::string> title, type, status, publishStatus, language;
    std::string sourceHost;
    // One unreadable row is skipped and the rest are still attached.
    if (!row.Scan(&f.url, &title, &type, &status, &publishStatus, &language, &f.item_count, &sourceHost)) continue;
    f.title = storage::StringValue(title);
    f.type = storage::StringValue(type);
    f.status = storage::StringValue(status);
    f.publish_status = storage::StringValue(publishStatus);
    f.language = storage::StringValue(language);
    if (auto it = byHost.find(sourceHost); it != byHost.end()) domains[it->second].feeds.push_back(std::move(f));
  }
}

}  // namespace

void handleAPIDomains(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string status = queryParam(req, "status");
  std::string search = queryParam(req, "search");
  feeds::SearchFilter parsed = feeds::interpretSearch(search);
  std::string tld = queryParam(req, "tld");
  // An explicit tld parameter wins over a TLD found in the search text.
  if (tld.empty()) tld = parsed.TLD;
  feeds::FeedFilter filter = feedFilterFromRequest(req);
  bool byFilter = filter.hasLists() || !filter.mode.empty();

  // Holds a pointer to the local `filter`, null when the request gave no feed conditions.
  feeds::DomainListing which{.filter = byFilter ? &filter : nullptr,
                             .search = parsed,
                             .withItems = queryParam(req, "has_feeds") == "true",
                             .tld = tld,
                             .status = status,
                             .searchText = search};
  Page page = pageOf(req, kListPaging);
  auto rows = feeds::ListDomainRows(*c.db, which, page.limit, page.offset);
  if (!rows) return common::httpError(res, 500, rows.error());
  std::vector<DomainInfo> domains = scanDomainInfos(*rows);
  if (!domains.empty()) attachFeeds(c, domains, byFilter ? &filter : nullptr);

  common::json::Writer w;
  rowsValue(w, domains);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
