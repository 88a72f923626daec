#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/log_timestamps.h"
#include "common/settings.h"
#include "core/crawler.h"
#include "core/loops.h"
#include "core/node_roles.h"
#include "core/singleton.h"
#include "crawl/crawl.h"
#include "domains/import.h"
#include "domains/tld.h"
#include "feeds/feed_check.h"
#include "feeds/item.h"
#include "publish/publish_loop.h"
#include "web/dashboard.h"
#include "web/metrics_listener.h"
#include "web/routes.h"

namespace {

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "signal"; }

template <class F>
void startTask(F&& body) {
  std::thread(std::forward<F>(body)).detach();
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
    std::fprintf(stderr, "Error initializing crawler: NODE_ROLES: %s\n", roles.error().message.c_str());
    common::FinishLogTimestamps();
    return 1;
  }
  auto created = core::NewCrawler("");
  if (!created) {
    std::fprintf(stderr, "Error initializing crawler: %s\n", created.error().message.c_str());
    common::FinishLogTimestamps();
    return 1;
  }
  core::Crawler& c = **created;
  c.node.roles = *roles;
  c.node.singletons = std::make_unique<core::Singletons>(c.db->conninfo(), common::Settings::Get().lockRetry);
  core::Singletons& singletons = *c.node.singletons;
  std::printf("Node %s roles: %s\n", c.node.name.c_str(), roles->describe().c_str());
  const bool maintenance = roles->has(core::Role::Maintenance);

  if (roles->has(core::Role::Web)) {
    startTask([&c] {
      common::Error failed = web::StartDashboard(c, "0.0.0.0:4321");
      std::fprintf(stderr, "Dashboard error: %s\n", failed.message.c_str());
    });
  }
  auto metrics = web::MetricsListener::Start(common::Settings::Get().metricsAddr);
  if (metrics) {
    std::printf("Metrics running at http://%s/metrics\n", common::Settings::Get().metricsAddr.c_str());
  } else {
    std::fprintf(stderr, "Metrics error: %s\n", metrics.error().message.c_str());
  }
  startTask([&c] { web::UpdateStats(c); });
  std::printf("Starting import, crawl, and stats loops...\n");
  if (maintenance) {
    startTask([&c, &singletons] {
      singletons.Run(core::kImportTask, [&c]() -> std::optional<common::Time> {
        domains::ImportTestDomains(c, common::Settings::Get().seedHosts);
        domains::importDomains(c, "vertices.txt.gz", std::chrono::seconds(1));
        return std::nullopt;
      });
    });
  }
  if (roles->has(core::Role::Check)) startTask([&c] { feeds::StartCheckLoop(c); });
  startTask([&c] { web::StartStatsLoop(c); });
  if (maintenance) {
    startTask([&c, &singletons] {
      singletons.Run(core::kCleanupTask, core::CleanupRounds([&c] { return feeds::CleanupOldItems(c); }));
    });
    startTask([&c, &singletons] { singletons.Run(core::kMaintenanceTask, core::MaintenanceRounds(c)); });
    // The first sync runs here, before the loops that follow it, when this node holds the
    // sync; otherwise the node that holds it has run it or is running it.
    std::optional<common::Time> nextSync = common::Time::Now();
    if (singletons.Holds(core::kTLDSyncTask)) nextSync = domains::TLDSyncRound(c);
    startTask([&c, &singletons, nextSync] {
      singletons.Run(core::kTLDSyncTask, [&c] { return std::optional(domains::TLDSyncRound(c)); }, nextSync);
    });
  }
  if (roles->has(core::Role::Publish)) startTask([&c] { publish::StartPublishLoop(c); });
  if (roles->has(core::Role::Crawl)) startTask([&c] { crawl::StartCrawlLoop(c); });
  c.started.store(true);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("\nReceived %s, shutting down gracefully...\n", signalName(sig));
  if (auto closed = c.Close(); !closed) {
    std::fprintf(stderr, "Error closing crawler: %s\n", closed.error().message.c_str());
    std::fflush(stdout);
    common::FinishLogTimestamps();
    _exit(1);
  }
  std::printf("Shutdown complete\n");
  std::fflush(stdout);
  common::FinishLogTimestamps();
  // Loops and workers are not waited for: they end with the process.
  _exit(0);
}
