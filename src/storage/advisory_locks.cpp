#include "storage/advisory_locks.h"

#include <chrono>
#include <string_view>

#include "storage/connect.h"
#include "storage/probe.h"

namespace storage {

namespace {

// The server drops the session of a node that stopped answering (keepalives every 5 s
// after 10 s of silence, 3 misses; unanswered data for 30 s), which releases its locks.
constexpr std::string_view kSessionSettings =
    "SET tcp_keepalives_idle = 10; SET tcp_keepalives_interval = 5; SET tcp_keepalives_count = 3; "
    "SET tcp_user_timeout = 30000";

// How long one round trip on the lock connection may take. A server that hung keeps the
// connection open (its kernel still answers), so only a reply that does not come tells;
// the connection is then dropped and the next one goes to whichever host takes it.
constexpr std::chrono::seconds kRoundTripLimit{3};

std::chrono::steady_clock::time_point roundTripDeadline() { return std::chrono::steady_clock::now() + kRoundTripLimit; }

}  // namespace

AdvisoryLocks::~AdvisoryLocks() { drop(); }

void AdvisoryLocks::drop() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  held_.clear();
}

common::Result<void> AdvisoryLocks::connect() {
  conn_ = Connect(conninfo_, "sorvane-locks");
  if (PQstatus(conn_) != CONNECTION_OK) {
    common::Error failed{ConnectionError(conn_), common::ErrorKind::Database};
    drop();
    return std::unexpected(failed);
  }
  if (auto set = QueryWithin(conn_, std::string(kSessionSettings).c_str(), roundTripDeadline()); !set) {
    drop();
    return std::unexpected(set.error());
  }
  return {};
}

common::Result<bool> AdvisoryLocks::Hold(int32_t key) {
  std::lock_guard lock(mu_);
  if (!conn_) {
    if (auto made = connect(); !made) return std::unexpected(made.error());
  }
  const bool before = held_.contains(key);
  // A held lock only needs the session to be alive; asking for it again would count it twice.
  const std::string sql = before ? "SELECT true"
                                 : "SELECT pg_try_advisory_lock(" + std::to_string(kLockSpace) + ", " +
                                       std::to_string(key) + ")";
  auto answer = QueryWithin(conn_, sql.c_str(), roundTripDeadline());
  if (!answer) {
    drop();
    return std::unexpected(answer.error());
  }
  const bool holds = *answer == "t";
  if (holds) held_.insert(key);
  return holds;
}

}  // namespace storage
