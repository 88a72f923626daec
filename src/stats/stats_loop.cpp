#include "stats/stats_loop.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "common/service_metrics.h"
#include "common/tasks.h"
#include "common/text.h"
#include "stats/stats_snapshot_store.h"
#include "feeds/feed_host_sets.h"
#include "feeds/feed_store.h"
#include "storage/row_counts.h"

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

// The node's counts since start of what the series shows per minute.
core::MinuteFigures countsSinceStart(const core::Crawler& c) {
  auto& m = common::metrics::Service();
  return {.liveness = c.domainsChecked.load(),
          .crawls = c.hostsProcessed.load(),
          .checks = c.feedsChecked.load(),
          .posts = int64_t(m.posts.With({"published"}).Value()),
          .items = int64_t(m.itemsStored.Value()),
          .failures = int64_t(m.feedChecks.With({"http_error"}).Value() + m.feedChecks.With({"read_error"}).Value() +
                              m.feedChecks.With({"unreachable"}).Value() + m.posts.With({"failed"}).Value())};
}

// Per node: its counts at the rounds of the last minute, for what it did in the last minute,
// and the minute whose point the statistics node wrote last. A node is its crawler and its start
// (a later crawler may come at the same address).
class NodeMinutes {
 public:
  core::MinuteFigures lastMinute(const core::Crawler& c) {
    const auto now = std::chrono::steady_clock::now();
    const core::MinuteFigures counts = countsSinceStart(c);
    std::lock_guard lock(mu_);
    auto& samples = state_[key(c)].samples;
    samples.push_back({now, counts});
    // The oldest sample kept is the newest one at least a minute old.
    while (samples.size() > 2 && now - samples[1].at >= kMinute) samples.pop_front();
    const auto& [at, then] = samples.front();
    const double seconds = std::chrono::duration<double>(now - at).count();
    if (seconds < 1) return {};
    auto perMinute = [&](int64_t later, int64_t earlier) { return int64_t(double(later - earlier) * 60 / seconds); };
    return {perMinute(counts.liveness, then.liveness), perMinute(counts.crawls, then.crawls),
            perMinute(counts.checks, then.checks),     perMinute(counts.posts, then.posts),
            perMinute(counts.items, then.items),       perMinute(counts.failures, then.failures)};
  }
  // True once per minute of the clock: the round that should write the minute's point.
  bool newMinute(const core::Crawler& c, const common::Time& now) {
    const auto minute = std::chrono::floor<std::chrono::minutes>(now.instant);
    std::lock_guard lock(mu_);
    auto& written = state_[key(c)].written;
    if (written == minute) return false;
    written = minute;
    return true;
  }

 private:
  static constexpr auto kMinute = std::chrono::minutes(1);
  struct Sample {
    std::chrono::steady_clock::time_point at;
    core::MinuteFigures counts;
  };
  struct State {
    std::deque<Sample> samples;
    std::chrono::sys_time<std::chrono::minutes> written{};
  };
  using Key = std::pair<const core::Crawler*, common::Micros>;
  static Key key(const core::Crawler& c) { return {&c, c.startTime.instant}; }
  std::mutex mu_;
  std::map<Key, State> state_;
};

NodeMinutes& nodeMinutes() {
  static NodeMinutes minutes;
  return minutes;
}

// This node's host crawls since start and its rates, each moved one step.
core::NodeActivity ownActivity(core::Crawler& c, const common::Time& now) {
  core::NodeActivity a;
  a.hostsProcessed = c.hostsProcessed.load();
  a.lastMinute = nodeMinutes().lastMinute(c);
  double minutes = std::chrono::duration<double, std::ratio<60>>(now.instant - c.startTime.instant).count();
  if (minutes > 0) {
    a.livenessRate = smooth(c.displayedLivenessRate, c.domainsChecked.load(), minutes);
    a.crawlRate = smooth(c.displayedCrawlRate, c.hostsProcessed.load(), minutes);
    a.checkRate = smooth(c.displayedCheckRate, c.feedsChecked.load(), minutes);
  }
  return a;
}

// The kept counts under the given names; each (count name, group, count) goes to `take`.
template <class Take>
common::Result<void> keptCounts(core::Crawler& c, const std::vector<std::string>& names, Take take) {
  auto counts = storage::keptCounts(*c.db, names);
  if (!counts) return std::unexpected(counts.error());
  for (const storage::KeptCount& count : *counts) take(count.name, count.group, count.n);
  return {};
}

// Where pages of the per-host feed counts started lately, so that the same page again or
// the next one starts from its key in the index instead of walking to its offset. A key is
// kept for one statistics period, as long as the list the statistics round used to cache;
// each database has keys of its own.
class HostPageKeys {
 public:
  struct Start {
    int64_t offset = 0;  // the position of the key's row
    std::optional<feeds::HostKey> from;
  };

  // The remembered key nearest at or below `offset`, else the start of the list.
  Start before(const storage::DB& db, int64_t offset) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(keys_, [&](const auto& entry) { return now - entry.second.at > kKept; });
    auto it = keys_.upper_bound({&db, offset});
    if (it == keys_.begin() || (--it)->first.first != &db) return {};
    return {it->first.second, it->second.key};
  }
  void remember(const storage::DB& db, int64_t offset, feeds::HostKey key) {
    std::lock_guard lock(mu_);
    if (keys_.size() >= kMost) keys_.clear();
    keys_[{&db, offset}] = {std::move(key), std::chrono::steady_clock::now()};
  }

 private:
  static constexpr auto kKept = std::chrono::seconds(10);
  static constexpr size_t kMost = 10000;
  struct Kept {
    feeds::HostKey key;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::map<std::pair<const storage::DB*, int64_t>, Kept> keys_;
};

