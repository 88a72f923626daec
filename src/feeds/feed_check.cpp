#include "feeds/feed_check.h"
#include "feeds/feed_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "common/hash_set.h"
#include "common/service_metrics.h"
#include "common/settings.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/worker_pool.h"
#include "node/crawler.h"
#include "node/lost_writes.h"
#include "parse/item.h"
#include "feeds/item_store.h"
#include "recognize/html.h"
#include "urls/url.h"
#include "parse/parser.h"
#include "parse/xml_repair.h"
#include "recognize/html.h"
#include "urls/host.h"
#include "urls/url.h"
#include "feeds/schedule.h"
#include "websub/hub_links.h"
#include "websub/subscriber.h"
#include "websub/subscription_store.h"

namespace feeds {

namespace {

// Threads for the parsing and database work of the checks in flight.
constexpr std::size_t kWorkerThreads = 8;
// How long a stopping loop lets the checks in flight end before it cuts them short.
// Inside the 5 s the service waits for its tasks at a stop, so the loop ends before the pool closes.
constexpr std::chrono::seconds kStopGrace{3};
// A turn at a busy host within this is waited for; a later one leaves the feed due then.
constexpr std::chrono::seconds kTurnWait{1};
constexpr int kAutoHoldThreshold = 1000;
constexpr std::chrono::seconds kScheduleStep{100};
// A 429 or 503 without Retry-After is asked again after an hour; no Retry-After is
// followed further out than a day.
constexpr std::chrono::hours kRateLimitedDefault{1};
constexpr std::chrono::hours kRetryAfterMax{24};
// A parsed document's records take about four times the bytes of its text, and both are
// held until its items are stored, so a check takes five times its body from the budget.
constexpr size_t kParsedBodyFactor = 5;

constexpr std::string_view kParseErrorPrefix = "parse error: ";

// Documents of a feed type that could not be read since the last progress line.
std::atomic<int> parseErrors{0};

// A document that cannot be read keeps the feed's status but is recorded as its last error.
void unreadable(Feed& feed, std::string_view why, const common::Time& now) {
  feed.LastError = std::string(kParseErrorPrefix) + std::string(why);
  feed.LastErrorAt = now;
  parseErrors.fetch_add(1);
}

// Parses a body of the feed's type into the record; other types give no items.
std::vector<Item> parseBody(std::string_view body, std::string_view contentType, Feed& feed, const common::Time& now) {
  auto items = parseFeedDocument(body, contentType, feed);
  if (items) return std::move(*items);
  unreadable(feed, items.error().message, now);
  return {};
}

// Stores a document's items before the feed that names the document (its content hash and
// validators): a crash between the two leaves the feed naming the previous one, and the
// next check reads this one again. Items that could not all be stored are read again too.
// The items written, again while the database cannot be reached until `retryUntil` stops (a
// discovery's are not: the feed's first check reads the document again); none when some could
// not be.
std::optional<int64_t> storeItems(core::Crawler& c, const Feed& feed, const std::vector<Item>& items,
                                  std::optional<std::stop_token> retryUntil = std::nullopt) {
  if (items.empty()) return 0;
  const auto write = [&] { return saveItems(*c.db, items); };
  auto saved = retryUntil ? core::WriteOutcome(*retryUntil, write) : write();
  common::logIfFailed(saved, "Error saving items of " + feed.URL);
  if (!saved) return std::nullopt;
  return *saved;
}

// The `max-age` of a reply's Cache-Control, in seconds; 0 when it gives none.
int maxAge(const common::http::Response& reply) {
  const std::string value = common::AsciiLower(reply.header("Cache-Control"));
  const std::size_t at = value.find("max-age=");
  if (at == std::string::npos) return 0;
  int64_t seconds = 0;
  for (std::size_t i = at + 8; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i)
    seconds = std::min<int64_t>(seconds * 10 + (value[i] - '0'), 365 * 86400);
  return int(seconds);
}

// The next check of a feed that answered, by its cadence (see nextCheckGap); `minGap` the
// least gap this reply asked for.
void schedule(const core::Crawler& c, Feed& feed, const common::Time& now, int minGap) {
  Cadence next = nextCheckGap({.noUpdate = feed.NoUpdate,
                               .postsPerDay = feed.PostsPerDay,
                               .minGap = std::chrono::seconds(std::max(minGap, feed.MinCheckSeconds)),
                               .pushed = feed.PushedUntil.instant > now.instant,
                               .ceiling = c.FeedNotModifiedMax});
  feed.NextCrawlAt = now.Add(next.gap);
  feed.CheckReason = std::move(next.reason);
}

// Counts a check without news and schedules the next one further out; true when the
// feed was auto-held by it.
bool noNews(const core::Crawler& c, Feed& feed, const common::Time& now, int minGap = 0) {
  feed.NoUpdate += 1;
  schedule(c, feed, now, minGap);
  if (feed.NoUpdate >= kAutoHoldThreshold && feed.PublishStatus == PublishPass) {
    feed.PublishStatus = PublishHold;
    std::printf("Feed auto-held after %d no-updates: %s\n", feed.NoUpdate, common::EscapeControls(feed.URL).c_str());
    return true;
  }
  return false;
}

// A reply that could be used: the feed is checked on schedule again and its run of failures ends.
void answered(Feed& feed) {
  feed.LastError.clear();
  feed.Status = StatusPass;
  feed.Failures = 0;
  feed.FailingSince = {};
}

// The time a Retry-After asked for, kept between one schedule step and a day from now, so
// that neither "0" nor a far date makes the schedule useless.
common::Time retryTime(const common::Time& asked, const common::Time& now) {
  return std::clamp(asked, now.Add(kScheduleStep), now.Add(kRetryAfterMax));
}

// A failed check holds the feed and retries it after a gap that doubles with every failure
// in a row, from FeedRetryMin up to FeedRetryMax, or at the time the reply's Retry-After
// names. A feed that has failed for FeedDeadAfter is gone: dead, no longer retried.
void failed(const core::Crawler& c, Feed& feed, const common::Time& now, std::string error,
            std::optional<common::Time> retryAt = std::nullopt) {
  feed.LastError = std::move(error);
  feed.LastErrorAt = now;
  feed.Failures += 1;
  if (feed.FailingSince.IsZero()) feed.FailingSince = now;
  feed.Status = now.instant - feed.FailingSince.instant >= c.FeedDeadAfter ? StatusDead : StatusHold;
  std::chrono::seconds gap = c.FeedRetryMax;
  if (feed.Failures <= 31) gap = std::min(gap, c.FeedRetryMin * (int64_t(1) << (feed.Failures - 1)));
  feed.NextCrawlAt = retryAt ? retryTime(*retryAt, now) : now.Add(gap);
  feed.CheckReason = retryAt ? "Retry-After" : fmt::format("retry after {} failures", feed.Failures);
}

// A 429 or 503: the site asks to come back later. Not a failure of the feed; the next
// check is at the time Retry-After names, an hour without it, at most a day.
void rateLimited(Feed& feed, const common::Time& now, const common::http::Response& reply) {
  feed.LastError = reply.statusText;
  feed.LastErrorAt = now;
  auto at = common::http::RetryAfter(reply.headers, now);
  feed.NextCrawlAt = at ? retryTime(*at, now) : now.Add(kRateLimitedDefault);
  feed.CheckReason = at ? "Retry-After" : "rate limited: an hour";
}

// Redirects that each said the address has moved for good (301, 308).
bool movedForGood(const std::vector<int>& redirects) {
  return !redirects.empty() &&
         std::ranges::all_of(redirects, [](int status) { return status == 301 || status == 308; });
}

std::string bodyHash(std::string_view body) { return fmt::format("{:016x}", common::HashText(body)); }

// The check's request: the stored URL's address variants in order until one answers.
struct Fetched {
  std::optional<common::http::Response> reply;
  std::string transportError;  // the latest variant's, when none answered
};
common::Task<Fetched> fetchFeed(core::Crawler& c, const Feed& feed, CheckDeadline deadline) {
  const std::vector<std::string> variants = {"https://" + feed.URL, "http://" + feed.URL, "https://www." + feed.URL,
                                             "http://www." + feed.URL};
  Fetched out;
  for (const auto& url : variants) {
    common::http::ClientOptions options = c.client.options();
    const auto left = std::chrono::floor<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      if (out.transportError.empty()) out.transportError = "the check's claim ran out";
      break;
    }
    if (options.timeout.count() == 0 || left < options.timeout) options.timeout = left;
    common::http::Request request;
    request.url = url;
    request.headers = {{"User-Agent", c.UserAgent}};
    if (!feed.ETag.empty()) request.headers.emplace_back("If-None-Match", feed.ETag);
    if (!feed.LastModified.empty()) request.headers.emplace_back("If-Modified-Since", feed.LastModified);
    request.maxBody = common::Settings::Get().maxFeedBytes;
    request.failOverLimit = true;
    request.keepReadError = true;
    request.budgetFactor = kParsedBodyFactor;
    common::http::Fetched got = co_await common::http::Fetch(c.fetcher, std::move(request), options);
    if (got.result) {
      out.reply = std::move(*got.result);
      break;
    }
    out.transportError = got.result.error().message;
  }
  co_return out;
}

// The outcome label of a check's reply.
const char* checkOutcome(const std::optional<common::http::Response>& reply) {
  if (!reply) return "unreachable";
  if (reply->status == 304) return "not_modified";
  if (reply->status != 200) return "http_error";
  return reply->readError.empty() ? "news" : "read_error";
}

// A hub the reply or its document names: the subscriber takes it from there.
void noteHub(core::Crawler& c, const Feed& feed, const common::http::Response& reply) {
  websub::HubLinks links = websub::FindHubLinks(reply.body, reply.headers);
  if (links.hub.empty()) return;
  const std::string& topic = links.self.empty() ? reply.url : links.self;
  common::logIfFailed(websub::RecordHub(*c.db, feed.URL, links.hub, topic, websub::NewSubscriptionId()),
                      "Error recording the hub of " + feed.URL);
}

std::string clock(const common::Time& t) { return common::FormatWallClock(t, "%H:%M:%S"); }

}  // namespace

