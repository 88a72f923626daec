#include <gtest/gtest.h>

#include <signal.h>

#include "support/database.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

constexpr int kDashboardPort = 4321;

TEST(Process, UnreachableDatabaseExitsWithStatusOne) {
  bool portWasOpen = support::PortOpen(kDashboardPort);
  auto dir = support::MakeTempDir("sorvane-proc");
  support::Process service(support::ServiceBinary(), dir,
                           support::ServiceEnv("postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2"));
  auto status = service.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(service.Stderr().rfind("Error initializing crawler: failed to open database: failed to ping database: ", 0), 0u)
      << service.Stderr();
  EXPECT_EQ(service.Stdout(), "Connecting to database...\n");
  if (!portWasOpen) {
    EXPECT_FALSE(support::PortOpen(kDashboardPort));
  }
  std::filesystem::remove_all(dir);
}

class RunningService : public support::DatabaseTest, public ::testing::WithParamInterface<int> {};

TEST_P(RunningService, StartsAndStopsCleanlyOnSignal) {
  auto dir = support::MakeTempDir("sorvane-proc");
  support::Process service(support::ServiceBinary(), dir, support::ServiceEnv(dbUrl));
  ASSERT_TRUE(service.WaitForOutput("Dashboard running at http://0.0.0.0:4321\n")) << service.Stderr();
  EXPECT_TRUE(support::PortOpen(kDashboardPort)) << "the line comes once the port listens";
  ASSERT_TRUE(service.WaitForOutput("UpdateStats: complete")) << service.Stdout() << service.Stderr();
  std::string out = service.Stdout();
  size_t connecting = out.find("Connecting to database...\n");
  size_t connected = out.find("  Connected to PostgreSQL\n");
  size_t schema = out.find("  Schema OK\n");
  size_t loops = out.find("Starting import, crawl, and stats loops...\n");
  ASSERT_NE(loops, std::string::npos) << out;
  EXPECT_LT(connecting, connected);
  EXPECT_LT(connected, schema);
  EXPECT_LT(schema, loops);
  ASSERT_TRUE(service.WaitForOutput("  ANALYZE complete\n")) << service.Stdout();

  service.Signal(GetParam());
  auto status = service.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << service.Stderr();
  std::string name = GetParam() == SIGINT ? "interrupt" : "terminated";
  out = service.Stdout();
  // The loops keep printing while the entry shuts down, so other lines may come in between.
  size_t received = out.find("\nReceived " + name + ", shutting down gracefully...\n");
  size_t closing = out.find("Closing database...\n", received);
  size_t complete = out.find("Shutdown complete\n", closing);
  EXPECT_NE(received, std::string::npos) << out;
  EXPECT_NE(closing, std::string::npos) << out;
  EXPECT_NE(complete, std::string::npos) << out;
  EXPECT_EQ(service.Stderr(), "");
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Signals, RunningService, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "Interrupt" : "Terminate"); });

}  // namespace
