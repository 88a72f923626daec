#pragma once

#include "http/http_message.h"

#include <cstdint>
#include <string_view>

#include "node/crawler.h"
#include "storage/db.h"

// The dashboard's read-only browsing of domains and TLDs. Parameters come from the query
// string; lists built from rows are null when no row came; a missing required parameter is
// a 400, a failed main query a 500 with the database's text.
namespace web {

// /api/allDomains?offset=&limit=: a page of the per-host feed counts (by TLD, then host),
// paged by the database (see fetchAllDomainsFromDB); [] when the page is empty.
void handleAPIAllDomains(storage::DB& db, const common::Request& req, common::Response& res);

// /api/domains: domains with their feeds attached, selected by the feed filter (feedStatuses,
// feedTypes, feedMode), else by has_feeds=true, else straight from the domains; each way with
// status, tld and search as it reads them.
void handleAPIDomains(core::Crawler& c, const common::Request& req, common::Response& res);

// /api/domainsByStatus?status=: domains with that status, by TLD then host.
void handleAPIDomainsByStatus(storage::DB& db, const common::Request& req, common::Response& res);

// /api/domainFeeds?host=: the feeds whose source_host is exactly that full host name, by URL.
void handleAPIDomainFeeds(storage::DB& db, const common::Request& req, common::Response& res);

// /api/domainInfo?host=: one domain by its full host name: status, last error, crawl state
// and time, and the counts of its feeds, their items and the feeds being published; 404
// "domain not found" when there is no such domain.
void handleAPIDomainInfo(storage::DB& db, const common::Request& req, common::Response& res);

// /api/tldDomains?tld=: the domains under that TLD, by host, without their TLD.
void handleAPITLDDomains(storage::DB& db, const common::Request& req, common::Response& res);

// /api/tlds: TLDs with a count of hosts, by the feed filter, a search, a domain status, or
// every known TLD with its number of domains. Not paged.
void handleAPITLDs(storage::DB& db, const common::Request& req, common::Response& res);

// /api/filter: the feed view (filterFeeds) or the domain view (filterDomains), chosen by
// `show` or, without it, by whether feed conditions were given.
void handleAPIFilter(core::Crawler& c, const common::Request& req, common::Response& res);

// The domain view of /api/filter: {"data": domains or null, "type": "domains"}, with the
// non-empty tld and status as conditions, by most feeds first when sort is "feeds", else by
// TLD then host.
void filterDomains(storage::DB& db, common::Response& res, std::string_view tld, std::string_view status,
                   std::string_view sort, int64_t limit, int64_t offset);

}  // namespace web
