#include "crawl/crawl.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/hash_set.h"
#include "common/service_metrics.h"
#include "common/settings.h"
#include "common/text.h"
#include "core/crawler.h"
#include "crawl/polite/host_gate.h"
#include "crawl/recognize/html.h"
#include "crawl/site_fetch.h"
#include "domains/domain.h"
#include "domains/util.h"
#include "feeds/feed.h"
#include "feeds/feed_check.h"

namespace crawl {

namespace {

constexpr int kWorkers = 100;
constexpr int kQueueCapacity = 100;
constexpr int kBatch = 100;

// Hosts queued or being worked on; a domain still in flight is not queued again. A host
// whose worker finishes while the loop's query runs may come back in that query with its
// old row, so such hosts are remembered until the batch has been filtered.
struct InFlight {
  std::mutex mu;
  std::unordered_set<std::string> hosts;
  std::unordered_set<std::string> finishedDuringQuery;
  bool querying = false;

  void beginQuery() {
    std::lock_guard lock(mu);
    querying = true;
  }
  // Keeps the domains that are neither in flight nor just finished, and marks them in flight.
  void takeNew(std::vector<domains::Domain>& batch) {
    std::lock_guard lock(mu);
    std::erase_if(batch, [&](const domains::Domain& d) {
      std::string host = d.FullHost();
      return finishedDuringQuery.contains(host) || !hosts.insert(host).second;
    });
    finishedDuringQuery.clear();
    querying = false;
  }
  void remove(const std::string& host) {
    std::lock_guard lock(mu);
    hosts.erase(host);
    if (querying) finishedDuringQuery.insert(host);
  }
};

}  // namespace

void processDomain(core::Crawler& c, const domains::Domain& d) {
  std::string host = d.FullHost();
  if (d.CrawledAt == core::CrawlStateUnchecked) {
    auto live = checkDomainLiveness(c, host);
    if (auto marked = domains::markDomainLive(c, d.Host, d.TLD, live ? "" : live.error().message); !marked)
      std::printf("Error marking domain %s as live: %s\n", host.c_str(), marked.error().message.c_str());
    c.domainsChecked.fetch_add(1);
    common::metrics::Service().livenessChecks.With({live ? "live" : "dead"}).Inc();
  } else {
    HostCrawlResult result = crawlHost(c, host);
    common::metrics::Service().hostCrawls.With({result.error.empty() ? "crawled" : "could_not_connect"}).Inc();
    if (auto marked = domains::markDomainCrawled(c, d.Host, d.TLD, result.feedsFound, result.error, result.retryAt); !marked)
      std::printf("Error marking domain %s as crawled: %s\n", host.c_str(), marked.error().message.c_str());
  }
}

common::Result<void> checkDomainLiveness(core::Crawler& c, std::string_view host) {
  common::Error last;
  for (const char* scheme : {"https://", "http://"}) {
    const std::string url = scheme + std::string(host);
    HostGate::Permit permit = c.hosts.Enter(url, HostUse::Crawl);
    auto reply = c.client.Head(url, {{"User-Agent", c.UserAgent}});
    if (reply) return {};
    last = reply.error();
  }
  return std::unexpected(last);
}

namespace {

bool isWebLink(std::string_view url) {
  const std::string scheme = common::AsciiLower(url.substr(0, url.find(':')));
  return scheme == "http" || scheme == "https";
}

// The checks and bookkeeping every page request of a crawl shares: the budget, once per
// crawl and process, robots.txt before anything is counted.
std::optional<SiteReply> requestPage(core::Crawler& c, const std::string& pageURL, int depth, HostCrawl& crawl,
                                     PageOutcome& outcome) {
  outcome = PageOutcome::Skipped;
  if (!crawl.stopError.empty() || crawl.pages >= c.MaxPagesPerHost || depth > c.MaxDepth ||
      crawl.requested.contains(pageURL))
    return std::nullopt;
  bool couldNotConnect = false;
  if (!robotsAllows(c, crawl, pageURL, &couldNotConnect)) {
    outcome = couldNotConnect ? PageOutcome::CouldNotConnect : PageOutcome::Refused;
    return std::nullopt;
  }
  if (!c.visited.Insert(common::HashText(pageURL))) return std::nullopt;
  crawl.requested.insert(pageURL);
  crawl.pages += 1;
  SiteReply reply = fetchPage(c, crawl, pageURL);
  outcome = reply.kind == SiteReply::Kind::CouldNotConnect ? PageOutcome::CouldNotConnect : PageOutcome::Requested;
  return reply;
}

// Probes the well-known feed addresses of the site that answered the start page, while the
// budget lasts, and stores the first that serves a feed.
void probeWellKnownFeeds(core::Crawler& c, HostCrawl& crawl) {
  for (const char* path : kWellKnownFeedPaths) {
    PageOutcome outcome;
    auto reply = requestPage(c, crawl.origin + path, 0, crawl, outcome);
    if (outcome == PageOutcome::Skipped && (!crawl.stopError.empty() || crawl.pages >= c.MaxPagesPerHost)) return;
    if (!reply || reply->kind != SiteReply::Kind::Page) continue;
    if (isFeedContent(reply->page.body, reply->page.contentType)) {
      feeds::processFeed(c, reply->page.url, crawl.sourceHost, reply->page.body, reply->page.headers);
      crawl.feedsSeen += 1;
      return;
    }
  }
}

}  // namespace

PageOutcome crawlPage(core::Crawler& c, const std::string& pageURL, int depth, HostCrawl& crawl) {
  PageOutcome outcome;
  auto reply = requestPage(c, pageURL, depth, crawl, outcome);
  if (!reply || reply->kind != SiteReply::Kind::Page) return outcome;
  FetchedPage& page = reply->page;
  if (crawl.origin.empty()) {
    // The start page: where it ended up (the other of bare host and "www.", say) is the site.
    crawl.origin = page.url.substr(0, page.url.find('/', page.url.find("://") + 3));
  }
  if (isFeedContent(page.body, page.contentType)) {
    feeds::processFeed(c, page.url, crawl.sourceHost, page.body, page.headers);
    crawl.feedsSeen += 1;
    return outcome;
  }
  // Links are resolved against the address that answered, as a browser does; after a
  // redirect to the "www." form the inner pages are then asked for there directly.
  ParsedPage parsed(std::move(page.body));
  for (const auto& feed : extractFeedLinks(parsed, page.url)) {
    feeds::addFeed(c, feed.URL, feed.Type, crawl.sourceHost, page.url);
    crawl.feedsSeen += 1;
  }
  for (const auto& feed : extractAnchorFeeds(parsed, page.url)) {
    feeds::addFeed(c, feed.URL, "unknown", crawl.sourceHost, page.url);
    crawl.feedsSeen += 1;
  }
  if (depth >= c.MaxDepth) return outcome;
  for (const auto& link : extractLinks(parsed, page.url)) {
    if (isWebLink(link) && siteKey(link) == crawl.site) crawlPage(c, link, depth + 1, crawl);
  }
  return outcome;
}

HostCrawlResult crawlHost(core::Crawler& c, std::string_view host) {
  c.hostsProcessed.fetch_add(1);
  HostCrawl crawl;
  crawl.sourceHost = std::string(host);
  const std::string httpsStart = "https://" + crawl.sourceHost;
  crawl.site = siteKey(httpsStart);
  HostCrawlResult result;
  if (auto paused = c.hosts.PausedFor(httpsStart); paused > HostGate::Clock::duration{}) {
    crawl.stopError = "rate limited: the site asked for a pause";
    crawl.retryAt = common::Time::Now().Add(std::chrono::ceil<std::chrono::seconds>(paused));
  }
  PageOutcome start = crawlPage(c, httpsStart, 0, crawl);
  // http when https could not connect at all, or when the https start page was requested
  // before by an earlier crawl; not when https answered or robots.txt said no.
  if (start == PageOutcome::CouldNotConnect || (start == PageOutcome::Skipped && crawl.pages == 0))
    start = crawlPage(c, "http://" + crawl.sourceHost, 0, crawl);
  if (crawl.feedsSeen == 0 && !crawl.origin.empty()) probeWellKnownFeeds(c, crawl);
  result.feedsFound = int(feeds::GetFeedCountByHost(c, host).value_or(0));
  if (!crawl.stopError.empty()) {
    result.error = crawl.stopError;
    result.retryAt = crawl.retryAt;
  } else if (crawl.pages == 0 && start != PageOutcome::Refused) {
    result.error = "could not connect";
  }
  return result;
}

void StartCrawlLoop(core::Crawler& c) {
  common::BoundedQueue<domains::Domain> queue(kQueueCapacity, &common::metrics::Service().crawlQueue);
  InFlight inFlight;
  for (int i = 0; i < kWorkers; ++i) {
    std::thread([&c, &queue, &inFlight] {
      for (;;) {
        domains::Domain d = queue.Pop();
        processDomain(c, d);
        inFlight.remove(d.FullHost());
      }
    }).detach();
  }
  for (;;) {
    inFlight.beginQuery();
    auto batch = domains::ClaimDomainsToCrawl(c, kBatch, c.node.claimLease);
    if (!batch) {
      std::printf("Error fetching domains to crawl: %s\n", batch.error().message.c_str());
      batch = std::vector<domains::Domain>();
    }
    if (batch->empty()) {
      c.displayedLivenessRate.store(0);
      c.displayedCrawlRate.store(0);
    }
    inFlight.takeNew(*batch);
    if (!batch->empty()) {
      int liveness = 0;
      for (const auto& d : *batch) liveness += d.CrawledAt == core::CrawlStateUnchecked ? 1 : 0;
      std::printf("%s crawl: %d liveness, %d deep\n", common::FormatWallClock(common::Time::Now(), "%H:%M:%S").c_str(),
                  liveness, int(batch->size()) - liveness);
      for (auto& d : *batch) queue.Push(std::move(d));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace crawl
