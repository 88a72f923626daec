/*
 * Answers the API requests that moderate domains: each handler reads its parameters, changes the
 * domain's row and replies in JSON. When hostParam returns nothing it has already written the 400
 * reply, so handlers just return. Rows are found by two keys, the host without its TLD and the
 * TLD, split by stripTLD and getTLD. Most handlers only change state that the crawl loop acts on
 * later; the priority crawl does its crawling within the request.
 */
#include "domains/actions/api_moderation.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/http_reply.h"
#include "common/json_writer.h"
#include "crawl/crawl.h"
#include "domains/actions/moderation.h"
#include "domains/domain.h"
#include "domains/util.h"
#include "feeds/feed_store.h"
#include "storage/db.h"

namespace domains::actions {

namespace {

// Sent for any status outside the three, before anything is written.
constexpr char kStatusRefused[] =
    "status must be 'hold', 'pass', or 'skip' (use /api/dropDomain for permanent deletion)";

// The `host` parameter, or none after a 400 reply when it is missing or empty.
std::optional<std::string> hostParam(const common::Request& req, common::Response& res) {
  std::string host = req.get_param_value("host");  // the first value
  if (host.empty()) {
    common::httpError(res, 400, "host parameter required");
    return std::nullopt;
  }
  return host;
}

// A non-empty Error makes the whole reply a 500 with that text; otherwise the full result is sent.
void replyResult(common::Response& res, const DomainActionResult& result) {
  if (!result.Error.empty()) return common::httpError(res, 500, result.Error);
  common::json::Writer w;
  w.value(result);
  common::jsonReply(res, std::move(w).finish());
}

void replyHostStatus(common::Response& res, const std::string& host, std::string_view status) {
  common::json::Writer w;
  w.beginObject().field("host", host).field("status", status).endObject();
  common::jsonReply(res, std::move(w).finish());
}

// Undeny and drop act only on a domain that is skipped.
void actOnSkipped(core::Crawler& c, const common::Request& req, common::Response& res, std::string_view notSkipped,
                  DomainActionResult (*action)(core::Crawler&, std::string_view)) {
  auto host = hostParam(req, res);
  if (!host) return;
  std::string status;
  if (!c.db->QueryRow("SELECT status FROM domains WHERE host = $1 AND tld = $2", stripTLD(*host), getTLD(*host))
           .Scan(&status))
    return common::httpError(res, 404, "domain not found");
  // Any other status is answered with the caller's text and the action is not run, so dropping a
  // domain takes two steps: deny it, then drop it.
  if (status != "skip") return common::httpError(res, 400, notSkipped);
  replyResult(res, action(c, *host));
}

}  // namespace

// Writes the fields alone, so the JSON object must be opened and closed around this call.
void writeJson(common::json::Writer& w, const FeedSummary& f) {
  w.field("url", f.URL)
      .field("title", f.Title)
      .field("type", f.Type)
      .field("category", f.Category)
      .field("status", f.Status);
}

// Crawls on the calling thread, so the reply waits until the whole site is done. A failed crawl is
// still a normal reply, with its error beside the feeds known for the host.
void handleAPIPriorityCrawl(core::Crawler& c, const common::Request& req, common::Response& res) {
  auto given = hostParam(req, res);
  if (!given) return;
  const std::string host = normalizeHost(*given);
  const std::string key = stripTLD(host), tld = getTLD(host);
  // The row has to exist before the crawl, because markDomainCrawled only updates. A known domain
  // is set to 'pass' even from 'hold' or 'skip', while its miss_count stays until the outcome is
  // recorded.
  auto stored = c.db->Exec(
      "INSERT INTO domains (host, tld, status) VALUES ($1, $2, 'pass') ON CONFLICT (host, tld) DO UPDATE "
      "SET status = 'pass', crawled_at = '0001-01-01 00:00:00', last_error = NULL",
      key, tld);
  if (!stored) return common::httpError(res, 500, stored.error().message);

  std::printf("Priority crawl: %s\n", host.c_str());
  const crawl::HostCrawlResult crawled = crawl::crawlHost(c, host);
  // The crawl's outcome takes the domain past the liveness step, or retries it in an hour.
  (void)markDomainCrawled(c, key, tld, crawled.feedsFound, crawled.error);

  std::vector<FeedSummary> summaries;
  // A failed lookup is treated like a host without feeds: the list stays empty and "feeds" is
  // written as null, not as an empty array.
  if (auto found = feeds::GetFeedsByHost(*c.db, host)) {
    for (const feeds::Feed& f : *found) summaries.push_back({f.URL, f.Title, f.Type, f.Category, f.Status});
  }
  common::json::Writer w;
  w.beginObject().fieldOmitEmpty("error", crawled.error).key("feeds");
  summaries.empty() ? w.value(nullptr) : w.value(summaries);
  w.field("feeds_found", crawled.feedsFound).field("host", host).endObject();
  common::jsonReply(res, std::move(w).finish());
}

// 'skip' goes through skipDomain and replies with its result, while 'hold' and 'pass' are plain
// updates that reply with host and status.
void handleAPISetDomainStatus(core::Crawler& c, const common::Request& req, common::Response& res) {
  auto given = hostParam(req, res);
  if (!given) return;
  const std::string status = req.get_param_value("status");
  if (status != "hold" && status != "pass" && status != "skip") return common::httpError(res, 400, kStatusRefused);
  const std::string host = normalizeHost(*given);
  if (status == "skip") return replyResult(res, skipDomain(c, host));
  // 'pass' clears last_error and 'hold' keeps it. Neither touches crawled_at, unlike the revisit,
  // which resets it to make the domain due at once.
  auto updated =
      status == "pass"
          ? c.db->Exec("UPDATE domains SET status = 'pass', last_error = NULL WHERE host = $1 AND tld = $2",
                       stripTLD(host), getTLD(host))
          : c.db->Exec("UPDATE domains SET status = 'hold' WHERE host = $1 AND tld = $2", stripTLD(host), getTLD(host));
  if (!updated) return common::httpError(res, 500, updated.error().message);
  replyHostStatus(res, host, status);
}

// Also brings back a domain that is on hold or skipped. The year 1 date with no last_error is what
// ClaimDomainsToCrawl selects as new. As the misses are kept, a domain held at 100 goes back on
// hold if its next check fails, at 101. "queued" is only the word in the reply; the stored status
// is 'pass'.
void handleAPIRevisitDomain(core::Crawler& c, const common::Request& req, common::Response& res) {
  auto host = hostParam(req, res);
  if (!host) return;
  // Unchecked again: the crawl loop starts over with the liveness check; miss_count stays.
  auto updated = c.db->Exec(
      "UPDATE domains SET status = 'pass', crawled_at = '0001-01-01 00:00:00', last_error = NULL "
      "WHERE host = $1 AND tld = $2",
      stripTLD(*host), getTLD(*host));
  if (!updated) return common::httpError(res, 500, updated.error().message);
  replyHostStatus(res, *host, "queued");
}

// The same action as setting the status to 'skip', and it needs no particular status beforehand.
void handleAPIDenyDomain(core::Crawler& c, const common::Request& req, common::Response& res) {
  if (auto host = hostParam(req, res)) replyResult(res, skipDomain(c, *host));
}

void handleAPIUndenyDomain(core::Crawler& c, const common::Request& req, common::Response& res) {
  actOnSkipped(c, req, res, "domain is not skipped", restoreDomain);
}

// Runs dropDomain only once the row is found with status 'skip'; an unknown host gets a 404.
void handleAPIDropDomain(core::Crawler& c, const common::Request& req, common::Response& res) {
  actOnSkipped(c, req, res, "domain must be skipped before dropping", dropDomain);
}

}  // namespace domains::actions