common::Result<bool> CheckFeed(core::Crawler& c, Feed feed, polite::HostGate::Permit permit) {
  return common::RunBlocking(checkFeedTask(c, std::move(feed), std::move(permit)));
}

common::Task<common::Result<bool>> checkFeedTask(core::Crawler& c, Feed feed, polite::HostGate::Permit permit,
                                                 CheckDeadline deadline) {
  const std::stop_token stop = co_await common::ThisStop{};
  if (!permit) {
    std::string address = "https://" + feed.URL;
    permit = co_await polite::WaitForTurn(c.hosts, c.fetcher, std::move(address), polite::HostUse::Check);
  }
  c.feedsChecked.fetch_add(1);
  common::metrics::ScopedTimer timed(common::metrics::Service().feedCheckSeconds);
  const auto started = std::chrono::steady_clock::now();
  const bool conditional = !feed.ETag.empty() || !feed.LastModified.empty();
  Fetched fetched = co_await fetchFeed(c, feed, deadline);
  // A check cut short by a stop records nothing: the loop gives its claim back.
  if (stop.stop_requested()) co_return common::fail("stopped");
  std::optional<common::http::Response>& reply = fetched.reply;
  // A body that ends inside an item arrived cut short, though nothing in the exchange said so
  // (no length announced, the connection closed cleanly).
  if (reply && reply->status == 200 && reply->readError.empty() && feeds::xml::endsInsideRecord(reply->body))
    reply->readError = "body cut off: the document ends inside an item";

  common::metrics::Service().feedChecks.With({checkOutcome(reply)}).Inc();
  if (reply) common::metrics::Service().feedBytes.Inc(reply->body.size());
  common::Time now = common::Time::Now();
  feed.LastCrawledAt = now;
  CheckRecord check;
  check.At = now;
  check.Conditional = conditional;
  check.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (reply) check.HttpStatus = reply->status;
  // The check's outcome and its line in the feed's last checks, in one statement, written
  // again when the database could not be reached.
  auto save = [&](bool writePublishing) {
    check.Error = feed.LastError;
    common::logIfFailed(core::WriteOutcome(stop, [&] { return saveCheckedFeed(*c.db, feed, writePublishing, check); }),
                        "Error saving feed " + feed.URL);
  };
  bool autoHeld = false;
  common::Result<bool> result = false;
  if (!reply) {
    autoHeld = noNews(c, feed, now);
    failed(c, feed, now, fetched.transportError.empty() ? "all URL variants failed" : fetched.transportError);
    result = common::fail(feed.LastError);
  } else if (reply->status == 429 || reply->status == 503) {
    autoHeld = noNews(c, feed, now);
    rateLimited(feed, now, *reply);
  } else if (reply->status == 304 && conditional) {
    autoHeld = noNews(c, feed, now, maxAge(*reply));
    answered(feed);
  } else if (reply->status == 200 && !reply->readError.empty()) {
    autoHeld = noNews(c, feed, now);
    failed(c, feed, now, reply->readError);
    result = common::fail(reply->readError);
  } else if (reply->status == 200) {
    const std::string previousError = feed.LastError;
    answered(feed);
    std::string hash = bodyHash(reply->body);
    // The version of the document read, recorded once its items are.
    auto readVersion = [&] {
      feed.ETag = reply->header("ETag");
      feed.LastModified = reply->header("Last-Modified");
      feed.ContentHash = hash;
    };
    if (hash == feed.ContentHash) {
      readVersion();
      // The same document again, whatever its validators say: no news, and still unreadable
      // when it was.
      if (previousError.starts_with(kParseErrorPrefix)) feed.LastError = previousError;
      autoHeld = noNews(c, feed, now, maxAge(*reply));
      save(autoHeld);
      co_return false;
    }
    std::vector<Item> items;
    if (std::string type = recognize::detectFeedType(reply->body); type == "unknown") {
      // An error page or junk served as 200: the feed keeps its type and its items.
      unreadable(feed, "not a feed document", now);
    } else {
      feed.Type = std::move(type);
      if (movedForGood(reply->redirects)) {
        std::string moved = urls::normalizeURL(reply->url);
        if (moved != feed.URL && MoveFeed(*c.db, feed.URL, moved)) feed.URL = std::move(moved);
      }
      feed.MinCheckSeconds = 0;
      std::vector<Item> parsed = parseBody(reply->body, reply->header("Content-Type"), feed, now);
      feed.PostsPerDay = postingRate(parsed, now);
      feed.MinCheckSeconds = std::max(feed.MinCheckSeconds, maxAge(*reply));
      items = newestItems(std::move(parsed), c.MaxItemsPerFeed);
      noteHub(c, feed, *reply);
    }
    feed.NoUpdate = 0;
    schedule(c, feed, now, 0);
    if (std::optional<int64_t> written = storeItems(c, feed, items, stop)) {
      readVersion();
      check.ItemsWritten = *written;
    }
    // The dashboard may have changed the publish status or account while this check ran.
    save(false);
    co_return true;
  } else {
    // Any other status, and a 304 to a request that named no version to compare with.
    autoHeld = noNews(c, feed, now);
    failed(c, feed, now, reply->statusText, common::http::RetryAfter(reply->headers, now));
  }
  save(autoHeld);
  co_return result;
}

