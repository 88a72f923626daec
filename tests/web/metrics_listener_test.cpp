/*
 * Starts web::MetricsListener on local ports and checks what it serves and which addresses it
 * refuses. Where a test needs a free port it asks for port 0 and reads the chosen one back with
 * port(). The last test sets the environment and reads the address from common::Settings, without
 * a listener.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/service_metrics.h"
#include "common/settings.h"
#include "web/metrics_listener.h"

namespace {

TEST(MetricsListener, ServesTheScrapeOnMetricsOnly) {
  auto listener = web::MetricsListener::Start("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message;
  // The metrics are shared by the whole process, so the exact 3 below holds as long as nothing
  // else here counts not_modified.
  common::metrics::Service().feedChecks.With({"not_modified"}).Inc(3);

  httplib::Client client("127.0.0.1", (*listener)->port());
  auto scrape = client.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Outcomes and queues that nothing has touched are still listed, with 0.
  for (const char* line : {"# TYPE sorvane_feed_checks_total counter\n", "sorvane_feed_checks_total{outcome=\"not_modified\"} 3\n",
                           "sorvane_feed_checks_total{outcome=\"news\"} 0\n",
                           "# TYPE sorvane_db_statement_duration_seconds histogram\n",
                           "sorvane_queue_depth{queue=\"crawl\"} 0\n", "sorvane_db_pool_connections_in_use 0\n"}) {
    EXPECT_NE(scrape->body.find(line), std::string::npos) << line << scrape->body;
  }
  auto other = client.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto posted = client.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
}

TEST(MetricsListener, RefusesTheDashboardPortAndATakenOne) {
  // The dashboard's port is refused on the wildcard address and on loopback.
  for (const char* address : {"0.0.0.0:4321", "127.0.0.1:4321"}) {
    auto refused = web::MetricsListener::Start(address);
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error().message, std::string("listen tcp ") + address + ": port 4321 is the dashboard's");
  }
  auto first = web::MetricsListener::Start("127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = web::MetricsListener::Start(taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "listen tcp " + taken + ": Address already in use");
  // No port, a port that is not a number, and one above 65535.
  for (const char* address : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000"}) EXPECT_FALSE(web::MetricsListener::Start(address));
}

TEST(MetricsListener, DefaultAddressIsLoopbackOnly) {
  // An inherited METRICS_ADDR would hide the default.
  unsetenv("METRICS_ADDR");
  EXPECT_EQ(common::Settings::FromEnvironment().metricsAddr, "127.0.0.1:9321");
  setenv("METRICS_ADDR", "[::1]:9400", 1);
  EXPECT_EQ(common::Settings::FromEnvironment().metricsAddr, "[::1]:9400");
  unsetenv("METRICS_ADDR");
}

}  // namespace
