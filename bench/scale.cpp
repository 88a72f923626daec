// Statements against a database of realistic size.
//
// Builds a synthetic database in a temporary cluster (COPY from a generator; --domains=N,
// default 1,000,000, with a tenth as many feeds and as many items as domains unless
// --feeds= and --items= say otherwise), then runs every periodic and dashboard operation
// through the service's own functions and handlers. The server explains each statement as
// it runs (auto_explain); for each operation the table gives, per statement, the time, the
// shared buffers touched (hit + read, in MB), the WAL records written and the tables read
// whole, and --plans prints
// every plan tree. Each operation runs twice and the second (warm) run is shown. Destructive
// operations (the TLD sync's dead marking, the item clean-up) run last.
//   build/test/bench/bench_scale --domains=1000000
//   build/test/bench/bench_scale --domains=10000000 --plans
// --only=crawl,/api/tld runs only the operations whose names contain one of the pieces.
// --database=URL measures a database built by an earlier run (whose cluster is still up)
// instead of generating one; the sizes must be given as they were built.
// A statement that takes longer than two minutes is cancelled and shown as failed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/http_message.h"
#include "node/crawler.h"
#include "domains/domain_store.h"
#include "domains/tld.h"
#include "feeds/feed_host_sets.h"
#include "feeds/feed_store.h"
#include "feeds/item_store.h"
#include "storage/open.h"
#include "storage/row_counts.h"
#include "storage/sql_builder.h"
#include "support/http_server.h"
#include "support/plans.h"
#include "support/scale_data.h"
#include "support/temp_cluster.h"
#include "web/api_domains.h"
#include "web/api_feeds.h"
#include "web/api_publish.h"
#include "web/api_search.h"
#include "stats/stats_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  std::string name;
  std::function<void(core::Crawler&)> run;
  bool once = false;  // changes the data; runs once
  // Shows the statements its triggers run as well (the checks' writes to the feeds' schedule).
  bool nested = false;
};

// A handler on the crawler or only on its database.
template <class Handler>
Case endpoint(std::string name, Handler handler, common::Params params = {}) {
  return {std::move(name), [handler, params](core::Crawler& c) {
            common::Request req;
            req.params = params;
            common::Response res;
            if constexpr (std::is_invocable_v<Handler, core::Crawler&, const common::Request&, common::Response&>)
              handler(c, req, res);
            else
              handler(*c.db, req, res);
            if (res.status >= 400) std::printf("    reply %d: %s\n", res.status, res.body.c_str());
          }};
}

std::string oneLine(std::string text, size_t width) {
  for (char& ch : text)
    if (ch == '\n' || ch == '\t') ch = ' ';
  std::string out;
  for (char ch : text)
    if (!(ch == ' ' && !out.empty() && out.back() == ' ')) out += ch;
  return out.size() > width ? out.substr(0, width - 3) + "..." : out;
}

// Statements of the same text are summed into one line.
void report(const Case& cs, double wallMs, const std::vector<support::CapturedPlan>& plans, bool trees) {
  struct Line {
    support::CapturedPlan sum;
    int count = 0;
  };
  std::vector<Line> lines;
  for (const auto& p : plans) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.sum.query == p.query; });
    if (it == lines.end()) {
      lines.push_back({p, 1});
      continue;
    }
    it->sum.ms += p.ms;
    it->sum.sharedHit += p.sharedHit;
    it->sum.sharedRead += p.sharedRead;
    it->sum.walRecords += p.walRecords;
    ++it->count;
  }
  std::printf("%-34s %10.1f ms wall, %zu statement(s)\n", cs.name.c_str(), wallMs, plans.size());
  for (const auto& [p, count] : lines) {
    std::string scans;
    for (const auto& t : p.seqScans) scans += (scans.empty() ? "" : ",") + t;
    std::string times = count > 1 ? std::to_string(count) + "x " : "";
    std::printf("    %10.2f ms %9.1f MB %8lld  %-16s %s%s\n", p.ms, double(p.sharedHit + p.sharedRead) * 8 / 1024,
                (long long)p.walRecords, scans.empty() ? "-" : ("seq:" + scans).c_str(), times.c_str(),
                oneLine(p.query, 150).c_str());
    if (trees) std::printf("%s", p.tree.c_str());
  }
  std::fflush(stdout);
}