HostPageKeys& hostPageKeys() {
  static HostPageKeys keys;
  return keys;
}

}  // namespace

std::vector<core::DomainStat> fetchAllDomainsFromDB(storage::DB& db, int64_t limit, int64_t offset) {
  std::vector<core::DomainStat> out;
  HostPageKeys::Start start = hostPageKeys().before(db, offset);
  auto page = feeds::feedCountsPerHost(db, start.from, offset - start.offset, limit);
  if (!page) {
    std::printf("fetchAllDomainsFromDB error: %s\n", common::EscapeControls(page.error().message).c_str());
    return out;
  }
  if (page->first) hostPageKeys().remember(db, offset, std::move(*page->first));
  if (page->next) hostPageKeys().remember(db, offset + limit, std::move(*page->next));
  out.reserve(page->hosts.size());
  for (feeds::HostFeedCount& host : page->hosts) out.push_back({std::move(host.host), host.feeds});
  return out;
}

common::Result<void> collectDomainStats(core::Crawler& c, core::DashboardStats& s) {
  s.TotalDomains = 0;
  return keptCounts(c, {"domains"}, [&](const std::string&, const std::optional<std::string>& status, int64_t n) {
    s.TotalDomains += n;
    if (status == "hold") s.HoldDomains = n;
    if (status == "pass") s.PassDomains = n;
    if (status == "skip") s.SkipDomains = n;
    if (status == "dead") s.DeadDomains = n;
  });
}

common::Result<void> collectFeedStats(core::Crawler& c, core::DashboardStats& s) {
  s.TotalFeeds = 0;
  return keptCounts(c, {"feeds_status", "feeds_type", "feeds_empty"},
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

namespace {

// The minute's point of the series, with the publish queue counted now.
void recordMinute(core::Crawler& c, const core::MinuteFigures& figures) {
  auto queue = core::countPublishQueue(*c.db);
  if (!queue) {
    std::printf("UpdateStats: error counting the publish queue: %s\n", common::EscapeControls(queue.error().message).c_str());
    return;
  }
  common::metrics::Service().publishQueue.Set(*queue);
  common::logIfFailed(core::storeHistoryPoint(*c.db, figures, *queue), "UpdateStats: error storing the history");
}

}  // namespace

common::Result<core::DashboardStats> calculateStats(core::Crawler& c) {
  core::DashboardStats s;
  s.UpdatedAt = common::Time::Now();
  core::NodeActivity activity = ownActivity(c, s.UpdatedAt);
  // With other nodes on the database, the activity is the sum of theirs and this node's.
  if (core::reportActivity(*c.db, c.node.name, activity)) activity = core::clusterActivity(*c.db).value_or(activity);
  s.HostsProcessed = int32_t(activity.hostsProcessed);
  s.LivenessRate = activity.livenessRate;
  s.CrawlRate = activity.crawlRate;
  s.CheckRate = activity.checkRate;
  if (nodeMinutes().newMinute(c, s.UpdatedAt)) recordMinute(c, activity.lastMinute);
  // The counts are exact without folding; folding keeps them few.
  common::logIfFailed(storage::foldRowCounts(*c.db), "UpdateStats: error folding row counts");
  common::logIfFailed(feeds::FoldFeedHostSets(*c.db), "UpdateStats: error folding feed host sets");
  if (auto r = collectDomainStats(c, s); !r) return std::unexpected(r.error());
  if (auto r = collectFeedStats(c, s); !r) return std::unexpected(r.error());
  return s;
}

namespace {

void publish(core::Crawler& c, core::DashboardStats stats) {
  std::unique_lock lock(c.statsMu);
  c.cachedStats = std::make_shared<const core::DashboardStats>(std::move(stats));
}

// A node that does not compute the statistics reports its activity to the one that does,
// and serves that node's latest snapshot when it serves the dashboard.
void followStats(core::Crawler& c) {
  if (auto reported = core::reportActivity(*c.db, c.node.name, ownActivity(c, common::Time::Now())); !reported)
    std::printf("UpdateStats: error reporting activity: %s\n",
                common::EscapeControls(reported.error().message).c_str());
  if (!c.node.roles.has(core::Role::Web)) return;
  auto stored = core::loadSnapshot(*c.db);
  if (!stored) {
    std::printf("UpdateStats: error reading stats: %s\n", common::EscapeControls(stored.error().message).c_str());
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
    std::printf("UpdateStats: error calculating stats: %s\n", common::EscapeControls(stats.error().message).c_str());
    return;
  }
  if (auto stored = core::storeSnapshot(*c.db, *stats); !stored)
    std::printf("UpdateStats: error storing stats: %s\n", common::EscapeControls(stored.error().message).c_str());
  publish(c, std::move(*stats));
  std::printf("UpdateStats: complete\n");
}

void StartStatsLoop(core::Crawler& c, std::stop_token stop) {
  do UpdateStats(c);
  while (common::SleepFor(stop, std::chrono::seconds(10)));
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
