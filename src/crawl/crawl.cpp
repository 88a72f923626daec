#include "crawl/crawl.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/hash_set.h"
#include "common/service_metrics.h"
#include "common/settings.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/worker_pool.h"
#include "node/crawler.h"
#include "node/lost_writes.h"
#include "crawl/site_fetch.h"
#include "domains/domain.h"
#include "domains/domain_store.h"
#include "parse/feed.h"
#include "feeds/feed_store.h"
#include "urls/url.h"
#include "feeds/feed_check.h"
#include "polite/host_gate.h"
#include "recognize/html.h"

namespace crawl {

namespace {

// Threads for the parsing and database work of the crawls in flight.
constexpr std::size_t kWorkerThreads = 8;
// How long a stopping loop lets the crawls in flight end before it cuts them short.
// Inside the 5 s the service waits for its tasks at a stop, so the loop ends before the pool closes.
constexpr std::chrono::seconds kStopGrace{3};
// While more domains are due than there was room for, the next claim follows after this
// pause, which lets the room of the domains ending meanwhile add up to one batch; with
// nothing more due it follows after a second.
constexpr std::chrono::milliseconds kRefillPause{250};
constexpr std::chrono::seconds kIdlePause{1};

// Hosts queued or being worked on; a domain still in flight is not queued again. A host
// whose worker finishes while the loop's query runs may come back in that query with its
// old row, so such hosts are remembered until the batch has been filtered. The keys of the
// domains in flight are the claims this node renews, and gives back at a stop.
struct InFlight {
  std::mutex mu;
  std::unordered_map<std::string, domains::DomainKey> hosts;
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
      return finishedDuringQuery.contains(host) || !hosts.try_emplace(host, domains::DomainKey{d.Host, d.TLD}).second;
    });
    finishedDuringQuery.clear();
    querying = false;
  }
  void remove(const std::string& host) {
    std::lock_guard lock(mu);
    hosts.erase(host);
    if (querying) finishedDuringQuery.insert(host);
  }
  std::vector<domains::DomainKey> keys() {
    std::lock_guard lock(mu);
    std::vector<domains::DomainKey> out;
    out.reserve(hosts.size());
    for (const auto& [host, key] : hosts) out.push_back(key);
    return out;
  }
};

}  // namespace

common::Task<void> processDomainTask(core::Crawler& c, domains::Domain d) {
  const std::stop_token stop = co_await common::ThisStop{};
  std::string host = d.FullHost();
  if (d.CrawledAt == core::CrawlStateUnchecked) {
    common::Result<void> live = co_await livenessTask(c, host);
    // A check cut short by a stop leaves the row as it was, to be done again.
    if (stop.stop_requested()) co_return;
    const std::string liveError = live ? "" : live.error().message;
    if (auto marked = core::WriteOutcome(stop, [&] { return domains::markDomainLive(*c.db, d.Host, d.TLD, liveError); });
        !marked)
      std::printf("Error marking domain %s as live: %s\n", common::EscapeControls(host).c_str(),
                  common::EscapeControls(marked.error().message).c_str());
    c.domainsChecked.fetch_add(1);
    common::metrics::Service().livenessChecks.With({live ? "live" : "dead"}).Inc();
  } else {
    HostCrawlResult result = co_await crawlHostTask(c, host);
    if (stop.stop_requested()) co_return;
    common::metrics::Service().hostCrawls.With({result.error.empty() ? "crawled" : "could_not_connect"}).Inc();
    if (auto marked = core::WriteOutcome(stop, [&] {
          return domains::markDomainCrawled(*c.db, d.Host, d.TLD, result.feedsFound, result.error, result.retryAt);
        });
        !marked)
      std::printf("Error marking domain %s as crawled: %s\n", common::EscapeControls(host).c_str(),
                  common::EscapeControls(marked.error().message).c_str());
  }
}

void processDomain(core::Crawler& c, const domains::Domain& d) { common::RunBlocking(processDomainTask(c, d)); }

common::Task<common::Result<void>> livenessTask(core::Crawler& c, std::string host) {
  HostCrawl probe;
  probe.sourceHost = std::move(host);
  RobotsFetch site = co_await openSite(c, probe);
  if (site.answered) co_return common::Result<void>{};
  co_return common::fail(site.error);
}

common::Result<void> checkDomainLiveness(core::Crawler& c, std::string_view host) {
  return common::RunBlocking(livenessTask(c, std::string(host)));
}

