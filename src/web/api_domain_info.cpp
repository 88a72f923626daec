// One domain's state for the dashboard's domain view.
#include <string>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "node/crawler.h"
#include "domains/domain_store.h"
#include "urls/host.h"
#include "urls/url.h"
#include "web/api.h"
#include "web/api_domains.h"

namespace web {

namespace {

// The crawl state its crawled_at sentinel stands for.
const char* crawlState(const common::Time& crawledAt) {
  // crawled_at doubles as a state: two reserved values mark domains not crawled, and any other
  // time is a real crawl.
  if (crawledAt == core::CrawlStateUnchecked) return "unchecked";
  if (crawledAt == core::CrawlStateLive) return "live";
  return "crawled";
}

}  // namespace

void handleAPIDomainInfo(storage::DB& db, const common::Request& req, common::Response& res) {
  const std::string host = queryParam(req, "host");
  if (host.empty()) return common::httpError(res, 400, "host parameter required");
  auto state = domains::domainStateOf(db, host);
  if (!state) return common::httpError(res, 500, state.error());
  // Two levels are checked in turn: the outer result fails when the query does (500), the inner
  // optional is empty when there is no such domain (404).
  if (!*state) return common::httpError(res, 404, "domain not found");
  // Refers into `state`, which must stay alive until the reply is written.
  const domains::DomainState& s = **state;
  // Chosen once for two fields: crawled_at is filled only for "crawled", so a reserved value is
  // never shown as a date.
  const char* crawl = crawlState(s.crawled_at);
  common::json::Writer w;
  w.beginObject()
      .field("host", host)
      .field("tld", urls::getTLD(host))
      .field("status", s.status)
      .field("last_error", s.last_error)
      .field("crawl_state", crawl)
      .field("crawled_at", std::string(crawl) == "crawled" ? optionalTimeText(s.crawled_at) : "")
      .field("miss_count", s.miss_count)
      .field("feeds_found", s.feeds_found)
      .field("feed_count", s.feed_count)
      .field("item_count", s.item_count)
      .field("publishing_feeds", s.publishing_feeds)
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