void processFeed(core::Crawler& c, std::string_view feedURL, std::string_view sourceHost, std::string_view body,
                 const common::http::Headers& headers) {
  // A known feed is not parsed again; whether it is new is decided by its insert.
  if (feedExists(*c.db, feedURL)) return;
  common::Time now = common::Time::Now();
  Feed feed;
  feed.Type = recognize::detectFeedType(body);
  feed.URL = urls::normalizeURL(feedURL);
  feed.Category = classifyFeed(feedURL);
  feed.DiscoveredAt = now;
  feed.LastCrawledAt = now;
  feed.Status = StatusPass;
  feed.SourceHost = std::string(sourceHost);
  feed.TLD = urls::getTLD(sourceHost);
  std::vector<Item> items = newestItems(parseBody(body, common::http::HeaderValue(headers, "Content-Type"), feed, now), c.MaxItemsPerFeed);
  feed.Category = classifyFeedByTitle(feed.Title, feed.Category);
  feed.NextCrawlAt = calculateNextCrawl(feed);
  // Unless its items are stored, the feed names no version of its document, so that its
  // first check reads the document in full.
  if (storeItems(c, feed, items)) {
    feed.ETag = common::http::HeaderValue(headers, "ETag");
    feed.LastModified = common::http::HeaderValue(headers, "Last-Modified");
    feed.ContentHash = bodyHash(body);
  }
  if (saveNewFeed(*c.db, feed).value_or(false)) common::metrics::Service().feedsDiscovered.Inc();
}

