/*
 * Checks a PostgreSQL server over one reused connection with libpq's non-blocking calls, so that
 * waits on the socket end at a deadline. Ping turns its limit into that deadline, connects when it
 * has no usable connection, then runs query. Both steps leave conn_ set when they fail, and Ping
 * drops it. mu_ guards conn_ and closed_.
 */
#include "storage/probe.h"

#include <poll.h>

namespace storage {

namespace {

std::string connError(PGconn* conn) {
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Waits until the socket is ready for the given events or the deadline passed.
bool waitFor(PGconn* conn, short events, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Must come before poll, which takes a negative timeout as no limit. The cast truncates, so 0.9
  // ms left counts as passed.
  if (left.count() <= 0) return false;
  pollfd fd{PQsocket(conn), events, 0};
  return poll(&fd, 1, int(left.count())) > 0;
}

}  // namespace

Probe::~Probe() { drop(); }

void Probe::drop() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

void Probe::Close() {
  // Waits for a running ping, so the connection is not freed under it.
  std::lock_guard lock(mu_);
  closed_ = true;
  drop();
}

common::Result<void> Probe::connect(Clock::time_point deadline) {
  conn_ = PQconnectStart(conninfo_.c_str());
  if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD)
    return common::fail(common::ErrorKind::Database, connError(conn_));
  // Replaces libpq's default, which prints notices to stderr.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK) return {};
    if (state == PGRES_POLLING_FAILED) return common::fail(common::ErrorKind::Database, connError(conn_));
    if (!waitFor(conn_, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
      return common::fail(common::ErrorKind::Timeout, "timeout");
    state = PQconnectPoll(conn_);
  }
}

common::Result<void> Probe::query(Clock::time_point deadline) {
  if (PQsetnonblocking(conn_, 1) != 0 || !PQsendQuery(conn_, ";"))
    return common::fail(common::ErrorKind::Database, connError(conn_));
  // PQflush gives 1 while data is unsent, 0 when done and -1 on failure.
  while (int pending = PQflush(conn_)) {
    if (pending < 0) return common::fail(common::ErrorKind::Database, connError(conn_));
    if (!waitFor(conn_, POLLOUT, deadline)) return common::fail(common::ErrorKind::Timeout, "timeout");
  }
  bool failed = false;
  // Reads up to the null result, without which the connection could not take the next ping's
  // statement.
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!waitFor(conn_, POLLIN, deadline)) return common::fail(common::ErrorKind::Timeout, "timeout");
      if (!PQconsumeInput(conn_)) return common::fail(common::ErrorKind::Database, connError(conn_));
    }
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) break;
    failed = failed || PQresultStatus(res) != PGRES_EMPTY_QUERY;
    PQclear(res);
  }
  if (failed) return common::fail(common::ErrorKind::Database, connError(conn_));
  return {};
}

common::Result<void> Probe::Ping(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // Time spent here counts: of 500 ms, a 200 ms wait leaves 300 for connecting and the query.
  std::unique_lock lock(mu_, deadline);
  if (!lock.owns_lock()) return common::fail(common::ErrorKind::Timeout, "timeout");
  if (closed_) return common::fail(common::ErrorKind::Database, "closed pool");
  if (conn_ && PQstatus(conn_) != CONNECTION_OK) drop();
  common::Result<void> answered = conn_ ? common::Result<void>() : connect(deadline);
  if (answered) answered = query(deadline);
  // After a timeout a reply may still be under way, so the connection is not reused.
  if (!answered) drop();
  return answered;
}

}  // namespace storage
