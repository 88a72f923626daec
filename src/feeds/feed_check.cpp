#include "feeds/feed_check.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/bounded_queue.h"
#include "common/service_metrics.h"
#include "common/settings.h"
#include "core/crawler.h"
#include "crawl/recognize/html.h"
#include "domains/util.h"
#include "feeds/item.h"
#include "feeds/parser.h"

namespace feeds {

namespace {

constexpr int kWorkers = 100;
constexpr int kQueueCapacity = 100;
constexpr int kBatch = 100;
constexpr int kAutoHoldThreshold = 1000;
constexpr std::chrono::seconds kScheduleStep{100};
// A handed-out feed is not due again while its check runs (at most four 10-second attempts and the body).
constexpr std::chrono::minutes kCheckLease{5};

// Documents of a feed type that could not be read since the last progress line.
std::atomic<int> parseErrors{0};

// Parses a body of the feed's type into the record; other types give no items. A document
// that cannot be read keeps the feed's status but is recorded as its last error.
std::vector<Item> parseBody(std::string_view body, std::string_view contentType, Feed& feed, const common::Time& now) {
  auto items = parseFeedDocument(body, contentType, feed);
  if (items) return std::move(*items);
  feed.LastError = "parse error: " + items.error().message;
  feed.LastErrorAt = now;
  parseErrors.fetch_add(1);
  return {};
}

// Counts a check without news and schedules the next one further out; true when the
// feed was auto-held by it.
bool noNews(Feed& feed, const common::Time& now) {
  feed.NoUpdate += 1;
  feed.NextCrawlAt = now.Add(kScheduleStep * (feed.NoUpdate + 1));
  if (feed.NoUpdate >= kAutoHoldThreshold && feed.PublishStatus == PublishPass) {
    feed.PublishStatus = PublishHold;
    std::printf("Feed auto-held after %d no-updates: %s\n", feed.NoUpdate, feed.URL.c_str());
    return true;
  }
  return false;
}

void failed(Feed& feed, const common::Time& now, std::string error) {
  feed.LastError = std::move(error);
  feed.LastErrorAt = now;
  feed.Status = StatusHold;
}

// The outcome label of a check's reply.
const char* checkOutcome(const std::optional<common::http::Response>& reply) {
  if (!reply) return "unreachable";
  if (reply->status == 304) return "not_modified";
  if (reply->status != 200) return "http_error";
  return reply->readError.empty() ? "news" : "read_error";
}

std::string clock(const common::Time& t) { return common::FormatWallClock(t, "%H:%M:%S"); }

// The lock-free first test, then the test again under feedsMu; the caller then holds the lock.
std::optional<std::unique_lock<std::mutex>> lockIfNew(core::Crawler& c, std::string_view feedURL) {
  if (feedExists(c, feedURL)) return std::nullopt;
  std::unique_lock lock(c.feedsMu);
  if (feedExists(c, feedURL)) return std::nullopt;
  return lock;
}

}  // namespace

common::Result<bool> CheckFeed(core::Crawler& c, Feed feed) {
  c.feedsChecked.fetch_add(1);
  common::metrics::ScopedTimer timed(common::metrics::Service().feedCheckSeconds);
  const std::string variants[] = {"https://" + feed.URL, "http://" + feed.URL, "https://www." + feed.URL,
                                  "http://www." + feed.URL};
  std::optional<common::http::Response> reply;
  std::string transportError;
  for (const auto& url : variants) {
    common::http::Request request;
    request.url = url;
    request.headers = {{"User-Agent", c.UserAgent}};
    if (!feed.ETag.empty()) request.headers.emplace_back("If-None-Match", feed.ETag);
    if (!feed.LastModified.empty()) request.headers.emplace_back("If-Modified-Since", feed.LastModified);
    request.maxBody = common::Settings::Get().maxFeedBytes;
    request.failOverLimit = true;
    request.keepReadError = true;
    auto got = c.client.Do(request);
    if (got) {
      reply = std::move(*got);
      break;
    }
    transportError = got.error().message;
  }

  common::metrics::Service().feedChecks.With({checkOutcome(reply)}).Inc();
  if (reply) common::metrics::Service().feedBytes.Inc(reply->body.size());
  common::Time now = common::Time::Now();
  feed.LastCrawledAt = now;
  bool autoHeld = false;
  common::Result<bool> result = false;
  if (!reply) {
    autoHeld = noNews(feed, now);
    failed(feed, now, transportError.empty() ? "all URL variants failed" : transportError);
    result = common::fail(feed.LastError);
  } else if (reply->status == 304) {
    autoHeld = noNews(feed, now);
    feed.LastError.clear();
    feed.Status = StatusPass;
  } else if (reply->status == 200 && !reply->readError.empty()) {
    autoHeld = noNews(feed, now);
    failed(feed, now, reply->readError);
    result = common::fail(reply->readError);
  } else if (reply->status == 200) {
    feed.ETag = reply->header("ETag");
    feed.LastModified = reply->header("Last-Modified");
    feed.Type = crawl::detectFeedType(reply->body);
    feed.LastError.clear();
    std::vector<Item> items = parseBody(reply->body, reply->header("Content-Type"), feed, now);
    feed.NoUpdate = 0;
    feed.NextCrawlAt = now.Add(kScheduleStep);
    feed.Status = StatusPass;
    // The dashboard may have changed the publish status or account while this check ran.
    (void)saveFeed(c, feed, false);
    if (!items.empty()) (void)saveItems(c, items);
    return true;
  } else {
    autoHeld = noNews(feed, now);
    failed(feed, now, reply->statusText);
  }
  (void)saveFeed(c, feed, autoHeld);
  return result;
}

void processFeed(core::Crawler& c, std::string_view feedURL, std::string_view sourceHost, std::string_view body,
                 const common::http::Headers& headers) {
  auto lock = lockIfNew(c, feedURL);
  if (!lock) return;
  common::Time now = common::Time::Now();
  Feed feed;
  feed.Type = crawl::detectFeedType(body);
  feed.URL = domains::normalizeURL(feedURL);
  feed.Category = classifyFeed(feedURL);
  feed.DiscoveredAt = now;
  feed.LastCrawledAt = now;
  feed.Status = StatusPass;
  feed.SourceHost = std::string(sourceHost);
  feed.TLD = domains::getTLD(sourceHost);
  feed.ETag = common::http::HeaderValue(headers, "ETag");
  feed.LastModified = common::http::HeaderValue(headers, "Last-Modified");
  std::vector<Item> items = parseBody(body, common::http::HeaderValue(headers, "Content-Type"), feed, now);
  feed.Category = classifyFeedByTitle(feed.Title, feed.Category);
  feed.NextCrawlAt = calculateNextCrawl(feed);
  if (!saveFeed(c, feed)) return;
  common::metrics::Service().feedsDiscovered.Inc();
  if (!items.empty()) (void)saveItems(c, items);
}

void addFeed(core::Crawler& c, std::string_view feedURL, std::string_view feedType, std::string_view sourceHost,
             std::string_view sourceURL) {
  auto lock = lockIfNew(c, feedURL);
  if (!lock) return;
  Feed feed;
  feed.URL = domains::normalizeURL(feedURL);
  feed.Type = std::string(feedType);
  feed.Category = classifyFeed(feedURL);
  feed.DiscoveredAt = common::Time::Now();
  feed.Status = StatusPass;
  feed.SourceURL = domains::normalizeURL(sourceURL);
  feed.SourceHost = std::string(sourceHost);
  feed.TLD = domains::getTLD(sourceHost);
  feed.NextCrawlAt = feed.DiscoveredAt;
  if (saveFeed(c, feed)) common::metrics::Service().feedsDiscovered.Inc();
}

void StartCheckLoop(core::Crawler& c) {
  common::BoundedQueue<Feed> queue(kQueueCapacity, &common::metrics::Service().checkQueue);
  for (int i = 0; i < kWorkers; ++i) {
    std::thread([&c, &queue] {
      for (;;) (void)CheckFeed(c, queue.Pop());
    }).detach();
  }
  for (;;) {
    auto due = ClaimFeedsDueForCheck(c, kBatch, kCheckLease);
    if (!due) {
      std::printf("Error fetching feeds: %s\n", due.error().message.c_str());
      due = std::vector<Feed>();
    }
    if (!due->empty()) {
      // Parse errors since the previous line are counted when there were any.
      int unreadable = parseErrors.exchange(0);
      std::string errors = unreadable > 0 ? ", " + std::to_string(unreadable) + " parse errors" : "";
      std::printf("%s check: %zu feeds to check%s\n", clock(common::Time::Now()).c_str(), due->size(), errors.c_str());
      for (auto& feed : *due) queue.Push(std::move(feed));
    } else {
      c.displayedCheckRate.store(0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace feeds
