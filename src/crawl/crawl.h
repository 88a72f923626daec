#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.h"
#include "common/http_client.h"

namespace core {
struct Crawler;
}
namespace domains {
struct Domain;
}

namespace crawl {

// Takes the next due domains every second and hands them to 100 workers, which check a
// new domain's liveness or crawl a live one. Never returns.
void StartCrawlLoop(core::Crawler& c);

// One worker step: a liveness check for an unchecked domain, else a host crawl, with the
// outcome written to the domain's row.
void processDomain(core::Crawler& c, const domains::Domain& d);

// HEAD over https, then http: any HTTP reply makes the host live. Gives the last attempt's error.
common::Result<void> checkDomainLiveness(core::Crawler& c, std::string_view host);

struct HostCrawlResult {
  int feedsFound = 0;  // feeds stored for the host, also those found before
  std::string error;   // "could not connect" when not a single page was requested
};
// Crawls a host's site from its start page, handing every feed found to the feed store.
HostCrawlResult crawlHost(core::Crawler& c, std::string_view host);

// The pages one host crawl has requested, and how many.
struct HostCrawl {
  std::string sourceHost;
  std::unordered_set<std::string> requested;
  int pages = 0;
};
// Requests one page within the crawl's budget and follows its same-site links depth first.
void crawlPage(core::Crawler& c, const std::string& pageURL, int depth, HostCrawl& crawl);

struct FetchedPage {
  std::string body;
  std::string contentType;
  common::http::Headers headers;
};
// GET with the crawler's User-Agent; any status but 200 fails with "status code: %d".
common::Result<FetchedPage> fetchPage(core::Crawler& c, const std::string& pageURL);

}  // namespace crawl
