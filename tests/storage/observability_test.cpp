#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/service_metrics.h"
#include "storage/probe.h"
#include "support/database.h"

namespace {

using Clock = std::chrono::steady_clock;

class Observability : public support::DatabaseTest {};

// A listening socket whose connections are accepted by the kernel and never answered.
struct SilentServer {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 8);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd); }
};

TEST_F(Observability, ProbeAnswersBesideAnExhaustedPoolAndReconnects) {
  auto& m = common::metrics::Service();
  // The start-up counts and ANALYZE of the suite's database borrow a connection for each of
  // their statements, with none lent between them: wait until every table is analyzed.
  for (int i = 0; i < 500 && text("SELECT bool_and(last_analyze IS NOT NULL)::text FROM pg_stat_user_tables") != "true";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 500 && m.poolInUse.Value() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(m.poolInUse.Value(), 0);

  // Every pooled connection lent out: a pooled ping would wait; the probe does not.
  std::vector<storage::Conn> held;
  for (int i = 0; i < 10; ++i) held.push_back(std::move(*db->Acquire()));
  EXPECT_EQ(m.poolInUse.Value(), 10);
  std::thread waiting([&] { (void)db->Exec("SELECT 1"); });
  for (int i = 0; i < 500 && m.poolWaiting.Value() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m.poolWaiting.Value(), 1);
  auto answered = db->PingWithin(std::chrono::seconds(1));
  EXPECT_TRUE(answered) << answered.error().message;
  held.clear();
  waiting.join();
  EXPECT_EQ(m.poolWaiting.Value(), 0);
  EXPECT_EQ(m.poolInUse.Value(), 0);

  // The probe's connection killed by the server: the next ping fails, the one after reconnects.
  support::AdminExec(dbName, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND pid <> pg_backend_pid() AND query = ';'");
  (void)db->PingWithin(std::chrono::seconds(1));
  answered = db->PingWithin(std::chrono::seconds(1));
  EXPECT_TRUE(answered) << answered.error().message;
}

TEST_F(Observability, ProbeOfAServerThatNeverAnswersEndsAtItsLimit) {
  SilentServer silent;
  storage::Probe probe("postgres://nobody@127.0.0.1:" + std::to_string(silent.port) + "/none?sslmode=disable");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto start = Clock::now();
    auto answered = probe.Ping(std::chrono::milliseconds(300));
    auto took = Clock::now() - start;
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message, "timeout");
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }
  storage::Probe refused("postgres://nobody@127.0.0.1:1/none?sslmode=disable");
  auto answered = refused.Ping(std::chrono::seconds(1));
  ASSERT_FALSE(answered);
  EXPECT_NE(answered.error().message.find("refused"), std::string::npos) << answered.error().message;
}

TEST_F(Observability, EveryStatementIsTimedAndFailuresCounted) {
  auto& m = common::metrics::Service();
  uint64_t timed = m.dbStatementSeconds.Count(), failed = m.dbStatementErrors.Value();
  ASSERT_TRUE(db->Exec("SELECT 1"));
  ASSERT_TRUE(db->Exec("SELECT $1::int", 2));
  EXPECT_FALSE(db->Exec("SELECT * FROM no_such_table"));
  {
    auto tx = db->Begin();  // BEGIN and the ROLLBACK of its end go through the same place
    ASSERT_TRUE(tx);
  }
  EXPECT_EQ(m.dbStatementSeconds.Count() - timed, 5u);
  EXPECT_EQ(m.dbStatementErrors.Value() - failed, 1u);
}

}  // namespace
