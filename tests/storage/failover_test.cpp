// The database handle and the node's lock connection carry on after the primary of a
// pg_auto_failover formation hangs (SIGSTOP: its kernel keeps the connections open) and after
// it is gone (SIGKILL): the standby is promoted, writes go on there, the locks are taken there
// again, and nothing acknowledged before the fault is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "storage/advisory_locks.h"
#include "storage/db.h"
#include "support/formation.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Inserts numbered rows one after the other, each in a statement of its own, and keeps the
// numbers the server acknowledged and when the last one was.
struct Writer {
  explicit Writer(storage::DB& database) : db(database) {
    thread = std::jthread([this](std::stop_token stop) {
      for (long long n = 1; !stop.stop_requested(); ++n) {
        if (db.Exec("INSERT INTO failover_marks (n) VALUES ($1)", n)) {
          std::lock_guard lock(mu);
          acknowledged.push_back(n);
          lastWrite = Clock::now();
        } else {
          std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // The first acknowledgement after `since`, waited for until `limit` after it.
  std::optional<Clock::duration> writesAgain(Clock::time_point since, Clock::duration limit) {
    while (Clock::now() < since + limit) {
      {
        std::lock_guard lock(mu);
        if (lastWrite > since) return lastWrite - since;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::vector<long long> acknowledgedSoFar() {
    std::lock_guard lock(mu);
    return acknowledged;
  }

  storage::DB& db;
  std::mutex mu;
  std::vector<long long> acknowledged;
  Clock::time_point lastWrite{};
  std::jthread thread;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits until `done` holds, checking every 100 ms; gives how long that took.
template <class Done>
std::optional<Clock::duration> waitFor(Clock::duration limit, Done done) {
  const auto start = Clock::now();
  while (Clock::now() < start + limit) {
    if (done()) return Clock::now() - start;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(FailoverTest, WritesAndLocksCarryOnAfterThePrimaryHangsAndAfterItIsGone) {
  support::Formation formation;
  ASSERT_TRUE(formation.started());
  auto db = std::make_unique<storage::DB>(
      std::make_unique<storage::Pool>(storage::PoolConfig{.conninfo = formation.url(), .maxConns = 4, .minConns = 2}));
  ASSERT_TRUE(db->Exec("CREATE TABLE failover_marks (n bigint)"));
  storage::AdvisoryLocks locks(formation.url());
  constexpr int32_t kTask = 99;
  ASSERT_TRUE(locks.Hold(kTask).value_or(false));

  Writer writer(*db);
  ASSERT_TRUE(writer.writesAgain(Clock::now(), 10s));

  for (std::string fault : {"STOP", "KILL"}) {
    const std::string name = "SIG" + fault;
    const std::string old = formation.primary();
    ASSERT_FALSE(old.empty());
    std::this_thread::sleep_for(500ms);  // writes in flight at the fault
    const std::vector<long long> before = writer.acknowledgedSoFar();
    ASSERT_TRUE(formation.signal(old, fault));
    const auto faultAt = Clock::now();

    auto promoted = waitFor(60s, [&] {
      std::string now = formation.primary();
      return !now.empty() && now != old;
    });
    ASSERT_TRUE(promoted) << name << ": no standby promoted";
    auto wrote = writer.writesAgain(faultAt, 60s);
    ASSERT_TRUE(wrote) << name << ": no write within 60 s of the fault";
    auto locked = waitFor(60s - (Clock::now() - faultAt), [&] { return locks.Hold(kTask).value_or(false); });
    ASSERT_TRUE(locked) << name << ": the lock was not taken again";
    std::printf("%s: promoted after %.1f s, written again after %.1f s, lock held again after %.1f s\n", name.c_str(),
                seconds(*promoted), seconds(*wrote), seconds(Clock::now() - faultAt));

    // Every row acknowledged before the fault is on the new primary, once.
    auto rows = db->Query("SELECT n, count(*) FROM failover_marks GROUP BY n");
    ASSERT_TRUE(rows) << rows.error().message;
    std::map<int64_t, int64_t> stored;
    for (auto row : *rows) {
      int64_t n = 0, count = 0;
      ASSERT_TRUE(row.Scan(&n, &count));
      stored[n] = count;
    }
    for (long long n : before) EXPECT_EQ(stored[n], 1) << name << ": row " << n;

    if (fault == "STOP") {
      // The hung machine comes back and rejoins as the standby, for the second fault.
      ASSERT_TRUE(formation.signal(old, "CONT"));
      ASSERT_TRUE(waitFor(90s, [&] { return formation.settled(); })) << "the old primary did not rejoin";
    }
  }
  writer.thread.request_stop();
  writer.thread.join();
  db->Close();
}

}  // namespace
