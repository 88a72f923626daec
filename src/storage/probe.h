#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <mutex>
#include <string>

#include "common/error.h"

namespace storage {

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
  common::Result<void> connect(Clock::time_point deadline);
  common::Result<void> query(Clock::time_point deadline);
  void drop();

  std::string conninfo_;
  std::timed_mutex mu_;
  PGconn* conn_ = nullptr;
  bool closed_ = false;
};

}  // namespace storage
