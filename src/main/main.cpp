#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/log_timestamps.h"
#include "common/settings.h"
#include "common/tasks.h"
#include "common/text.h"
#include "node/crawler.h"
#include "node/loops.h"
#include "node/node_roles.h"
#include "node/singleton.h"
#include "crawl/crawl.h"
#include "domains/import.h"
#include "domains/tld.h"
#include "feeds/feed_check.h"
#include "websub/subscriber.h"
#include "feeds/item_store.h"
#include "publish/publish_loop.h"
#include "web/dashboard_server.h"
#include "http/metrics_listener.h"
#include "stats/stats_loop.h"

namespace {

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "signal"; }

// How long a stop waits for the tasks to finish what they are doing: a web request, a
// statement, a page or a feed in flight.
constexpr std::chrono::seconds kStopWait{5};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

constexpr int kMmapThreshold = 1 << 20;

}  // namespace

int main() {
  // Log lines go out as they are printed, also into pipes and files.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Large buffers (bodies, parsed documents) are mapped and unmapped on their own. Left to
  // glibc, the threshold rises to the largest buffer freed, and then each of the many
  // threads' arenas keeps such buffers' memory after they are freed.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);

  // Block the two stop signals in every thread; the entry waits for the first one below,
  // and any later one stays pending, unread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A stop signal that was ignored when the process started (a shell's background job) is still acted on.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // After the signal mask, so its reader threads leave the stop signals to the entry too.
  if (common::Settings::Get().logTimestamps) common::StartLogTimestamps();

  auto roles = core::NodeRoles::FromNames(common::Settings::Get().nodeRoles);
  if (!roles) {
    std::fprintf(stderr, "Error initializing crawler: NODE_ROLES: %s\n",
                 common::EscapeControls(roles.error().message).c_str());
    common::FinishLogTimestamps();
    return 1;
  }
  auto created = core::NewCrawler("");
  if (!created) {
    std::fprintf(stderr, "Error initializing crawler: %s\n", common::EscapeControls(created.error().message).c_str());
    common::FinishLogTimestamps();
    return 1;
  }
  core::Crawler& c = **created;
  c.node.roles = *roles;
  c.node.singletons = std::make_unique<core::Singletons>(c.db->conninfo(), common::Settings::Get().lockRetry);
  core::Singletons& singletons = *c.node.singletons;
  std::printf("Node %s roles: %s\n", c.node.name.c_str(), roles->describe().c_str());
  const bool maintenance = roles->has(core::Role::Maintenance);
  std::unique_ptr<web::Dashboard> dashboard;
  int tldSyncFailures = 0;  // in a row, for the TLD sync's retries
  common::Tasks tasks;  // after the crawler and the dashboard, so it goes first

  // Listening comes before any loop: a node that cannot serve its port ends here, so that
  // its supervisor sees the failure instead of a node without a web server.
  if (roles->has(core::Role::Web)) {
    auto started = web::StartDashboard(c, "0.0.0.0:4321");
    if (!started) {
      std::fprintf(stderr, "Dashboard error: %s\n", common::EscapeControls(started.error().message).c_str());
      common::logIfFailed(c.Close(), "Error closing crawler");
      common::FinishLogTimestamps();
      return 1;
    }
    dashboard = std::move(*started);
    tasks.Start("dashboard", [&dashboard](std::stop_token stop) {
      if (auto served = web::ServeDashboard(*dashboard, stop); !served)
        std::fprintf(stderr, "Dashboard error: %s\n", common::EscapeControls(served.error().message).c_str());
    });
  }
  auto metrics = web::MetricsListener::Start(common::Settings::Get().metricsAddr);
  if (metrics) {
    std::printf("Metrics running at http://%s/metrics\n", common::Settings::Get().metricsAddr.c_str());
  } else {
    std::fprintf(stderr, "Metrics error: %s\n", common::EscapeControls(metrics.error().message).c_str());
  }
  tasks.Start("statistics", [&c](std::stop_token) { web::UpdateStats(c); });
  std::printf("Starting import, crawl, and stats loops...\n");
  if (maintenance) {
    tasks.Start("import", [&c, &singletons](std::stop_token stop) {
      singletons.Run(
          core::kImportTask,
          [&c](std::stop_token stop) -> std::optional<common::Time> {
            domains::ImportTestDomains(c, common::Settings::Get().seedHosts);
            domains::importDomains(c, "vertices.txt.gz", {.leadDomains = common::Settings::Get().importLeadDomains}, stop);
            return std::nullopt;
          },
          stop);
    });
  }
  if (roles->has(core::Role::Check))
    tasks.Start("check", [&c](std::stop_token stop) { feeds::StartCheckLoop(c, stop); });
  if (roles->has(core::Role::Check)) {
    if (auto websubConfig = websub::LoadSubscriberConfig())
      tasks.Start("websub", [&c, config = *websubConfig](std::stop_token stop) {
        websub::StartSubscriberLoop(c, config, stop);
      });
    else
      std::printf("WebSub: OAUTH_COOKIE_SECRET is not set: feeds are polled only\n");
  }
  tasks.Start("statistics loop", [&c](std::stop_token stop) { web::StartStatsLoop(c, stop); });
  if (maintenance) {
    tasks.Start("cleanup", [&c, &singletons](std::stop_token stop) {
      singletons.Run(core::kCleanupTask, core::CleanupRounds([&c] { return feeds::CleanupOldItems(*c.db); }), stop);
    });
    tasks.Start("maintenance", [&c, &singletons](std::stop_token stop) {
      singletons.Run(core::kMaintenanceTask, core::MaintenanceRounds(c), stop);
    });
    // The first sync runs here, before the loops that follow it, when this node holds the
    // sync; otherwise the node that holds it has run it or is running it.
    std::optional<common::Time> nextSync = common::Time::Now();
    if (singletons.Holds(core::kTLDSyncTask)) nextSync = domains::TLDSyncRound(c, tldSyncFailures);
    tasks.Start("TLD sync", [&c, &singletons, &tldSyncFailures, nextSync](std::stop_token stop) {
      singletons.Run(
          core::kTLDSyncTask,
          [&c, &tldSyncFailures](std::stop_token) { return std::optional(domains::TLDSyncRound(c, tldSyncFailures)); },
          stop, nextSync);
    });
  }
  if (roles->has(core::Role::Publish))
    tasks.Start("publish", [&c](std::stop_token stop) { publish::StartPublishLoop(c, stop); });
  if (roles->has(core::Role::Crawl))
    tasks.Start("crawl", [&c](std::stop_token stop) { crawl::StartCrawlLoop(c, stop); });
  c.started.store(true);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("\nReceived %s, shutting down gracefully...\n", signalName(sig));
  // The loops end, the listener answers the requests it holds, and only then does the pool close.
  std::vector<std::string> running = tasks.Stop(kStopWait);
  if (!running.empty())
    std::printf("Shutdown: still running after %llds, not waited for: %s\n", (long long)kStopWait.count(),
                joined(running).c_str());
  int status = 0;
  if (auto closed = c.Close(); !closed) {
    std::fprintf(stderr, "Error closing crawler: %s\n", common::EscapeControls(closed.error().message).c_str());
    status = 1;
  } else {
    std::printf("Shutdown complete\n");
  }
  common::FinishLogTimestamps();
  // A task past the wait cannot be joined: the process ends under it, as it would on a kill.
  if (!running.empty()) std::_Exit(status);
  return status;
}
