#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hash_set.h"
#include "net/http_client.h"
#include "net/http_engine.h"
#include "common/settings.h"
#include "common/time.h"
#include "node/node.h"
#include "links/short_links.h"
#include "node/stats.h"
#include "polite/host_gate.h"
#include "polite/robots_cache.h"
#include "storage/db.h"

namespace core {

// The zero time: a domain that has never been looked at.
inline const common::Time CrawlStateUnchecked{};
// One second after the zero time: liveness passed, the deep crawl is still due.
inline const common::Time CrawlStateLive = common::Time{}.Add(std::chrono::seconds(1));
// How far ahead crawled_at is set after a failed liveness check or crawl.
inline constexpr std::chrono::hours ErrorRetryDelay{1};

// The one service object of the process: shared state of every loop, worker and handler.
struct Crawler {
  int MaxDepth = 10;
  int MaxPagesPerHost = 10;
  std::chrono::seconds Timeout{10};
  std::string UserAgent = common::Settings::Get().userAgent;
  // The feed check schedule, from the settings of the same names; tests shorten them.
  std::chrono::seconds FeedRetryMin;        // FEED_RETRY_MIN_SECONDS: gap after a first failure, doubling
  std::chrono::seconds FeedRetryMax;        // FEED_RETRY_MAX_SECONDS
  std::chrono::seconds FeedDeadAfter;       // FEED_DEAD_AFTER_DAYS: failing that long makes a feed dead
  std::chrono::seconds FeedNotModifiedMax;  // FEED_NOT_MODIFIED_MAX_SECONDS: longest gap without news
  size_t MaxItemsPerFeed;                   // MAX_ITEMS_PER_FEED: items kept of one document
  // Hashes of every page URL a host crawl has requested since start; never pruned.
  common::ConcurrentHashSet64 visited;
  common::http::Client client;
  // Carries the requests of liveness checks, host crawls and feed checks, under client's options.
  common::http::Engine fetcher;
  // When a request may go to a host; every fetch from a site (pages, robots.txt, feed checks) passes it.
  polite::HostGate hosts;
  // robots.txt rules by origin, for host crawls.
  polite::RobotsCache robots;
  std::atomic<int32_t> hostsProcessed{0};
  std::atomic<int32_t> domainsChecked{0};
  std::atomic<int32_t> feedsChecked{0};
  common::Time startTime;
  std::shared_ptr<storage::DB> db;
  std::atomic<int64_t> displayedCrawlRate{0};
  std::atomic<int64_t> displayedCheckRate{0};
  std::atomic<int64_t> displayedLivenessRate{0};
  std::atomic<int32_t> domainsImported{0};
  // Replaced under the write side of statsMu; readers copy the pointer.
  std::shared_ptr<const DashboardStats> cachedStats;
  std::shared_mutex statsMu;
  // What this process runs of a deployment of several nodes; set by the process entry.
  Node node;
  // Set by the process entry once it has started every loop; readiness waits for it.
  std::atomic<bool> started{false};

  // The redirects' memory of short links and the clicks still to be written; after db, so
  // the writer stops (writing what it holds) before the database goes.
  ShortLinkCache shortLinks{100000};
  ClickWriter clicks;

  explicit Crawler(std::shared_ptr<storage::DB> database);
  // Writes the clicks still queued, prints "Closing database..." and closes the pool.
  common::Result<void> Close();
};

// Opens the database (an empty string takes the settings from the environment) and builds the crawler.
common::Result<std::unique_ptr<Crawler>> NewCrawler(const std::string& connString);

}  // namespace core
