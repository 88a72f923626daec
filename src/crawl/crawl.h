#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>

#include "common/error.h"
#include "net/http_client.h"
#include "common/task.h"
#include "common/time.h"
#include "polite/robots.h"

namespace core {
struct Crawler;
}
namespace domains {
struct Domain;
}

namespace crawl {

// Takes as many due domains as there is room for (again a quarter second later while more
// are due, else a second later) and starts, up to CRAWL_CONCURRENCY at once, a
// liveness check of each new domain or a crawl of each live one; their requests wait on the
// fetch engine, their parsing and database work runs on a few worker threads. Returns once
// `stop` is requested and the domains in flight have ended (or were cut short, unrecorded).
void StartCrawlLoop(core::Crawler& c, std::stop_token stop = {});

// One domain: a liveness check for an unchecked domain, else a host crawl, with the outcome
// written to the domain's row (not when the task was stopped before).
common::Task<void> processDomainTask(core::Crawler& c, domains::Domain d);
void processDomain(core::Crawler& c, const domains::Domain& d);

// robots.txt over https, then http (openSite): any HTTP reply makes the host live, and its
// rules are kept for the crawl that follows. Gives the last attempt's error.
common::Task<common::Result<void>> livenessTask(core::Crawler& c, std::string host);
common::Result<void> checkDomainLiveness(core::Crawler& c, std::string_view host);

struct HostCrawlResult {
  int feedsFound = 0;  // feeds stored for the host, also those found before
  // "could not connect" when not a single page was requested; "rate limited: 429 Too Many
  // Requests" (or 503) when the site asked for a pause, to be retried at retryAt.
  std::string error;
  std::optional<common::Time> retryAt;
};
// Crawls a host's site from its start page, handing every feed found to the feed store. The
// bare host and its "www." form are one site; robots.txt and the host gate are obeyed. The
// pages are fetched one after the other, each step resumed when the last fetch ended.
common::Task<HostCrawlResult> crawlHostTask(core::Crawler& c, std::string host);
// The same on the calling thread (the priority crawl, tests).
HostCrawlResult crawlHost(core::Crawler& c, std::string_view host);

// The state of one host crawl.
struct HostCrawl {
  std::string sourceHost;
  std::string site;  // polite::siteKey of the host: links to it are followed
  std::unordered_set<std::string> requested;
  int pages = 0;
  int feedsSeen = 0;   // feed links and feed pages this crawl came across
  std::string origin;  // scheme and host that answered the start page, after redirects
  std::unordered_map<std::string, polite::RobotsRules> robots;  // by origin, for this crawl
  std::string stopError;  // set when the crawl must end: nothing more is requested
  std::optional<common::Time> retryAt;
};

// How a page request of crawlPage ended.
enum class PageOutcome {
  Skipped,         // out of budget or depth, or requested before
  Refused,         // robots.txt disallows it: not requested, not counted
  CouldNotConnect,  // no connection (TCP or TLS) to the host
  Requested,       // counted; fetched or not
};
// Requests one page within the crawl's budget and follows its same-site links depth first.
common::Task<PageOutcome> crawlPage(core::Crawler& c, const std::string& pageURL, int depth, HostCrawl& crawl);

// The well-known feed addresses probed on a site whose crawl found no feed.
inline constexpr const char* kWellKnownFeedPaths[] = {"/feed",     "/feed/",     "/rss",      "/rss.xml",
                                                      "/atom.xml", "/feed.xml",  "/index.xml", "/index.rss",
                                                      "/feed.atom", "/?feed=rss2"};

}  // namespace crawl