common::Result<std::size_t> ReceivePushedDocument(core::Crawler& c, std::string_view feedURL, std::string_view body,
                                                  std::string_view contentType) {
  auto stored = getFeed(*c.db, feedURL);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return common::fail("feed not found");
  if (recognize::detectFeedType(body) == "unknown") return common::fail(std::string(kParseErrorPrefix) + "not a feed document");
  // Parsed into a copy: the record stays as the last check left it.
  Feed feed = std::move(**stored);
  auto parsed = parseFeedDocument(body, contentType, feed);
  if (!parsed) return common::fail(std::string(kParseErrorPrefix) + parsed.error().message);
  std::vector<Item> items = newestItems(std::move(*parsed), c.MaxItemsPerFeed);
  if (!storeItems(c, feed, items)) return common::fail("items not stored");
  return items.size();
}

common::Result<bool> addFeed(core::Crawler& c, std::string_view feedURL, std::string_view feedType, std::string_view sourceHost,
             std::string_view sourceURL) {
  Feed feed;
  feed.URL = urls::normalizeURL(feedURL);
  feed.Type = std::string(feedType);
  feed.Category = classifyFeed(feedURL);
  feed.DiscoveredAt = common::Time::Now();
  feed.Status = StatusPass;
  feed.SourceURL = urls::normalizeURL(sourceURL);
  feed.SourceHost = std::string(sourceHost);
  feed.TLD = urls::getTLD(sourceHost);
  feed.NextCrawlAt = feed.DiscoveredAt;
  auto isNew = saveNewFeed(*c.db, feed);
  if (isNew.value_or(false)) common::metrics::Service().feedsDiscovered.Inc();
  return isNew;
}