int64_t flag(int argc, char** argv, const char* name, int64_t fallback) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], name, std::strlen(name)) == 0) return std::atoll(argv[i] + std::strlen(name));
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  support::ScaleSize size;
  size.domains = flag(argc, argv, "--domains=", 1000000);
  size.feeds = flag(argc, argv, "--feeds=", size.domains / 10);
  size.items = flag(argc, argv, "--items=", size.domains);
  bool trees = false;
  std::vector<std::string> only;  // --only=a,b: the operations whose names contain a or b
  for (int i = 1; i < argc; ++i) {
    trees = trees || std::strcmp(argv[i], "--plans") == 0;
    if (std::strncmp(argv[i], "--only=", 7) == 0)
      for (std::string_view rest = argv[i] + 7; !rest.empty();) {
        size_t comma = std::min(rest.find(','), rest.size());
        only.emplace_back(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
  }

  // The TLD sync reads its list from a local server: every label but "uk", which it marks dead.
  support::HttpServer iana;
  std::string officialList;
  setenv("TLD_LIST_URL", iana.url("/tlds.txt").c_str(), 1);

  std::string url;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--database=", 11) == 0) url = argv[i] + 11;
  const bool generate = url.empty();
  std::optional<support::TempCluster> cluster;
  if (generate) {
    cluster.emplace("bench-scale-pg");
    url = cluster->freshDatabase("bench_scale");
    if (url.empty()) return 1;
  }
  {
    auto db = storage::OpenDatabase(url);
    if (!db) {
      std::fprintf(stderr, "open database: %s\n", db.error().message.c_str());
      return 1;
    }
    if (generate) {
      std::printf("generating %lld domains, %lld feeds, %lld items...\n", (long long)size.domains,
                  (long long)size.feeds, (long long)size.items);
      const auto start = Clock::now();
      if (auto r = support::FillScaleDatabase(**db, size); !r) {
        std::fprintf(stderr, "generate: %s\n", r.error().message.c_str());
        return 1;
      }
      // The load's count deltas folded, and the table they leave shrunk to what a running
      // service keeps, where the statistics round folds the writes of 10 seconds at a time.
      (void)storage::foldRowCounts(**db);
      (void)(*db)->Exec("VACUUM FULL ANALYZE row_counts");
      std::printf("generated in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
      (void)(*db)->Exec("ALTER DATABASE bench_scale SET statement_timeout = '120s'");
    }
    // The hosts queued for their sets (every host, on a database that has just taken them)
    // folded, as a running service's statistics rounds have.
    const auto folding = Clock::now();
    int64_t folded = 0;
    for (auto r = feeds::FoldFeedHostSets(**db); r && *r > 0; r = feeds::FoldFeedHostSets(**db)) folded += *r;
    std::printf("%lld queued feed hosts folded in %.1f s\n", (long long)folded,
                std::chrono::duration<double>(Clock::now() - folding).count());
    int64_t bytes = 0;
    (void)(*db)->QueryRow("SELECT pg_database_size(current_database())").Scan(&bytes);
    std::printf("database size %.2f GB\n", double(bytes) / 1e9);
    auto labels = (*db)->Query("SELECT enumlabel FROM pg_enum WHERE enumtypid = 'tld_enum'::regtype");
    if (labels)
      for (storage::Row row : *labels)
        if (row.text(0) != "uk") officialList += std::string(row.text(0)) + "\n";
    (*db)->Close();
  }
  iana.on("127.0.0.1", "GET", "/tlds.txt", [&](const support::ServedRequest&, support::Reply& out) {
    out.body = "# Version 2026122100\n" + officialList;
  });

  support::PlanRecorder recorder(url), nestedRecorder(url, support::NestedStatements::Captured);
  core::Crawler c(recorder.db()), nestedCrawler(nestedRecorder.db());
  const std::string common = support::ScaleWord(0), middling = support::ScaleWord(300),
                    rare = support::ScaleWord(20000);
  const std::string deepOffset = std::to_string(size.feeds / 4);
  // What a check writes for a feed that answered 304: the claim, then one save per feed.
  std::vector<std::string> checked;  // the feeds of the last checks
  const auto checks = [&checked](core::Crawler& c) {
    auto claimed = feeds::ClaimFeedsDueForCheck(*c.db, 100, std::chrono::minutes(5));
    if (!claimed) return;
    checked.clear();
    for (feeds::Feed& f : *claimed) {
      checked.push_back(f.URL);
      f.LastCrawledAt = common::Time::Now();
      f.NoUpdate += 1;
      f.NextCrawlAt = f.LastCrawledAt.Add(std::chrono::seconds(100 * (f.NoUpdate + 1)));
      (void)feeds::saveFeed(*c.db, f);
    }
  };
  std::vector<Case> cases = {
      {"crawl selection", [](core::Crawler& c) { (void)domains::ClaimDomainsToCrawl(*c.db, 100, std::chrono::seconds(0)); }},
      {"feed claim", [](core::Crawler& c) { (void)feeds::ClaimFeedsDueForCheck(*c.db, 100, std::chrono::minutes(5)); },
       false, true},
      {"100 checks (claim + 304 saves)", checks, true, true},
      // The same feeds checked again: the first check also wrote the generated NULL types and
      // item counts as the service stores them.
      {"the same 100 checked again",
       [&](core::Crawler& c) {
         (void)c.db->Exec("UPDATE feeds SET next_crawl_at = NOW() - INTERVAL '1 second' WHERE url = ANY($1::text[])",
                          storage::textArray(checked));
         (void)nestedRecorder.take();  // only the checks shown
         checks(c);
       },
       true, true},
      {"statistics round", [](core::Crawler& c) { web::UpdateStats(c); }},
      endpoint("/api/allDomains", web::handleAPIAllDomains),
      endpoint("/api/allDomains offset", web::handleAPIAllDomains, {{"offset", deepOffset}}),
      endpoint("/api/domains", web::handleAPIDomains),
      endpoint("/api/domains tld=de", web::handleAPIDomains, {{"tld", "de"}}),
      endpoint("/api/domains has_feeds", web::handleAPIDomains, {{"has_feeds", "true"}}),
      endpoint("/api/domainsByStatus hold", web::handleAPIDomainsByStatus, {{"status", "hold"}}),
      endpoint("/api/tldDomains de", web::handleAPITLDDomains, {{"tld", "de"}}),
      endpoint("/api/filter", web::handleAPIFilter),
      endpoint("/api/filter sort=feeds", web::handleAPIFilter, {{"sort", "feeds"}}),
      endpoint("/api/tlds", web::handleAPITLDs),
      endpoint("/api/tldStats com", web::handleAPITLDStats, {{"tld", "com"}}),
      endpoint("/api/languages", web::handleAPILanguages),
      endpoint("/api/publishCandidates", web::handleAPIPublishCandidates),
      endpoint("/api/feedsByStatus hold", web::handleAPIFeedsByStatus, {{"status", "hold"}}),
      endpoint("/api/search common word", web::handleAPISearch, {{"q", common}}),
      endpoint("/api/search middling word", web::handleAPISearch, {{"q", middling}}),
      endpoint("/api/search rare word", web::handleAPISearch, {{"q", rare}}),
      endpoint("/api/search host part", web::handleAPISearch, {{"q", "kalo"}}),
      endpoint("/api/search item common word", web::handleAPISearch, {{"q", "i:" + common}}),
      endpoint("/api/search item rare word", web::handleAPISearch, {{"q", "i:" + rare}}),
      endpoint("/api/searchStats common word", web::handleAPISearchStats, {{"search", common}}),
      endpoint("/api/searchStats middling word", web::handleAPISearchStats, {{"search", middling}}),
      endpoint("/api/searchStats rare word", web::handleAPISearchStats, {{"search", rare}}),
      endpoint("/api/searchDomains common word", web::handleAPISearchDomains, {{"q", common}}),
      endpoint("/api/searchDomains rare word", web::handleAPISearchDomains, {{"q", rare}}),
      endpoint("/api/tldStats com, common word", web::handleAPITLDStats, {{"tld", "com"}, {"search", common}}),
      endpoint("/api/tlds common word", web::handleAPITLDs, {{"search", common}}),
      endpoint("/api/tlds rare word", web::handleAPITLDs, {{"search", rare}}),
      endpoint("/api/tlds feedStatuses=pass, common word", web::handleAPITLDs,
               {{"feedStatuses", "pass"}, {"search", common}}),
      endpoint("/api/tlds feedStatuses=pass", web::handleAPITLDs, {{"feedStatuses", "pass"}}),
      endpoint("/api/tlds feedStatuses=hold", web::handleAPITLDs, {{"feedStatuses", "hold"}}),
      endpoint("/api/tlds feedStatuses=pass,hold", web::handleAPITLDs, {{"feedStatuses", "pass,hold"}}),
      endpoint("/api/domains feedStatuses=pass, tld=de", web::handleAPIDomains, {{"feedStatuses", "pass"}, {"tld", "de"}}),
      endpoint("/api/domains feedStatuses=pass", web::handleAPIDomains, {{"feedStatuses", "pass"}}),
      endpoint("/api/domains feedStatuses=hold", web::handleAPIDomains, {{"feedStatuses", "hold"}}),
      endpoint("/api/domains feedStatuses=pass, rare word", web::handleAPIDomains,
               {{"feedStatuses", "pass"}, {"search", rare}}),
      endpoint("/api/domains feedStatuses=pass, common word", web::handleAPIDomains,
               {{"feedStatuses", "pass"}, {"search", common}}),
      // The same writes without the two feed indexes added for the search and the publishing
      // candidates, to show what they add to every check.
      {"100 checks, two indexes fewer",
       [&checks](core::Crawler& c) {
         (void)c.db->Exec("DROP INDEX idx_feeds_url_trgm, idx_feeds_publish_candidates");
         checks(c);
       },
       true, true},
      {"TLD sync (marks .uk dead)", [](core::Crawler& c) { (void)domains::syncTLDs(c); }, true},
      {"item clean-up", [](core::Crawler& c) { (void)feeds::CleanupOldItems(*c.db); }, true},
  };
  std::printf("\n%-34s %13s\n    %10s %12s %8s  %-16s %s\n", "operation", "time", "statement", "buffers", "WAL rec",
              "scans", "text");
  for (const Case& cs : cases) {
    if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& piece) {
          return cs.name.find(piece) != std::string::npos;
        }))
      continue;
    support::PlanRecorder& r = cs.nested ? nestedRecorder : recorder;
    core::Crawler& on = cs.nested ? nestedCrawler : c;
    if (!cs.once) cs.run(on);
    (void)r.take();
    const auto start = Clock::now();
    cs.run(on);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    report(cs, ms, r.take(), trees);
  }
  return 0;
}
