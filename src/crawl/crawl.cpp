#include "crawl/crawl.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/hash_set.h"
#include "common/service_metrics.h"
#include "common/settings.h"
#include "core/crawler.h"
#include "crawl/recognize/html.h"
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
    if (auto marked = domains::markDomainCrawled(c, d.Host, d.TLD, result.feedsFound, result.error); !marked)
      std::printf("Error marking domain %s as crawled: %s\n", host.c_str(), marked.error().message.c_str());
  }
}

common::Result<FetchedPage> fetchPage(core::Crawler& c, const std::string& pageURL) {
  common::http::Request request;
  request.url = pageURL;
  request.headers = {{"User-Agent", c.UserAgent}};
  request.maxBody = common::Settings::Get().maxPageBytes;
  request.failOverLimit = true;
  auto reply = c.client.Do(request);
  common::metrics::Service().pagesFetched.With({!reply ? "error" : reply->status != 200 ? "http_error" : "ok"}).Inc();
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return common::fail("status code: " + std::to_string(reply->status));
  common::metrics::Service().pageBytes.Inc(reply->body.size());
  return FetchedPage{std::move(reply->body), reply->header("Content-Type"), std::move(reply->headers)};
}

common::Result<void> checkDomainLiveness(core::Crawler& c, std::string_view host) {
  common::Error last;
  for (const char* scheme : {"https://", "http://"}) {
    auto reply = c.client.Head(scheme + std::string(host), {{"User-Agent", c.UserAgent}});
    if (reply) return {};
    last = reply.error();
  }
  return std::unexpected(last);
}

void crawlPage(core::Crawler& c, const std::string& pageURL, int depth, HostCrawl& crawl) {
  if (crawl.pages >= c.MaxPagesPerHost || depth > c.MaxDepth || crawl.requested.contains(pageURL)) return;
  if (!c.visited.Insert(common::HashText(pageURL))) return;
  crawl.requested.insert(pageURL);
  crawl.pages += 1;

  auto page = fetchPage(c, pageURL);
  if (!page) return;
  if (isFeedContent(page->body, page->contentType)) {
    feeds::processFeed(c, pageURL, crawl.sourceHost, page->body, page->headers);
    return;
  }
  ParsedPage parsed(std::move(page->body));
  for (const auto& feed : extractFeedLinks(parsed, pageURL))
    feeds::addFeed(c, feed.URL, feed.Type, crawl.sourceHost, pageURL);
  for (const auto& feed : extractAnchorFeeds(parsed, pageURL))
    feeds::addFeed(c, feed.URL, "unknown", crawl.sourceHost, pageURL);
  if (depth >= c.MaxDepth) return;
  for (const auto& link : extractLinks(parsed, pageURL)) {
    if (domains::shouldCrawl(link, pageURL)) crawlPage(c, link, depth + 1, crawl);
  }
}

HostCrawlResult crawlHost(core::Crawler& c, std::string_view host) {
  c.hostsProcessed.fetch_add(1);
  HostCrawl crawl;
  crawl.sourceHost = std::string(host);
  crawlPage(c, "https://" + crawl.sourceHost, 0, crawl);
  // Only when the https start page was not requested at all (an earlier crawl had it).
  if (crawl.pages == 0) crawlPage(c, "http://" + crawl.sourceHost, 0, crawl);
  HostCrawlResult result;
  result.feedsFound = int(feeds::GetFeedCountByHost(c, host).value_or(0));
  if (crawl.pages == 0) result.error = "could not connect";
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
    auto batch = domains::GetDomainsToCrawl(c, kBatch);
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