namespace {

// Feeds the loop claimed whose checks have not ended, with the time of their claim; what is
// left of them at a stop is given back.
class Claimed {
 public:
  void add(const std::vector<Feed>& feeds, const common::Time& at) {
    std::lock_guard lock(mu_);
    for (const Feed& f : feeds) urls_.emplace(f.URL, at);
  }
  void done(const std::string& url) {
    std::lock_guard lock(mu_);
    urls_.erase(url);
  }
  // Due again at once, unless a check recorded since its claim; the loop's site leases end.
  void release(core::Crawler& c) {
    std::vector<FeedClaim> left;
    {
      std::lock_guard lock(mu_);
      for (auto& [url, at] : urls_) left.push_back({url, at});
      urls_.clear();
    }
    if (!left.empty()) common::logIfFailed(ReleaseFeedClaims(*c.db, left), "Error releasing feed claims");
    common::logIfFailed(ReleaseCheckHosts(*c.db, c.node.name), "Error releasing site leases");
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, common::Time> urls_;
};

// Claimed feeds whose host could not take their check now; the loop writes them back in one
// statement a round, so a site with many due feeds costs one statement, not one per feed.
// The k-th feed of a site deferred in a round waits k check gaps more: the site's feeds come
// back about when it can take them, not all at once to be handed out and deferred again.
class Deferred {
 public:
  void add(std::string url, std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    feeds_.push_back({std::move(url), wait});
  }
  void write(core::Crawler& c) {
    std::vector<DeferredCheck> feeds;
    {
      std::lock_guard lock(mu_);
      feeds.swap(feeds_);
    }
    if (feeds.empty()) return;
    const std::chrono::milliseconds gap = common::Settings::Get().hostDelay;
    std::unordered_map<std::string, int> earlier;
    for (DeferredCheck& f : feeds) f.wait += earlier[polite::siteKey("https://" + f.url)]++ * gap;
    common::logIfFailed(DeferFeedChecks(*c.db, feeds), "Error deferring feed checks");
  }

