#include "web/dashboard.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "web/stats_snapshot.h"

namespace web {

namespace {

// Moves the displayed rate one step toward the average rate since start.
int64_t smooth(std::atomic<int64_t>& displayed, int32_t counter, double minutes) {
  int64_t target = int64_t(double(counter) / minutes);
  int64_t value = displayed.load();
  if (value < target) {
    ++value;
  } else if (value > target) {
    --value;
  }
  displayed.store(value);
  return value;
}

// This node's host crawls since start and its rates, each moved one step.
NodeActivity ownActivity(core::Crawler& c, const common::Time& now) {
  NodeActivity a{c.hostsProcessed.load()};
  double minutes = std::chrono::duration<double, std::ratio<60>>(now.instant - c.startTime.instant).count();
  if (minutes > 0) {
    a.livenessRate = smooth(c.displayedLivenessRate, c.domainsChecked.load(), minutes);
    a.crawlRate = smooth(c.displayedCrawlRate, c.hostsProcessed.load(), minutes);
    a.checkRate = smooth(c.displayedCheckRate, c.feedsChecked.load(), minutes);
  }
  return a;
}

// The counts kept in row_counts (see the schema's migrations) under the given names, summed
// over their deltas and TLDs; each (count name, group, count) row goes to `take`, rows that
// do not scan are skipped.
template <class Take>
common::Result<void> keptCounts(core::Crawler& c, const char* names, Take take) {
  auto rows = c.db->Query(
      "SELECT name, grp, SUM(n)::bigint FROM row_counts WHERE name = ANY($1::text[]) GROUP BY name, grp", names);
  if (!rows) return std::unexpected(rows.error());
  for (auto row : *rows) {
    std::string name;
    std::optional<std::string> group;
    int64_t count = 0;
    if (!row.Scan(&name, &group, &count)) continue;
    take(name, group, count);
  }
  return {};
}

}  // namespace

common::Result<void> foldRowCounts(core::Crawler& c) {
  // Only counts with deltas beside them are rewritten. What goes back is the sum of the rows
  // this statement deleted itself, so two folds at once neither lose nor double a delta.
  auto folded = c.db->Exec(
      "WITH grouped AS (SELECT ctid, COUNT(*) OVER w AS pieces, SUM(n) OVER w AS total FROM row_counts "
      "WINDOW w AS (PARTITION BY name, grp, tld)), "
      "gone AS (DELETE FROM row_counts WHERE ctid = ANY(ARRAY(SELECT ctid FROM grouped WHERE pieces > 1 OR total = 0)) "
      "RETURNING name, grp, tld, n) "
      "INSERT INTO row_counts SELECT name, grp, tld, SUM(n) FROM gone GROUP BY name, grp, tld HAVING SUM(n) <> 0");
  if (!folded) return std::unexpected(folded.error());
  return {};
}

common::Result<void> collectDomainStats(core::Crawler& c, core::DashboardStats& s) {
  s.TotalDomains = 0;
  return keptCounts(c, "{domains}", [&](const std::string&, const std::optional<std::string>& status, int64_t n) {
    s.TotalDomains += n;
    if (status == "hold") s.HoldDomains = n;
    if (status == "pass") s.PassDomains = n;
    if (status == "skip") s.SkipDomains = n;
    if (status == "dead") s.DeadDomains = n;
  });
}

common::Result<void> collectFeedStats(core::Crawler& c, core::DashboardStats& s) {
  s.TotalFeeds = 0;
  return keptCounts(c, "{feeds_status,feeds_type,feeds_empty}",
                    [&](const std::string& name, const std::optional<std::string>& group, int64_t n) {
                      if (name == "feeds_empty") {
                        s.EmptyFeeds = n;
                      } else if (name == "feeds_status") {
                        s.TotalFeeds += n;
                        if (group == "hold") s.HoldFeeds = n;
                        if (group == "pass") s.PassFeeds = n;
                        if (group == "skip") s.SkipFeeds = n;
                        if (group == "dead") s.DeadFeeds = n;
                      } else if (name == "feeds_type") {
                        if (group == "rss") {
                          s.RSSFeeds = n;
                        } else if (group == "atom") {
                          s.AtomFeeds = n;
                        } else if (group == "json") {
                          s.JSONFeeds = n;
                        } else {
                          s.UnknownFeeds += n;
                        }
                      }
                    });
}

common::Result<core::DashboardStats> calculateStats(core::Crawler& c) {
  core::DashboardStats s;
  s.UpdatedAt = common::Time::Now();
  NodeActivity activity = ownActivity(c, s.UpdatedAt);
  // With other nodes on the database, the activity is the sum of theirs and this node's.
  if (reportActivity(c, activity)) activity = clusterActivity(c).value_or(activity);
  s.HostsProcessed = int32_t(activity.hostsProcessed);
  s.LivenessRate = activity.livenessRate;
  s.CrawlRate = activity.crawlRate;
  s.CheckRate = activity.checkRate;
  // The counts are exact without folding; folding keeps them few.
  (void)foldRowCounts(c);
  if (auto r = collectDomainStats(c, s); !r) return std::unexpected(r.error());
  if (auto r = collectFeedStats(c, s); !r) return std::unexpected(r.error());
  return s;
}

std::vector<core::DomainStat> fetchAllDomainsFromDB(core::Crawler& c, int64_t limit, int64_t offset) {
  std::vector<core::DomainStat> out;
  auto rows = c.db->Query(
      "SELECT source_host, COUNT(*) FROM feeds WHERE tld IS NOT NULL AND source_host IS NOT NULL "
      "GROUP BY tld, source_host ORDER BY tld, source_host LIMIT $1 OFFSET $2",
      static_cast<long long>(limit), static_cast<long long>(offset));
  if (!rows) {
    std::printf("fetchAllDomainsFromDB error: %s\n", rows.error().message.c_str());
    return out;
  }
  out.reserve(size_t(rows->size()));
  for (auto row : *rows) {
    core::DomainStat stat;
    if (row.Scan(&stat.Host, &stat.FeedsFound)) out.push_back(std::move(stat));
  }
  return out;
}

namespace {

void publish(core::Crawler& c, core::DashboardStats stats) {
  std::unique_lock lock(c.statsMu);
  c.cachedStats = std::make_shared<const core::DashboardStats>(std::move(stats));
}

// A node that does not compute the statistics reports its activity to the one that does,
// and serves that node's latest snapshot when it serves the dashboard.
void followStats(core::Crawler& c) {
  if (auto reported = reportActivity(c, ownActivity(c, common::Time::Now())); !reported)
    std::printf("UpdateStats: error reporting activity: %s\n", reported.error().message.c_str());
  if (!c.node.roles.has(core::Role::Web)) return;
  auto stored = loadSnapshot(c);
  if (!stored) {
    std::printf("UpdateStats: error reading stats: %s\n", stored.error().message.c_str());
  } else if (*stored) {
    publish(c, std::move(**stored));
  }
}

}  // namespace

void UpdateStats(core::Crawler& c) {
  if (!c.node.roles.has(core::Role::Maintenance) || !c.node.Runs(core::kStatisticsTask)) return followStats(c);
  std::printf("UpdateStats: calculating stats...\n");
  auto stats = calculateStats(c);
  if (!stats) {
    std::printf("UpdateStats: error calculating stats: %s\n", stats.error().message.c_str());
    return;
  }
  if (auto stored = storeSnapshot(c, *stats); !stored)
    std::printf("UpdateStats: error storing stats: %s\n", stored.error().message.c_str());
  publish(c, std::move(*stats));
  std::printf("UpdateStats: complete\n");
}

void StartStatsLoop(core::Crawler& c) {
  for (;;) {
    UpdateStats(c);
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
}

common::Result<core::DashboardStats> GetDashboardStats(core::Crawler& c) {
  std::shared_ptr<const core::DashboardStats> cached;
  {
    std::shared_lock lock(c.statsMu);
    cached = c.cachedStats;
  }
  if (cached) return *cached;
  core::DashboardStats zero;
  zero.UpdatedAt = common::Time::Now();
  return zero;
}

std::string commaFormat(int64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  int lead = int(digits.size()) % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (int(i) - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace web
