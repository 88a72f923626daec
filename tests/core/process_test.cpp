/*
 * Starts the built service as a child process and judges it from outside, by exit status, stdout,
 * stderr and whether its dashboard port accepts connections. Two tests make the start fail, at the
 * database and at the port; the third lets it come up and stops it with a signal. All of them use
 * the fixed port 4321, so they can't run side by side.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/database.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

constexpr int kDashboardPort = 4321;

TEST(Process, UnreachableDatabaseExitsWithStatusOne) {
  // Sampled before the start: if another program already listens here, the closing port check
  // would fail through no act of the service, so it is skipped.
  bool portWasOpen = support::PortOpen(kDashboardPort);
  auto dir = support::MakeTempDir("sorvane-proc");
  support::Process service(support::ServiceBinary(), dir,
                           support::ServiceEnv("postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2"));
  auto status = service.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test; the text after
  // the last colon is left open.
  EXPECT_EQ(service.Stderr().rfind("Error initializing crawler: failed to open database: failed to ping database: ", 0), 0u)
      << service.Stderr();
  EXPECT_EQ(service.Stdout(), "Connecting to database...\n");
  if (!portWasOpen) {
    EXPECT_FALSE(support::PortOpen(kDashboardPort));
  }
  std::filesystem::remove_all(dir);
}

class PortTaken : public support::DatabaseTest {};

TEST_F(PortTaken, TheServiceExitsWithStatusOneBeforeItsLoops) {
  // Another program's listener on the dashboard's port, on every address as the service's would be.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;  // earlier connections of the port may still wait out their close
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(kDashboardPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port 4321 is in use";
  // On Linux two sockets that both set SO_REUSEADDR may bind one port while neither listens, so
  // bind alone might not keep the service out.
  ASSERT_EQ(::listen(holder, 1), 0);

  auto dir = support::MakeTempDir("sorvane-proc");
  support::Process service(support::ServiceBinary(), dir, support::ServiceEnv(dbUrl));
  // The holder stays open until the service has exited; closed earlier, it would free the port.
  auto status = service.Wait();
  ::close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(service.Stderr(), "Dashboard error: listen tcp 0.0.0.0:4321: Address already in use\n");
  const std::string out = service.Stdout();
  EXPECT_NE(out.find("  Schema OK\n"), std::string::npos) << out;
  for (const char* line : {"Dashboard running", "Starting import, crawl, and stats loops", "crawl:", "Metrics running"})
    EXPECT_EQ(out.find(line), std::string::npos) << line << " in\n" << out;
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
  // Only the last position needs this check: npos is the largest size_t, so an earlier line that
  // is missing fails its EXPECT_LT below.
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
  // Each search starts at the previous hit, which checks the order too; a start of npos finds
  // nothing, so one missing line fails those after it.
  size_t closing = out.find("Closing database...\n", received);
  size_t complete = out.find("Shutdown complete\n", closing);
  EXPECT_NE(received, std::string::npos) << out;
  EXPECT_NE(closing, std::string::npos) << out;
  EXPECT_NE(complete, std::string::npos) << out;
  EXPECT_EQ(service.Stderr(), "");
  std::filesystem::remove_all(dir);
}

// The lambda names the cases by signal, as in
// Signals/RunningService.StartsAndStopsCleanlyOnSignal/Interrupt for SIGINT, where gtest would
// otherwise number them.
INSTANTIATE_TEST_SUITE_P(Signals, RunningService, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "Interrupt" : "Terminate"); });

}  // namespace
