#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.h"

namespace storage {

struct PoolConfig {
  std::string conninfo;
  int maxConns = 10;
  int minConns = 2;
  std::chrono::seconds maxLifetime{300};
  std::chrono::seconds maxIdle{60};
  std::chrono::seconds healthCheckPeriod{60};
  // Receives the server's notices when set; the service drops them. Plan captures read
  // the plans the server sends as notices.
  std::function<void(const char*)> onNotice = nullptr;
};

class Pool;

// Time limits for the database work of one web request, on the thread that serves it: how
// long taking a connection may wait (then "database busy") and how long one statement may
// run. Threads without them (the background loops) wait without a limit.
struct RequestLimits {
  std::chrono::milliseconds acquireWait;
  std::chrono::milliseconds statementTimeout;
};

// Puts limits on the calling thread while it lives.
class ScopedRequestLimits {
 public:
  explicit ScopedRequestLimits(RequestLimits limits);
  ~ScopedRequestLimits();
  ScopedRequestLimits(const ScopedRequestLimits&) = delete;
  ScopedRequestLimits& operator=(const ScopedRequestLimits&) = delete;
};

// The text of the error a connection wait that ran out gives.
inline constexpr const char* kDatabaseBusy = "database busy";

// A borrowed connection, given back to its pool when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, PGconn* conn, std::chrono::steady_clock::time_point created)
      : pool_(pool), conn_(conn), created_(created) {}
  Lease(Lease&& o) noexcept { *this = std::move(o); }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  PGconn* get() const { return conn_; }

 private:
  Pool* pool_ = nullptr;
  PGconn* conn_ = nullptr;
  std::chrono::steady_clock::time_point created_{};
};

// A bounded pool of libpq connections. Borrowers wait for a free one as long as their thread's
// RequestLimits allow (without limit when it has none), and each connection carries the
// statement timeout of the thread that borrows it;
// connections are retired after their lifetime or idle time, and at least minConns are kept.
class Pool {
 public:
  explicit Pool(PoolConfig config);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  common::Result<Lease> Acquire();
  void Close();
  const std::string& conninfo() const { return config_.conninfo; }

 private:
  friend class Lease;
  struct Idle {
    PGconn* conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idleSince;
  };

  void release(PGconn* conn, std::chrono::steady_clock::time_point created);
  common::Result<PGconn*> connect();
  void healthCheck(std::stop_token stop);
  void retireExpired(std::unique_lock<std::mutex>& lock);
  common::Result<Lease> applyStatementTimeout(Lease lease);

  PoolConfig config_;
  std::mutex mu_;
  std::condition_variable_any available_;
  std::condition_variable_any healthWake_;  // separate, so a release never wakes the health check instead of a borrower
  std::deque<Idle> idle_;
  int open_ = 0;  // idle, borrowed and being opened
  std::map<PGconn*, long long> statementTimeouts_;  // the milliseconds set on a connection, 0 when none
  bool closed_ = false;
  std::jthread health_;
};

}  // namespace storage
