/*
 * Runs the built service as a separate process on the test database and judges it from outside, by
 * its output, its replies and its exit status. One test waits for the start-up lines, sends
 * requests and ends the service with SIGTERM; the other occupies the port first and expects an
 * early exit. Both need the same fixed port, so they cannot run at the same time.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/database.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

// The expected messages below spell out the same number, so they have to change together with it.
constexpr int kDashboardPort = 4321;

// The built service in a working directory holding the shipped static files.
class Service : public support::DatabaseTest {
 protected:
  void SetUp() override {
    dir = support::MakeTempDir("sorvane-web");
    std::filesystem::copy(support::SourceDir() / "static", dir / "static", std::filesystem::copy_options::recursive);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
};

TEST_F(Service, ServesThePublicRoutesOnItsPortWithoutSignIn) {
  support::Process service(support::ServiceBinary(), dir, support::ServiceEnv(dbUrl));
  ASSERT_TRUE(service.WaitForOutput("Dashboard running at http://0.0.0.0:4321\n")) << service.Stdout() << service.Stderr();
  ASSERT_TRUE(service.WaitForOutput("UpdateStats: complete")) << service.Stdout();
  // The line comes just before the listener binds.
  for (int i = 0; i < 500 && !support::PortOpen(kDashboardPort); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  httplib::Client client("127.0.0.1", kDashboardPort);
  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->get_header_value("Location"), "/dashboard");
  auto dashboard = client.Get("/dashboard");
  ASSERT_TRUE(dashboard);
  EXPECT_EQ(dashboard->status, 404);
  auto script = client.Get("/static/dashboard.js?v=120");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The v=120 in the request plays no part in finding the file, and the reply must equal the
  // source file byte for byte.
  EXPECT_EQ(script->body, support::ReadFile(support::SourceDir() / "static" / "dashboard.js"));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(service.Stderr(), "");
}

// A node that cannot serve its port ends before its loops, so that a supervisor sees it fail.
TEST_F(Service, ATakenPortEndsTheServiceWithStatusOneBeforeItsLoops) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  int reuse = 1;  // the port may still hold connections of an earlier run in TIME_WAIT
  setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kDashboardPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 4321 is in use";
  // Listening is needed: on Linux, sockets that set SO_REUSEADDR may share a port as long as none
  // of them listens.
  ASSERT_EQ(listen(taken, 1), 0);

  support::Process service(support::ServiceBinary(), dir, support::ServiceEnv(dbUrl));
  // The exit is awaited first, so the output read below is complete.
  EXPECT_EQ(service.Wait(), 1);
  close(taken);
  EXPECT_EQ(service.Stderr(), "Dashboard error: listen tcp 0.0.0.0:4321: Address already in use\n");
  const std::string out = service.Stdout();
  // The schema step comes before the port is tried, so its line is expected and those of the later
  // stages are not.
  EXPECT_NE(out.find("  Schema OK\n"), std::string::npos) << out;
  for (const char* line : {"Dashboard running", "Starting import, crawl, and stats loops", "crawl:", "Metrics running"})
    EXPECT_EQ(out.find(line), std::string::npos) << line << " in\n" << out;
}

}  // namespace
