/*
 * Drives libpq's non-blocking calls by hand, sleeping in poll() between steps, so that connecting
 * and querying share one absolute deadline. FinishConnect must succeed before QueryWithin runs on
 * the same connection. ServerAnswers goes through both on a throwaway connection, while Probe
 * keeps its connection between pings and guards it with a timed mutex.
 */
#include "storage/probe.h"

#include <poll.h>

#include "storage/connect.h"

namespace storage {

namespace {

// Waits until the socket is ready for the given events or the deadline passed.
bool waitFor(PGconn* conn, short events, Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast truncates, so 0.9 ms left counts as passed. A negative time must not reach poll(),
  // which would then wait without limit.
  if (left.count() <= 0) return false;
  // The socket is asked for on each wait because libpq may open another one while it connects.
  pollfd fd{PQsocket(conn), events, 0};
  return poll(&fd, 1, int(left.count())) > 0;
}

}  // namespace

common::Result<void> FinishConnect(PGconn* conn, Deadline deadline) {
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD)
    return common::fail(common::ErrorKind::Database, ConnectionError(conn));
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  // libpq wants the first wait to be for writing, before PQconnectPoll is first called.
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK) return {};
    if (state == PGRES_POLLING_FAILED) return common::fail(common::ErrorKind::Database, ConnectionError(conn));
    if (!waitFor(conn, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
      return common::fail(common::ErrorKind::Timeout, "timeout");
    state = PQconnectPoll(conn);
  }
}

common::Result<std::string> QueryWithin(PGconn* conn, const char* sql, Deadline deadline) {
  if (PQsetnonblocking(conn, 1) != 0 || !PQsendQuery(conn, sql))
    return common::fail(common::ErrorKind::Database, ConnectionError(conn));
  while (int pending = PQflush(conn)) {
    if (pending < 0) return common::fail(common::ErrorKind::Database, ConnectionError(conn));
    if (!waitFor(conn, POLLOUT, deadline)) return common::fail(common::ErrorKind::Timeout, "timeout");
  }
  bool failed = false;
  std::string value;
  for (;;) {
    // PQgetResult would block while the connection is busy, beyond the deadline's reach.
    while (PQisBusy(conn)) {
      if (!waitFor(conn, POLLIN, deadline)) return common::fail(common::ErrorKind::Timeout, "timeout");
      if (!PQconsumeInput(conn)) return common::fail(common::ErrorKind::Database, ConnectionError(conn));
    }
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) break;
    const ExecStatusType status = PQresultStatus(res);
    // A failure is only remembered here, since the results must be read until null before the
    // connection takes another command.
    failed = failed || (status != PGRES_EMPTY_QUERY && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK);
    value = PQntuples(res) > 0 && PQnfields(res) > 0 ? PQgetvalue(res, 0, 0) : "";
    PQclear(res);
  }
  if (failed) return common::fail(common::ErrorKind::Database, ConnectionError(conn));
  return value;
}

bool ServerAnswers(PGconn* conn, std::chrono::milliseconds limit) {
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  PGconn* check = ConnectStartToSameServer(conn);
  const bool answers = FinishConnect(check, deadline) && QueryWithin(check, ";", deadline);
  if (check) PQfinish(check);
  return answers;
}

Probe::~Probe() { drop(); }

// Takes no lock itself: Ping and Close hold mu_ when they call it.
void Probe::drop() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

void Probe::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  drop();
}

common::Result<void> Probe::Ping(std::chrono::milliseconds limit) {
  // Taken before the lock, so with a limit of 500 ms, 200 ms spent waiting for another ping leaves
  // 300 ms.
  auto deadline = Clock::now() + limit;
  std::unique_lock lock(mu_, deadline);
  if (!lock.owns_lock()) return common::fail(common::ErrorKind::Timeout, "timeout");
  if (closed_) return common::fail(common::ErrorKind::Database, "closed pool");
  if (conn_ && PQstatus(conn_) != CONNECTION_OK) drop();
  common::Result<void> answered;
  if (!conn_) {
    conn_ = ConnectStart(conninfo_);
    answered = FinishConnect(conn_, deadline);
  }
  if (answered) {
    auto queried = QueryWithin(conn_, ";", deadline);
    if (!queried) answered = std::unexpected(queried.error());
  }
  // After a timeout the late reply would still be pending, and the next query could not be sent.
  if (!answered) drop();
  return answered;
}

}  // namespace storage