namespace {

bool isWebLink(std::string_view url) {
  const std::string scheme = common::AsciiLower(url.substr(0, url.find(':')));
  return scheme == "http" || scheme == "https";
}

// The checks and bookkeeping every page request of a crawl shares: the budget, once per
// crawl and process, robots.txt before anything is counted.
common::Task<std::optional<SiteReply>> requestPage(core::Crawler& c, const std::string& pageURL, int depth,
                                                   HostCrawl& crawl, PageOutcome& outcome) {
  outcome = PageOutcome::Skipped;
  if (!crawl.stopError.empty() || crawl.pages >= c.MaxPagesPerHost || depth > c.MaxDepth ||
      crawl.requested.contains(pageURL))
    co_return std::nullopt;
  bool couldNotConnect = false;
  const bool allowed = co_await robotsAllows(c, crawl, pageURL, &couldNotConnect);
  if (!allowed) {
    outcome = couldNotConnect ? PageOutcome::CouldNotConnect : PageOutcome::Refused;
    co_return std::nullopt;
  }
  if (!c.visited.Insert(common::HashText(pageURL))) co_return std::nullopt;
  crawl.requested.insert(pageURL);
  crawl.pages += 1;
  SiteReply reply = co_await fetchPage(c, crawl, pageURL);
  outcome = reply.kind == SiteReply::Kind::CouldNotConnect ? PageOutcome::CouldNotConnect : PageOutcome::Requested;
  co_return std::optional<SiteReply>(std::move(reply));
}

// Probes the well-known feed addresses of the site that answered the start page, while the
// budget lasts, and stores the first that serves a feed.
common::Task<void> probeWellKnownFeeds(core::Crawler& c, HostCrawl& crawl) {
  for (const char* path : kWellKnownFeedPaths) {
    PageOutcome outcome;
    const std::string url = crawl.origin + path;
    std::optional<SiteReply> reply = co_await requestPage(c, url, 0, crawl, outcome);
    if (outcome == PageOutcome::Skipped && (!crawl.stopError.empty() || crawl.pages >= c.MaxPagesPerHost)) co_return;
    if (!reply || reply->kind != SiteReply::Kind::Page) continue;
    if (recognize::isFeedContent(reply->page.body, reply->page.contentType)) {
      feeds::processFeed(c, reply->page.url, crawl.sourceHost, reply->page.body, reply->page.headers);
      crawl.feedsSeen += 1;
      co_return;
    }
  }
}

// Hands the page's feed links to the feed store; gives the links to follow from it.
std::vector<std::string> scanPage(core::Crawler& c, HostCrawl& crawl, const FetchedPage& page, int depth) {
  // Links are resolved against the address that answered, as a browser does; after a
  // redirect to the "www." form the inner pages are then asked for there directly.
  recognize::ParsedPage parsed(page.body);
  for (const auto& feed : recognize::extractFeedLinks(parsed, page.url)) {
    (void)feeds::addFeed(c, feed.URL, feed.Type, crawl.sourceHost, page.url);
    crawl.feedsSeen += 1;
  }
  for (const auto& feed : recognize::extractAnchorFeeds(parsed, page.url)) {
    (void)feeds::addFeed(c, feed.URL, "unknown", crawl.sourceHost, page.url);
    crawl.feedsSeen += 1;
  }
  if (depth >= c.MaxDepth) return {};
  return recognize::extractLinks(parsed, page.url);
}

}  // namespace

common::Task<PageOutcome> crawlPage(core::Crawler& c, const std::string& pageURL, int depth, HostCrawl& crawl) {
  PageOutcome outcome;
  std::optional<SiteReply> reply = co_await requestPage(c, pageURL, depth, crawl, outcome);
  if (!reply || reply->kind != SiteReply::Kind::Page) co_return outcome;
  FetchedPage& page = reply->page;
  if (crawl.origin.empty()) {
    // The start page: where it ended up (the other of bare host and "www.", say) is the site.
    crawl.origin = page.url.substr(0, page.url.find('/', page.url.find("://") + 3));
  }
  if (recognize::isFeedContent(page.body, page.contentType)) {
    feeds::processFeed(c, page.url, crawl.sourceHost, page.body, page.headers);
    crawl.feedsSeen += 1;
    co_return outcome;
  }
  std::vector<std::string> links = scanPage(c, crawl, page, depth);
  // The page and its parse are not kept while the deeper pages are crawled.
  reply.reset();
  for (const auto& link : links) {
    if (isWebLink(link) && polite::siteKey(link) == crawl.site) (void)co_await crawlPage(c, link, depth + 1, crawl);
  }
  co_return outcome;
}

HostCrawlResult crawlHost(core::Crawler& c, std::string_view host) {
  return common::RunBlocking(crawlHostTask(c, std::string(host)));
}

