// One domain's state for the dashboard's domain view.
#include <optional>
#include <string>

#include "common/http_reply.h"
#include "common/json_writer.h"
#include "core/crawler.h"
#include "urls/host.h"
#include "web/api.h"
#include "web/api_domains.h"

namespace web {

namespace {

// The crawl state its crawled_at sentinel stands for.
const char* crawlState(const common::Time& crawledAt) {
  if (crawledAt == core::CrawlStateUnchecked) return "unchecked";
  if (crawledAt == core::CrawlStateLive) return "live";
  return "crawled";
}

}  // namespace

void handleAPIDomainInfo(core::Crawler& c, const common::Request& req, common::Response& res) {
  const std::string host = queryParam(req, "host");
  if (host.empty()) return common::httpError(res, 400, "host parameter required");
  // The TLD is compared as text, so a name under no known TLD is simply not found.
  auto rows = c.db->Query(
      "SELECT d.status, d.last_error, d.crawled_at, d.miss_count, COALESCE(d.feeds_found, 0), "
      "(SELECT COUNT(*) FROM feeds f WHERE f.source_host = $3), "
      "(SELECT COALESCE(SUM(f.item_count), 0) FROM feeds f WHERE f.source_host = $3), "
      "(SELECT COUNT(*) FROM feeds f WHERE f.source_host = $3 AND f.publish_status = 'pass') "
      "FROM domains d WHERE d.host = $1 AND d.tld::text = $2",
      urls::stripTLD(host), urls::getTLD(host), host);
  if (!rows) return common::httpError(res, 500, rows.error());
  std::string status;
  std::optional<std::string> lastError;
  common::Time crawledAt;
  int64_t misses = 0, found = 0, feedCount = 0, itemCount = 0, publishing = 0;
  if (rows->size() == 0 ||
      !(*rows)[0].Scan(&status, &lastError, &crawledAt, &misses, &found, &feedCount, &itemCount, &publishing)) {
    return common::httpError(res, 404, "domain not found");
  }
  const char* state = crawlState(crawledAt);
  common::json::Writer w;
  w.beginObject()
      .field("host", host)
      .field("tld", urls::getTLD(host))
      .field("status", status)
      .field("last_error", storage::StringValue(lastError))
      .field("crawl_state", state)
      .field("crawled_at", std::string(state) == "crawled" ? optionalTimeText(crawledAt) : "")
      .field("miss_count", misses)
      .field("feeds_found", found)
      .field("feed_count", feedCount)
      .field("item_count", itemCount)
      .field("publishing_feeds", publishing)
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
