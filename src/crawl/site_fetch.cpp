#include "crawl/site_fetch.h"

#include <algorithm>

#include "common/hash_set.h"
#include "net/http_engine.h"
#include "common/service_metrics.h"
#include "common/settings.h"
#include "node/crawler.h"
#include "urls/url.h"
#include "urls/url_parts.h"

namespace crawl {

namespace {

// RFC 9309 asks for at least five redirects of robots.txt to be followed; a page may take as
// many as the shared client allows.
constexpr int kRobotsRedirects = 5;
constexpr int kPageRedirects = 9;
constexpr std::chrono::seconds kMaxCrawlDelay{30};
// A pause without Retry-After, and the longest one honoured.
constexpr std::chrono::hours kDefaultPause{1};
constexpr std::chrono::hours kMaxPause{24};

// Redirects are the crawl's to follow, hop by hop.
constexpr common::http::ClientOptions kHopOptions{.timeout = std::chrono::seconds(10), .followRedirects = false};

bool asksForPause(int status) { return status == 429 || status == 503; }

// 300 and 304 are not followed: for a page they are a failure, for robots.txt they mean no rules.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A 429 or 503: nothing more goes to the host until the time it gave.
void pause(core::Crawler& c, HostCrawl& crawl, const std::string& url, const common::http::Response& reply) {
  const common::Time now = common::Time::Now();
  const auto until = common::http::RetryAfter(reply.headers, now);
  // Rounded up to whole seconds, or one hour when the reply gives no time. The cap below turns a
  // request for 72 hours into 24.
  std::chrono::seconds wait = until ? std::chrono::ceil<std::chrono::seconds>(until->instant - now.instant)
                                    : std::chrono::seconds(kDefaultPause);
  wait = std::min<std::chrono::seconds>(wait, kMaxPause);
  // The gate counts on its own clock while retryAt is a common::Time, so the same wait is added to
  // each clock's present time.
  c.hosts.Pause(url, polite::HostGate::Clock::now() + wait);
  crawl.stopError = "rate limited: " + reply.statusText;
  crawl.retryAt = common::Time::Now().Add(wait);
}

// One request under the host gate, with the crawler's agent.
common::Task<common::http::Fetched> exchange(core::Crawler& c, std::string url, std::size_t maxBody, bool failOverLimit,
                                             polite::HostGate::Clock::duration gap) {
  // The permit is a local of this coroutine and so lives until the fetch below has ended. The url
  // is moved into the request only after this wait, which still needs it.
  polite::HostGate::Permit permit = co_await polite::WaitForTurn(c.hosts, c.fetcher, url, polite::HostUse::Crawl, gap);
  common::http::Request request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", c.UserAgent}};
  request.maxBody = maxBody;
  request.failOverLimit = failOverLimit;
  common::http::Fetched got = co_await common::http::Fetch(c.fetcher, std::move(request), kHopOptions);
  co_return got;
}

// robots.txt of one origin, from the cache or fetched. A 429 or 503 pauses the host and a
// 5xx stops the crawl; a file that is missing, forbidden or behind too many redirects sets no
// rules. Only rules read from an answer the file gave for good are kept in the cache.
common::Task<RobotsFetch> fetchRobots(core::Crawler& c, HostCrawl& crawl, const std::string& origin) {
  RobotsFetch out;
  if (auto cached = c.robots.Find(origin)) {
    out.rules = std::move(*cached);
    out.answered = true;
    co_return out;
  }
  out.rules = polite::RobotsRules::DisallowAll();
  std::string url = origin + "/robots.txt";
  for (int hop = 0;; ++hop) {
    common::http::Fetched got = co_await exchange(c, url, polite::kRobotsMaxBytes, false, {});
    auto& reply = got.result;
    if (!reply) {
      out.error = reply.error().message;
      // After a redirect the host has answered: a later hop that fails ends the crawl for now.
      if (out.answered) crawl.stopError = "robots.txt: " + out.error;
      else out.couldNotConnect = got.couldNotConnect;
      co_return out;
    }
    out.answered = true;
    if (asksForPause(reply->status)) {
      pause(c, crawl, url, *reply);
      co_return out;
    }
    if (reply->status >= 500) {
      crawl.stopError = "robots.txt: status code: " + std::to_string(reply->status);
      co_return out;
    }
    if (isRedirect(reply->status) && !reply->header("Location").empty() && hop < kRobotsRedirects) {
      url = urls::makeAbsoluteURL(reply->header("Location"), url);
      continue;
    }
    out.rules = reply->status >= 200 && reply->status < 300
                    ? polite::parseRobots(reply->body, polite::productToken(c.UserAgent))
                    : polite::RobotsRules::AllowAll();
    c.robots.Store(origin, out.rules);
    co_return out;
  }
}

common::Task<const polite::RobotsRules*> rulesFor(core::Crawler& c, HostCrawl& crawl, const std::string& origin,
                                                  bool* couldNotConnect) {
  auto it = crawl.robots.find(origin);
  if (it == crawl.robots.end()) {
    RobotsFetch got = co_await fetchRobots(c, crawl, origin);
    // Unreachable: nothing of the origin may be fetched now. Without a connection at all the
    // caller may try the other scheme; otherwise the crawl is retried later.
    if (!got.answered && got.couldNotConnect && couldNotConnect) *couldNotConnect = true;
    else if (!got.answered && !got.couldNotConnect) crawl.stopError = "robots.txt: " + got.error;
    it = crawl.robots.emplace(origin, std::move(got.rules)).first;
  }
  co_return &it->second;
}

// Zero when the origin's rules are not loaded yet or name no delay. A delay of 120 seconds is cut
// to 30.
polite::HostGate::Clock::duration crawlDelay(const HostCrawl& crawl, const std::string& origin) {
  auto it = crawl.robots.find(origin);
  if (it == crawl.robots.end() || !it->second.crawlDelay) return {};
  return std::min<polite::HostGate::Clock::duration>(*it->second.crawlDelay, kMaxCrawlDelay);
}

}  // namespace

common::Task<bool> robotsAllows(core::Crawler& c, HostCrawl& crawl, const std::string& url, bool* couldNotConnect) {
  const urls::UrlParts parts = urls::parseUrl(url);
  // Without a host there is no origin to ask for rules, so the address is refused before any
  // request.
  if (parts.host.empty()) co_return false;
  const std::string origin = parts.origin();
  const polite::RobotsRules* rules = co_await rulesFor(c, crawl, origin, couldNotConnect);
  co_return polite::robotsAllow(*rules, parts.pathAndQuery);
}

common::Task<RobotsFetch> openSite(core::Crawler& c, HostCrawl& crawl) {
  const std::string origins[] = {"https://" + crawl.sourceHost, "http://" + crawl.sourceHost};
  // A scheme the host answered on lately is the one to use.
  RobotsFetch got;
  for (const std::string& origin : origins) {
    if (auto cached = c.robots.Find(origin)) {
      crawl.robots.insert_or_assign(origin, *cached);
      got.rules = std::move(*cached);
      got.answered = true;
      got.origin = origin;
      co_return got;
    }
  }
  for (const std::string& origin : origins) {
    got = co_await fetchRobots(c, crawl, origin);
    if (got.answered) {
      crawl.robots.insert_or_assign(origin, got.rules);
      got.origin = origin;
      co_return got;
    }
  }
  co_return got;
}

// Each pass of the loop requests one address and either returns or moves target to the next hop. A
// followed redirect is not counted in pagesFetched; the error, bad status or page that ends the
// chain is.
common::Task<SiteReply> fetchPage(core::Crawler& c, HostCrawl& crawl, const std::string& url) {
  std::string target = url;
  for (int hop = 0;; ++hop) {
    if (hop > 0) {
      // A hop is a request like any other: once per crawl and process, and only where allowed.
      if (!crawl.requested.insert(target).second || !c.visited.Insert(common::HashText(target)))
        co_return SiteReply{SiteReply::Kind::Failed, {}, "redirected to a page requested before"};
      const bool allowed = co_await robotsAllows(c, crawl, target);
      // stopError tells the two refusals apart: empty means that only this target is off limits
      // and the crawl may go on, set means that reading robots.txt ended the crawl.
      if (!allowed) {
        co_return SiteReply{crawl.stopError.empty() ? SiteReply::Kind::Failed : SiteReply::Kind::Stopped, {},
                            "redirected to a page robots.txt disallows"};
      }
    }
    // Looked up after robotsAllows, which loads the rules of a new origin; any earlier the gap
    // would be zero.
    const auto gap = crawlDelay(crawl, urls::parseUrl(target).origin());
    common::http::Fetched got = co_await exchange(c, target, common::Settings::Get().maxPageBytes, true, gap);
    auto& reply = got.result;
    auto& fetched = common::metrics::Service().pagesFetched;
    if (!reply) {
      fetched.With({"error"}).Inc();
      co_return SiteReply{got.couldNotConnect ? SiteReply::Kind::CouldNotConnect : SiteReply::Kind::Failed, {},
                          reply.error().message};
    }
    if (asksForPause(reply->status)) {
      fetched.With({"http_error"}).Inc();
      pause(c, crawl, target, *reply);
      co_return SiteReply{SiteReply::Kind::Stopped, {}, crawl.stopError};
    }
    // A redirect without a Location is not followed and ends below as "status code: 302" or the
    // like.
    if (isRedirect(reply->status) && !reply->header("Location").empty()) {
      // Hops 0 to 8 may redirect, nine in all; a tenth redirect, at hop 9, gives "stopped after 10
      // redirects".
      if (hop >= kPageRedirects)
        co_return SiteReply{SiteReply::Kind::Failed, {}, "stopped after " + std::to_string(hop + 1) + " redirects"};
      // A relative Location is resolved against the address that sent it, not the one the page
      // began with.
      target = urls::makeAbsoluteURL(reply->header("Location"), target);
      continue;
    }
    if (reply->status != 200) {
      fetched.With({"http_error"}).Inc();
      co_return SiteReply{SiteReply::Kind::Failed, {}, "status code: " + std::to_string(reply->status)};
    }
    fetched.With({"ok"}).Inc();
    common::metrics::Service().pageBytes.Inc(reply->body.size());
    // The braces are evaluated left to right, so Content-Type is read before the headers are moved
    // away. The body size is counted above for the same reason.
    FetchedPage page{std::move(reply->body), reply->header("Content-Type"), std::move(reply->headers), target};
    co_return SiteReply{SiteReply::Kind::Page, std::move(page), {}};
  }
}

}  // namespace crawl