common::Task<HostCrawlResult> crawlHostTask(core::Crawler& c, std::string host) {
  c.hostsProcessed.fetch_add(1);
  HostCrawl crawl;
  crawl.sourceHost = std::string(host);
  const std::string httpsStart = "https://" + crawl.sourceHost;
  crawl.site = polite::siteKey(httpsStart);
  HostCrawlResult result;
  if (auto paused = c.hosts.PausedFor(httpsStart); paused > polite::HostGate::Clock::duration{}) {
    crawl.stopError = "rate limited: the site asked for a pause";
    crawl.retryAt = common::Time::Now().Add(std::chrono::ceil<std::chrono::seconds>(paused));
  }
  PageOutcome start = PageOutcome::Skipped;
  if (crawl.stopError.empty()) {
    // Every page goes over the scheme robots.txt answered on.
    RobotsFetch site = co_await openSite(c, crawl);
    if (!site.answered && !site.couldNotConnect) crawl.stopError = "robots.txt: " + site.error;
    if (site.answered) start = co_await crawlPage(c, site.origin, 0, crawl);
    // The http start page when the https one was requested before, by an earlier crawl.
    if (site.origin == httpsStart && start == PageOutcome::Skipped && crawl.pages == 0)
      start = co_await crawlPage(c, "http://" + crawl.sourceHost, 0, crawl);
  }
  if (crawl.feedsSeen == 0 && !crawl.origin.empty()) co_await probeWellKnownFeeds(c, crawl);
  result.feedsFound = int(feeds::GetFeedCountByHost(*c.db, host).value_or(0));
  if (!crawl.stopError.empty()) {
    result.error = crawl.stopError;
    result.retryAt = crawl.retryAt;
  } else if (crawl.pages == 0 && start != PageOutcome::Refused) {
    result.error = "could not connect";
  }
  co_return result;
}

namespace {

common::Task<void> workOn(core::Crawler& c, domains::Domain d, InFlight& inFlight) {
  const std::stop_token stop = co_await common::ThisStop{};
  const std::string host = d.FullHost();
  co_await processDomainTask(c, std::move(d));
  // A domain cut short by a stop recorded nothing: it stays for its claim to be given back.
  if (!stop.stop_requested()) inFlight.remove(host);
}

// Until stopped: the claims of the domains in flight are renewed a few times per lease, so a
// crawl that takes longer than the lease (Crawl-delay, slow pages) keeps its domain.
void renewClaims(core::Crawler& c, InFlight& inFlight, std::stop_token stop) {
  const auto every = std::max<std::chrono::milliseconds>(c.node.claimLease / 3, std::chrono::milliseconds(100));
  while (common::SleepFor(stop, every)) {
    auto keys = inFlight.keys();
    if (!keys.empty())
      common::logIfFailed(domains::RenewDomainClaims(*c.db, keys, c.node.claimLease), "Error renewing domain claims");
  }
}

}  // namespace

void StartCrawlLoop(core::Crawler& c, std::stop_token stop) {
  const std::size_t concurrency = common::Settings::Get().crawlConcurrency;
  InFlight inFlight;
  common::WorkerPool pool(kWorkerThreads, concurrency);
  std::jthread renewing([&c, &inFlight](std::stop_token own) { renewClaims(c, inFlight, own); });
  auto& waiting = common::metrics::Service().crawlQueue;
  while (pool.WaitForRoom(stop)) {
    inFlight.beginQuery();
    // Domains in flight hold their claims until their outcome is written, so the claim gives
    // new work only, as much as may start; one whose lease ran out while it was in flight
    // comes back claimed again and is passed over here.
    const std::size_t room = pool.Room();
    auto batch = domains::ClaimDomainsToCrawl(*c.db, int(room), c.node.claimLease);
    if (!batch) {
      std::printf("Error fetching domains to crawl: %s\n", common::EscapeControls(batch.error().message).c_str());
      batch = std::vector<domains::Domain>();
    }
    const bool moreDue = batch->size() >= room;
    if (batch->empty()) {
      c.displayedLivenessRate.store(0);
      c.displayedCrawlRate.store(0);
    }
    inFlight.takeNew(*batch);
    if (!batch->empty()) {
      int liveness = 0;
      for (const auto& d : *batch) liveness += d.CrawledAt == core::CrawlStateUnchecked ? 1 : 0;
      std::printf("%s crawl: %zu in flight, %d liveness, %d deep\n",
                  common::FormatWallClock(common::Time::Now(), "%H:%M:%S").c_str(), pool.InFlight(), liveness,
                  int(batch->size()) - liveness);
      waiting.Add(int64_t(batch->size()));
      for (auto& d : *batch) {
        waiting.Sub();
        if (!pool.Spawn(workOn(c, std::move(d), inFlight), stop)) break;
      }
      waiting.Set(0);
    }
    common::SleepFor(stop, moreDue ? std::chrono::milliseconds(kRefillPause) : kIdlePause);
  }
  pool.Finish(kStopGrace);
  renewing.request_stop();
  renewing.join();
  // What was claimed but not done goes back to every node at once.
  if (auto left = inFlight.keys(); !left.empty())
    common::logIfFailed(domains::ReleaseDomainClaims(*c.db, left), "Error releasing domain claims");
}

}  // namespace crawl
