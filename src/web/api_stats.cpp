/*
 * Copies the current dashboard snapshot into a flat JSON object. The handler takes the snapshot
 * from GetDashboardStats, then writes domain counts, feed counts by status and type, rates and the
 * update time in a fixed order.
 */
#include "web/api_stats.h"

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "stats/stats_loop.h"

namespace web {

void handleAPIStats(core::Crawler& c, const common::Request&, common::Response& res) {
  auto stats = GetDashboardStats(c);
  // Checked before the writer is created, so a missing snapshot gives a plain 500 and never a
  // half-written object.
  if (!stats) return common::httpError(res, 500, stats.error());
  const core::DashboardStats& s = *stats;
  common::json::Writer w;
  // A new statistic needs its own field call here, since the struct is written out key by key.
  w.beginObject()
      .field("total_domains", s.TotalDomains)
      .field("hold_domains", s.HoldDomains)
      .field("pass_domains", s.PassDomains)
      .field("skip_domains", s.SkipDomains)
      .field("dead_domains", s.DeadDomains)
      .field("total_feeds", s.TotalFeeds)
      .field("pass_feeds", s.PassFeeds)
      .field("skip_feeds", s.SkipFeeds)
      .field("hold_feeds", s.HoldFeeds)
      .field("dead_feeds", s.DeadFeeds)
      .field("empty_feeds", s.EmptyFeeds)
      .field("rss_feeds", s.RSSFeeds)
      .field("atom_feeds", s.AtomFeeds)
      .field("json_feeds", s.JSONFeeds)
      .field("unknown_feeds", s.UnknownFeeds)
      .field("hosts_processed", s.HostsProcessed)
      .field("liveness_rate", s.LivenessRate)
      .field("crawl_rate", s.CrawlRate)
      .field("check_rate", s.CheckRate)
      .field("updated_at", s.UpdatedAt)
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
