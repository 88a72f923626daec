#include "feeds/feed_check.h"

#include <cstdio>
#include <thread>

#include "common/bounded_queue.h"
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

// Parses a body of a known feed type into the record; other types give no items.
std::vector<Item> parseByType(std::string_view body, Feed& feed) {
  if (feed.Type == "rss") return parseRSSMetadata(body, feed);
  if (feed.Type == "atom") return parseAtomMetadata(body, feed);
  if (feed.Type == "json") return parseJSONFeedMetadata(body, feed);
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

std::string clock(const common::Time& t) { return common::FormatWallClock(t, "%H:%M:%S"); }

// The lock-free first test, then the test again under feedsMu; the caller then holds the lock.
std::optional<std::unique_lock<std::mutex>> lockIfNew(core::Crawler& c, std::string_view feedURL) {
  if (feedExists(c, feedURL)) return std::nullopt;
  std::unique_lock lock(c.feedsMu);
  if (feedExists(c, feedURL)) return std::nullopt;
  return lock;
}

}  // namespace

common::Result<bool> CheckFeed(core::Crawler& c, Feed feed, crawl::HostGate::Permit permit) {
  if (!permit) permit = c.hosts.Enter("https://" + feed.URL, crawl::HostUse::Check);
  c.feedsChecked.fetch_add(1);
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
    std::vector<Item> items = parseByType(reply->body, feed);
    feed.NoUpdate = 0;
    feed.NextCrawlAt = now.Add(kScheduleStep);
    feed.LastError.clear();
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
  std::vector<Item> items = parseByType(body, feed);
  feed.Category = classifyFeedByTitle(feed.Title, feed.Category);
  feed.NextCrawlAt = calculateNextCrawl(feed);
  if (!saveFeed(c, feed)) return;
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
  (void)saveFeed(c, feed);
}

void StartCheckLoop(core::Crawler& c) {
  common::BoundedQueue<Feed> queue(kQueueCapacity);
  for (int i = 0; i < kWorkers; ++i) {
    std::thread([&c, &queue] {
      for (;;) {
        Feed feed = queue.Pop();
        // A busy host does not hold the worker for long: a turn within the loop's pause is
        // waited for, a later one leaves the feed due then and the worker takes the next.
        const std::string address = "https://" + feed.URL;
        auto permit = c.hosts.TryEnter(address, crawl::HostUse::Check, std::chrono::seconds(1));
        if (permit) (void)CheckFeed(c, std::move(feed), std::move(*permit));
        else (void)DeferFeedCheck(c, feed.URL, std::chrono::ceil<std::chrono::milliseconds>(permit.error()));
      }
    }).detach();
  }
  for (;;) {
    auto due = ClaimFeedsDueForCheck(c, kBatch, kCheckLease);
    if (!due) {
      std::printf("Error fetching feeds: %s\n", due.error().message.c_str());
      due = std::vector<Feed>();
    }
    if (!due->empty()) {
      std::printf("%s check: %zu feeds to check\n", clock(common::Time::Now()).c_str(), due->size());
      for (auto& feed : *due) queue.Push(std::move(feed));
    } else {
      c.displayedCheckRate.store(0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace feeds
