#include "storage/advisory_locks.h"

#include <string_view>

namespace storage {

namespace {

std::string connError(PGconn* conn) {
  std::string text = PQerrorMessage(conn);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The server drops the session of a node that stopped answering (keepalives every 5 s
// after 10 s of silence, 3 misses; unanswered data for 30 s), which releases its locks.
constexpr std::string_view kSessionSettings =
    "SET tcp_keepalives_idle = 10; SET tcp_keepalives_interval = 5; SET tcp_keepalives_count = 3; "
    "SET tcp_user_timeout = 30000";

}  // namespace

AdvisoryLocks::~AdvisoryLocks() { drop(); }

void AdvisoryLocks::drop() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  held_.clear();
}

common::Result<void> AdvisoryLocks::connect() {
  // The node's side notices a vanished server the same way; the connection string (URL or
  // key=value text) comes first and the keepalives are laid over it.
  const char* keys[] = {"dbname", "keepalives_idle", "keepalives_interval", "keepalives_count", "application_name",
                        nullptr};
  const char* values[] = {conninfo_.c_str(), "10", "5", "3", "sorvane-locks", nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (PQstatus(conn_) != CONNECTION_OK) {
    common::Error failed{connError(conn_)};
    drop();
    return std::unexpected(failed);
  }
  PQclear(PQexec(conn_, std::string(kSessionSettings).c_str()));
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
  PGresult* res = PQexec(conn_, sql.c_str());
  if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
    PQclear(res);
    common::Error failed{connError(conn_)};
    drop();
    return std::unexpected(failed);
  }
  const bool holds = std::string_view(PQgetvalue(res, 0, 0)) == "t";
  PQclear(res);
  if (holds) held_.insert(key);
  return holds;
}

}  // namespace storage
