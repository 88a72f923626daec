// A stop signal while the loops are busy: the service lets its workers finish what they
// hold, closes the pool after them and exits promptly, without a failed statement.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/database.h"
#include "support/local_web.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

support::LocalWeb* const web = support::LocalWebFor();

class Shutdown : public support::DatabaseTest {};

TEST_F(Shutdown, WhileTheLoopsAreBusyTheWorkersFinishAndThePoolClosesAfterThem) {
  // Every site answers a little late, so crawl and check workers hold requests at the signal.
  auto slow = [](const support::ServedRequest&, support::Reply& out) {
    std::this_thread::sleep_for(100ms);
    out.headers = {{"Content-Type", "application/rss+xml"}};
    out.body = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title>)"
               R"(<item><title>I</title><link>https://x.com/1</link><guid>g1</guid></item></channel></rss>)";
  };
  web->http->onOther(slow);
  web->https->onOther(slow);
  ASSERT_TRUE(db->Exec("INSERT INTO feeds (url, type, discovered_at, next_crawl_at, status, source_host, tld) "
                       "SELECT 'feed' || g || '.com/rss', 'rss', NOW(), NOW(), 'pass', 'feed' || g || '.com', 'com' "
                       "FROM generate_series(1, 300) g"));
  auto dir = support::MakeTempDir("sorvane-shutdown");
  {
    std::ofstream list(dir / "vertices.txt.gz");  // read as plain text when it is not gzip
    for (int i = 0; i < 1000; ++i) list << i << "\tcom.site" << i << "\t1\n";
  }
  support::Process service(
      support::ServiceBinary(), dir,
      support::ServiceEnv(dbUrl, {{"HTTP_CONNECT_TO", std::getenv("HTTP_CONNECT_TO")},
                                  {"HTTP_CA_FILE", std::getenv("HTTP_CA_FILE")}}));
  ASSERT_TRUE(service.WaitForOutput(" liveness, ")) << service.Stdout() << service.Stderr();
  ASSERT_TRUE(service.WaitForOutput(" check: ")) << service.Stdout();
  // The workers are in the middle of their requests once the first have been answered.
  auto served = [&] { return web->http->requests().size() + web->https->requests().size(); };
  for (const auto until = Clock::now() + 20s; served() == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_GT(served(), 0u) << service.Stdout();
  std::this_thread::sleep_for(100ms);

  service.Signal(SIGTERM);
  const auto signalled = Clock::now();
  auto status = service.Wait();
  const auto took = Clock::now() - signalled;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Within the 5 s the stop waits for the tasks, with room for closing.
  EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const std::string out = service.Stdout();
  size_t received = out.find("\nReceived terminated, shutting down gracefully...\n");
  ASSERT_NE(received, std::string::npos) << out;
  EXPECT_NE(out.find("Closing database...\n", received), std::string::npos) << out;
  EXPECT_NE(out.find("Shutdown complete\n", received), std::string::npos) << out;
  EXPECT_EQ(out.find("still running after"), std::string::npos) << out;
  for (const char* failure : {"closed pool", "error", "Error", "failed", "Failed"})
    EXPECT_EQ(out.find(failure, received), std::string::npos) << failure << " in\n" << out.substr(received);
  EXPECT_EQ(service.Stderr(), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
