#include "web/dashboard.h"

#include <cstdio>
#include <mutex>
#include <thread>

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

// Runs a "GROUP BY" count query and hands each (group, count) row to `take`; rows that
// do not scan are skipped.
template <class Take>
common::Result<void> groupCounts(core::Crawler& c, const char* sql, Take take) {
  auto rows = c.db->Query(sql);
  if (!rows) return std::unexpected(rows.error());
  for (auto row : *rows) {
    std::optional<std::string> group;
    int64_t count = 0;
    if (!row.Scan(&group, &count)) continue;
    take(group, count);
  }
  return {};
}

}  // namespace

common::Result<void> collectDomainStats(core::Crawler& c, core::DashboardStats& s) {
  if (auto r = c.db->QueryRow("SELECT COUNT(*) FROM domains").Scan(&s.TotalDomains); !r) return r;
  return groupCounts(c, "SELECT status, COUNT(*) FROM domains GROUP BY status",
                     [&](const std::optional<std::string>& status, int64_t n) {
                       if (status == "hold") s.HoldDomains = n;
                       if (status == "pass") s.PassDomains = n;
                       if (status == "skip") s.SkipDomains = n;
                       if (status == "dead") s.DeadDomains = n;
                     });
}

common::Result<void> collectFeedStats(core::Crawler& c, core::DashboardStats& s) {
  if (auto r = c.db->QueryRow("SELECT COUNT(*) FROM feeds").Scan(&s.TotalFeeds); !r) return r;
  auto byStatus = groupCounts(c, "SELECT status, COUNT(*) FROM feeds GROUP BY status",
                              [&](const std::optional<std::string>& status, int64_t n) {
                                if (status == "hold") s.HoldFeeds = n;
                                if (status == "pass") s.PassFeeds = n;
                                if (status == "skip") s.SkipFeeds = n;
                                if (status == "dead") s.DeadFeeds = n;
                              });
  if (!byStatus) return byStatus;
  (void)c.db->QueryRow("SELECT COUNT(*) FROM feeds WHERE item_count IS NULL OR item_count = 0").Scan(&s.EmptyFeeds);
  return groupCounts(c, "SELECT type, COUNT(*) FROM feeds GROUP BY type",
                     [&](const std::optional<std::string>& type, int64_t n) {
                       if (type == "rss") {
                         s.RSSFeeds = n;
                       } else if (type == "atom") {
                         s.AtomFeeds = n;
                       } else if (type == "json") {
                         s.JSONFeeds = n;
                       } else {
                         s.UnknownFeeds += n;
                       }
                     });
}

common::Result<core::DashboardStats> calculateStats(core::Crawler& c) {
  core::DashboardStats s;
  s.UpdatedAt = common::Time::Now();
  s.HostsProcessed = c.hostsProcessed.load();
  double minutes = std::chrono::duration<double, std::ratio<60>>(s.UpdatedAt.instant - c.startTime.instant).count();
  if (minutes > 0) {
    s.LivenessRate = smooth(c.displayedLivenessRate, c.domainsChecked.load(), minutes);
    s.CrawlRate = smooth(c.displayedCrawlRate, c.hostsProcessed.load(), minutes);
    s.CheckRate = smooth(c.displayedCheckRate, c.feedsChecked.load(), minutes);
  }
  if (auto r = collectDomainStats(c, s); !r) return std::unexpected(r.error());
  if (auto r = collectFeedStats(c, s); !r) return std::unexpected(r.error());
  return s;
}

std::vector<core::DomainStat> fetchAllDomainsFromDB(core::Crawler& c) {
  std::vector<core::DomainStat> out;
  auto rows = c.db->Query(
      "SELECT source_host, COUNT(*) FROM feeds WHERE tld IS NOT NULL AND source_host IS NOT NULL "
      "GROUP BY tld, source_host ORDER BY tld, source_host");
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

void UpdateStats(core::Crawler& c) {
  std::printf("UpdateStats: calculating stats...\n");
  auto stats = calculateStats(c);
  if (!stats) {
    std::printf("UpdateStats: error calculating stats: %s\n", stats.error().message.c_str());
    return;
  }
  std::printf("UpdateStats: fetching all domains...\n");
  auto domains = std::make_shared<const std::vector<core::DomainStat>>(fetchAllDomainsFromDB(c));
  std::printf("UpdateStats: got %zu domains\n", domains->size());
  {
    std::unique_lock lock(c.statsMu);
    c.cachedStats = std::make_shared<const core::DashboardStats>(std::move(*stats));
    c.cachedAllDomains = std::move(domains);
  }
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

std::shared_ptr<const std::vector<core::DomainStat>> CachedAllDomains(core::Crawler& c) {
  std::shared_lock lock(c.statsMu);
  if (c.cachedAllDomains) return c.cachedAllDomains;
  return std::make_shared<const std::vector<core::DomainStat>>();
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
