/*
 * Starts the metrics listener on loopback and scrapes it over real HTTP, checking its path and
 * method rules, the text it serves, the addresses it refuses and the default address read from the
 * environment. The metrics are reached through `Service()` and shared by the tests in the process,
 * while each scraping test starts a listener of its own. Those listeners use port 0 and the client
 * asks `port()` for the one given, so tests do not compete for a fixed port.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/service_metrics.h"
#include "common/settings.h"
#include "support/paths.h"
#include "http/metrics_listener.h"

namespace {

TEST(MetricsListener, ServesTheScrapeOnMetricsOnly) {
  auto listener = web::MetricsListener::Start("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message;
  // The exact 3 expected below holds only if nothing else in this process has counted this outcome
  // before.
  common::metrics::Service().feedChecks.With({"not_modified"}).Inc(3);

  httplib::Client client("127.0.0.1", (*listener)->port());
  auto scrape = client.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Series the test never touches, such as the "news" outcome and the "crawl" queue, must still
  // appear, with the value 0.
  for (const char* line : {"# TYPE sorvane_feed_checks_total counter\n", "sorvane_feed_checks_total{outcome=\"not_modified\"} 3\n",
                           "sorvane_feed_checks_total{outcome=\"news\"} 0\n",
                           "# TYPE sorvane_db_statement_duration_seconds histogram\n",
                           "sorvane_queue_depth{queue=\"crawl\"} 0\n", "sorvane_db_pool_connections_in_use 0\n"}) {
    EXPECT_NE(scrape->body.find(line), std::string::npos) << line << scrape->body;
  }
  auto other = client.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // A known path with the wrong method gives 405, unlike the unknown path above, which gives 404.
  auto posted = client.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
}

// The scrape read back by the Prometheus project's own parser of the text format.
TEST(MetricsListener, ScrapeParsesWithThePrometheusClientParser) {
  // A non-zero result covers both a missing interpreter and a missing module. The path is the one
  // used for the parse below, so the probe speaks for the same interpreter.
  if (std::system("/usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-prometheus-client is not installed";
  auto& m = common::metrics::Service();
  // Puts a labelled count and a histogram observation into the scrape, so the parser has both
  // shapes to read.
  m.httpResponses.With({"/api/search", "500"}).Inc();
  m.dbStatementSeconds.Observe(0.003);
  auto listener = web::MetricsListener::Start("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto scrape = httplib::Client("127.0.0.1", (*listener)->port()).Get("/metrics");
  ASSERT_TRUE(scrape);
  // The process id keeps test processes running at the same time from sharing a file.
  auto file = std::filesystem::temp_directory_path() / ("sorvane-scrape-" + std::to_string(getpid()));
  support::WriteFile(file, scrape->body);
  // Prints each family's name and type and the number of its samples.
  std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "for f in parse(open(sys.argv[1]).read()): print(f.name, f.type, len(f.samples))\n";
  // The shell sees the script inside double quotes, so it must contain no double quote, dollar
  // sign or backquote. Joining stderr to stdout brings a Python traceback into `parsed`, where the
  // failure message shows it.
  FILE* out = popen(("/usr/bin/python3 -c \"" + script + "\" " + file.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string parsed;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, out)) parsed.append(buffer, n);
  // The output has been read to its end by now, so the child is not left blocked on a full pipe. A
  // parse error makes Python exit non-zero.
  EXPECT_EQ(pclose(out), 0) << parsed;
  std::filesystem::remove(file);
  // The parser names counters without their _total; a histogram has 15 buckets + sum + count.
  for (const char* family : {"sorvane_feed_checks counter 5\n", "sorvane_db_statement_duration_seconds histogram 18\n",
                             "sorvane_queue_depth gauge 3\n", "process_start_time_seconds gauge 1\n"})
    EXPECT_NE(parsed.find(family), std::string::npos) << family << parsed;
}

TEST(MetricsListener, RefusesTheDashboardPortAndATakenOne) {
  // The port alone decides: the wildcard and loopback addresses are refused alike, with a message
  // of the listener's own rather than the system's.
  for (const char* address : {"0.0.0.0:4321", "127.0.0.1:4321"}) {
    auto refused = web::MetricsListener::Start(address);
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error().message, std::string("listen tcp ") + address + ": port 4321 is the dashboard's");
  }
  auto first = web::MetricsListener::Start("127.0.0.1:0");
  ASSERT_TRUE(first);
  // `first` stays alive to the end of the test, which keeps this port occupied.
  std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = web::MetricsListener::Start(taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "listen tcp " + taken + ": Address already in use");
  // No port, a port that is not a number, and one above the limit of 65535.
  for (const char* address : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000"}) EXPECT_FALSE(web::MetricsListener::Start(address));
}

TEST(MetricsListener, DefaultAddressIsLoopbackOnly) {
  // The environment belongs to the whole process: cleared here so the default applies, and again
  // at the end so later tests do not inherit the value set in between.
  unsetenv("METRICS_ADDR");
  EXPECT_EQ(common::Settings::FromEnvironment().metricsAddr, "127.0.0.1:9321");
  setenv("METRICS_ADDR", "[::1]:9400", 1);
  EXPECT_EQ(common::Settings::FromEnvironment().metricsAddr, "[::1]:9400");
  unsetenv("METRICS_ADDR");
}

}  // namespace
