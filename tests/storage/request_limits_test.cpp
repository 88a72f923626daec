// A web request's database work is bounded in time; the background loops' is not.
#include <gtest/gtest.h>

#include <chrono>

#include "storage/pool.h"
#include "support/database.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RequestLimitsTest : public support::DatabaseTest {};

TEST_F(RequestLimitsTest, AWaitForAConnectionEndsAsBusy) {
  // The pool may open one connection at most, so the one held below leaves the second Acquire
  // nothing to take.
  storage::Pool pool(storage::PoolConfig{.conninfo = dbUrl, .maxConns = 1, .minConns = 0});
  auto held = pool.Acquire();
  ASSERT_TRUE(held) << held.error().message;
  // Set only after the first Acquire, so just the second is bounded. The first value limits the
  // wait for a connection, the second the run of a statement; the next test gives them the other
  // way round.
  storage::ScopedRequestLimits limited({200ms, 1s});
  auto start = Clock::now();
  auto waited = pool.Acquire();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "database busy");
  EXPECT_EQ(waited.error().kind, common::ErrorKind::DatabaseBusy);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(RequestLimitsTest, StatementsOfARequestTimeOutAndTheLoopsKeepNone) {
  auto pool = std::make_unique<storage::Pool>(storage::PoolConfig{.conninfo = dbUrl, .maxConns = 1, .minConns = 0});
  storage::DB database(std::move(pool));
  {
    storage::ScopedRequestLimits limited({1s, 200ms});
    // The sleep of 5 s outlasts the 200 ms limit, so the server cancels it and reports SQLSTATE
    // 57014.
    auto slow = database.Exec("SELECT pg_sleep(5)");
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().message.find("SQLSTATE 57014"), std::string::npos) << slow.error().message;
    EXPECT_EQ(slow.error().kind, common::ErrorKind::DatabaseBusy);
    EXPECT_EQ(slow.error().code, "57014");
  }
  // The same connection, now for a thread without limits.
  std::string setting;
  // The limits ended with the block above; PostgreSQL shows 0 when no timeout is set.
  ASSERT_TRUE(database.QueryRow("SHOW statement_timeout").Scan(&setting));
  EXPECT_EQ(setting, "0");
}

}  // namespace
