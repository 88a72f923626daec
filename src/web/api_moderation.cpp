/*
 * Carries out the dashboard's moderation requests on a single host: crawl it now, set its status,
 * requeue it, skip it, restore it or drop it. Each handler first takes the host through hostParam,
 * which has already sent the 400 when it gives none, so the handler just returns. Work on the
 * domain's row uses the host split into the part without its TLD and the TLD. Skip, restore and
 * drop are left to the moderation functions, whose result replyResult turns into JSON or a 500.
 */
#include "web/api_moderation.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "crawl/crawl.h"
#include "domains/domain.h"
#include "domains/domain_store.h"
#include "parse/feed.h"
#include "feeds/feed_store.h"
#include "moderation/moderation.h"
#include "urls/url.h"
#include "storage/db.h"
#include "urls/host.h"
#include "urls/url.h"

namespace web {

namespace {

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

void replyResult(common::Response& res, const moderation::DomainActionResult& result) {
  // Failure is told by a non-empty error message; with an empty one the whole result is sent as
  // the reply.
  if (!result.Error.message.empty()) return common::httpError(res, 500, result.Error);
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
                  moderation::DomainActionResult (*action)(core::Crawler&, std::string_view)) {
  // The status is checked before the action runs, so an unknown domain (404) or one with another
  // status, such as "hold" (400 with the caller's `notSkipped` text), is left untouched.
  auto host = hostParam(req, res);
  if (!host) return;
  auto status = domains::domainStatus(*c.db, urls::stripTLD(*host), urls::getTLD(*host));
  if (!status) return common::httpError(res, 404, "domain not found");
  if (*status != "skip") return common::httpError(res, 400, notSkipped);
  replyResult(res, action(c, *host));
}

}  // namespace

void writeJson(common::json::Writer& w, const FeedSummary& f) {
  w.field("url", f.URL)
      .field("title", f.Title)
      .field("type", f.Type)
      .field("category", f.Category)
      .field("status", f.Status);
}

void handleAPIPriorityCrawl(core::Crawler& c, const common::Request& req, common::Response& res) {
  auto given = hostParam(req, res);
  if (!given) return;
  const std::string host = urls::normalizeHost(*given);
  const std::string key = urls::stripTLD(host), tld = urls::getTLD(host);
  // The domain is stored before the crawl, and a failure here ends the request with nothing
  // crawled.
  auto stored = domains::storeDomainForPriorityCrawl(*c.db, key, tld);
  if (!stored) return common::httpError(res, 500, stored.error());

  std::printf("Priority crawl: %s\n", common::EscapeControls(host).c_str());
  // The crawl runs inside the request, so the reply waits for it to end.
  const crawl::HostCrawlResult crawled = crawl::crawlHost(c, host);
  // The crawl's outcome takes the domain past the liveness step, or retries it in an hour.
  common::logIfFailed(domains::markDomainCrawled(*c.db, key, tld, crawled.feedsFound, crawled.error),
                      "Error marking domain " + host + " as crawled");

  std::vector<FeedSummary> summaries;
  // Read from the store after the crawl, so the list can differ from the crawl's own feeds_found
  // count. If the read fails, the reply goes out as if the host had no feeds.
  if (auto found = feeds::GetFeedsByHost(*c.db, host)) {
    for (const feeds::Feed& f : *found) summaries.push_back({f.URL, f.Title, f.Type, f.Category, f.Status});
  }
  common::json::Writer w;
  // A crawl that failed is still a normal JSON reply, with its message under "error"; the key is
  // left out when there is none.
  w.beginObject().fieldOmitEmpty("error", crawled.error).key("feeds");
  summaries.empty() ? w.value(nullptr) : w.value(summaries);
  w.field("feeds_found", crawled.feedsFound).field("host", host).endObject();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPISetDomainStatus(core::Crawler& c, const common::Request& req, common::Response& res) {
  auto given = hostParam(req, res);
  if (!given) return;
  const std::string status = req.get_param_value("status");
  // Checked before anything is written, so a refused status changes nothing.
  if (status != "hold" && status != "pass" && status != "skip") return common::httpError(res, 400, kStatusRefused);
  const std::string host = urls::normalizeHost(*given);
  // Skipping goes through the moderation action, so this reply is the action's result and not the
  // host and status pair sent for hold and pass.
  if (status == "skip") return replyResult(res, moderation::skipDomain(c, host));
  // Just "hold" and "pass" get this far, so whatever is not "pass" here is a hold.
  auto updated = domains::setModeratedStatus(*c.db, urls::stripTLD(host), urls::getTLD(host),
                                    status == "pass" ? domains::Moderation::Pass : domains::Moderation::Hold);
  if (!updated) return common::httpError(res, 500, updated.error());
  replyHostStatus(res, host, status);
}

void handleAPIRevisitDomain(core::Crawler& c, const common::Request& req, common::Response& res) {
  auto host = hostParam(req, res);
  if (!host) return;
  auto updated = domains::requeueDomain(*c.db, urls::stripTLD(*host), urls::getTLD(*host));
  if (!updated) return common::httpError(res, 500, updated.error());
  // "queued" is a fixed word of the reply, not a status read back from the database.
  replyHostStatus(res, *host, "queued");
}

void handleAPIDenyDomain(core::Crawler& c, const common::Request& req, common::Response& res) {
  // Runs the same action as setting the status to "skip".
  if (auto host = hostParam(req, res)) replyResult(res, moderation::skipDomain(c, *host));
}

void handleAPIUndenyDomain(core::Crawler& c, const common::Request& req, common::Response& res) {
  actOnSkipped(c, req, res, "domain is not skipped", moderation::restoreDomain);
}

void handleAPIDropDomain(core::Crawler& c, const common::Request& req, common::Response& res) {
  // Dropping takes two steps: a domain with status "pass" gets a 400 here until it has been
  // skipped.
  actOnSkipped(c, req, res, "domain must be skipped before dropping", moderation::dropDomain);
}

}  // namespace web