 private:
  std::mutex mu_;
  std::vector<DeferredCheck> feeds_;
};

// A feed handed out by the loop: a busy host does not hold a place for long. A turn within
// kTurnWait is waited for, a later one leaves the feed due then and the place goes to the next.
common::Task<void> checkDue(core::Crawler& c, Feed feed, CheckDeadline deadline, Claimed& claimed,
                           Deferred& deferred) {
  const std::stop_token stop = co_await common::ThisStop{};
  const std::string address = "https://" + feed.URL;
  const std::string url = feed.URL;
  auto start = c.hosts.Book(address, polite::HostUse::Check, kTurnWait);
  if (start) {
    co_await common::http::Pause(c.fetcher, *start - polite::HostGate::Clock::now());
    auto permit = c.hosts.Claim(address, polite::HostUse::Check);
    if (permit) {
      // A failed check is on the feed's row as well (its last error and retry time). One cut
      // short by a stop recorded nothing and is no failure of the feed's: its claim is given back.
      const common::Result<bool> checked =
          co_await checkFeedTask(c, std::move(feed), std::move(*permit), deadline);
      if (stop.stop_requested()) co_return;
      common::logIfFailed(checked, "Error checking " + address);
      claimed.done(url);
      co_return;
    }
    start = std::unexpected(permit.error());
  }
  deferred.add(url, std::chrono::ceil<std::chrono::milliseconds>(start.error()));
  claimed.done(url);
}

// How often the loop removes the site leases that ran out.
constexpr std::chrono::minutes kForgetEvery{1};

}  // namespace

void StartCheckLoop(core::Crawler& c, std::stop_token stop) {
  common::WorkerPool pool(kWorkerThreads, common::Settings::Get().checkConcurrency);
  Claimed claimed;
  Deferred deferred;
  auto& waiting = common::metrics::Service().checkQueue;
  // A check ends before its claim does, with room left for the turn at its host and the clocks of the nodes.
  const auto checkTime = c.node.claimLease * 3 / 4;
  auto nextForget = std::chrono::steady_clock::now();
  while (pool.WaitForRoom(stop)) {
    deferred.write(c);
    if (std::chrono::steady_clock::now() >= nextForget) {
      nextForget = std::chrono::steady_clock::now() + kForgetEvery;
      common::logIfFailed(ForgetEndedCheckHosts(*c.db), "Error removing ended site leases");
    }
    const auto deadline = std::chrono::steady_clock::now() + checkTime;
    const common::Time claimedAt = common::Time::Now();
    // Only as many are claimed as may start: a claimed feed is not due again for a while.
    auto due = ClaimFeedsDueForCheck(*c.db, int(pool.Room()), c.node.claimLease, c.node.name);
    if (!due) {
      std::printf("Error fetching feeds: %s\n", common::EscapeControls(due.error().message).c_str());
      due = std::vector<Feed>();
    }
    if (!due->empty()) {
      claimed.add(*due, claimedAt);
      // Parse errors since the previous line are counted when there were any.
      int unreadable = parseErrors.exchange(0);
      std::string errors = unreadable > 0 ? ", " + std::to_string(unreadable) + " parse errors" : "";
      std::printf("%s check: %zu in flight, %zu feeds to check%s\n", clock(common::Time::Now()).c_str(), pool.InFlight(),
                  due->size(), errors.c_str());
      waiting.Add(int64_t(due->size()));
      for (auto& feed : *due) {
        waiting.Sub();
        if (!pool.Spawn(checkDue(c, std::move(feed), deadline, claimed, deferred), stop)) break;
      }
      waiting.Set(0);
    } else {
      c.displayedCheckRate.store(0);
    }
    common::SleepFor(stop, std::chrono::seconds(1));
  }
  pool.Finish(kStopGrace);
  deferred.write(c);
  claimed.release(c);
}

}  // namespace feeds
