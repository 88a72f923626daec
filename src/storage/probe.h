#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <mutex>
#include <string>

#include "common/error.h"

namespace storage {

using Deadline = std::chrono::steady_clock::time_point;

// Completes a connection started without waiting (PQconnectStart…); fails with "timeout" at
// the deadline.
common::Result<void> FinishConnect(PGconn* conn, Deadline deadline);
// Runs `sql` on a connection in non-blocking mode and gives the first value of its last
// result ("" when it has none); fails with "timeout" at the deadline, which leaves the
// connection unusable.
common::Result<std::string> QueryWithin(PGconn* conn, const char* sql, Deadline deadline);
// Whether the server `conn` is connected to takes a new connection and answers on it within
// the limit: told apart so a statement that is only slow from a server that hung.
bool ServerAnswers(PGconn* conn, std::chrono::milliseconds limit);

// A connection of its own that tells whether the server answers within a time limit,
// whatever the pool's borrowers are doing (they may hold every pooled connection for long).
// Made on first use, dropped after a failure and made anew by the next ping.
class Probe {
 public:
  explicit Probe(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Sends an empty statement, which touches no table; fails with "timeout" when the limit
  // passed (also while another ping holds the connection) or with the connection's error.
  common::Result<void> Ping(std::chrono::milliseconds limit);
  // Drops the connection; every later ping fails.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  void drop();

  std::string conninfo_;
  std::timed_mutex mu_;
  PGconn* conn_ = nullptr;
  bool closed_ = false;
};

}  // namespace storage
