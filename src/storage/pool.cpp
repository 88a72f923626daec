#include "storage/pool.h"

#include <utility>
#include <vector>

#include "common/service_metrics.h"
#include "storage/connect.h"

namespace storage {

using Clock = std::chrono::steady_clock;

namespace {

// Null means the thread has no limits: Acquire then waits without a deadline and statement_timeout
// is 0, which PostgreSQL takes as no limit. Being per thread, limits do not follow work handed to
// another thread.
thread_local const RequestLimits* requestLimits = nullptr;
thread_local RequestLimits requestLimitsValue{};

}  // namespace

ScopedRequestLimits::ScopedRequestLimits(RequestLimits limits) {
  requestLimitsValue = limits;
  requestLimits = &requestLimitsValue;
}

ScopedRequestLimits::~ScopedRequestLimits() { requestLimits = nullptr; }

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back first; o is then emptied so that only one Lease
    // releases the new one.
    if (pool_ && conn_) pool_->release(conn_, created_);
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::exchange(o.conn_, nullptr);
    created_ = o.created_;
  }
  return *this;
}

Lease::~Lease() {
  if (pool_ && conn_) pool_->release(conn_, created_);
}

Pool::Pool(PoolConfig config) : config_(std::move(config)) {
  health_ = std::jthread([this](std::stop_token stop) { healthCheck(stop); });
}

Pool::~Pool() { Close(); }

common::Result<PGconn*> Pool::connect() {
  PGconn* conn = Connect(config_.conninfo);
  if (conn == nullptr) return common::fail(common::ErrorKind::Database, "out of memory");
  const auto failed = [conn] {
    std::string message = PQerrorMessage(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    PQfinish(conn);
    return common::fail(common::ErrorKind::Database, message);
  };
  if (PQstatus(conn) != CONNECTION_OK) return failed();
  // A search's capped scans take the first matches a table gives. Each scan starting at the
  // table's first page gives the same ones to every statement of one search (its counts, its
  // list, each of its pages) and finds them still cached; a scan that joined another one in
  // progress would start anywhere.
  PGresult* res = PQexec(conn, "SET synchronize_seqscans = off");
  const bool set = res && PQresultStatus(res) == PGRES_COMMAND_OK;
  PQclear(res);
  if (!set) return failed();
  // Server notices ("already exists, skipping" from the idempotent schema) are not the service's output.
  if (config_.onNotice) {
    PQsetNoticeProcessor(
        conn, [](void* take, const char* message) { (*static_cast<std::function<void(const char*)>*>(take))(message); },
        &config_.onNotice);
  } else {
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  }
  return conn;
}

// The setting stays with the session between leases, so the map remembers each connection's last
// value and SET is sent only on a change. After a limited request, the next unlimited borrower
// sets it back to 0.
common::Result<Lease> Pool::applyStatementTimeout(Lease lease) {
  long long wanted = requestLimits ? requestLimits->statementTimeout.count() : 0;
  {
    std::lock_guard lock(mu_);
    auto [it, added] = statementTimeouts_.try_emplace(lease.get(), 0);
    if (it->second == wanted) return lease;
  }
  std::string sql = "SET statement_timeout = " + std::to_string(wanted);
  PGresult* res = PQexec(lease.get(), sql.c_str());
  bool ok = res && PQresultStatus(res) == PGRES_COMMAND_OK;
  PQclear(res);
  // The map keeps its old value, and the lease gives the connection back as it is destroyed.
  if (!ok) return common::fail(common::ErrorKind::Database, PQerrorMessage(lease.get()));
  std::lock_guard lock(mu_);
  statementTimeouts_[lease.get()] = wanted;
  return lease;
}

common::Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  // Fixed once before the loop, so repeated wake-ups do not extend the wait.
  const auto deadline = requestLimits ? Clock::now() + requestLimits->acquireWait : Clock::time_point::max();
  for (;;) {
    if (closed_) return common::fail(common::ErrorKind::Database, "closed pool");
    // This may release and retake the lock, so idle_ and open_ are examined only afterwards.
    retireExpired(lock);
    if (!idle_.empty()) {
      Idle entry = idle_.back();  // most recently used first keeps the others idle long enough to retire
      idle_.pop_back();
      common::metrics::Service().poolInUse.Add();
      // applyStatementTimeout locks mu_ itself and would deadlock if it were still held.
      lock.unlock();
      return applyStatementTimeout(Lease(this, entry.conn, entry.created));
    }
    if (open_ < config_.maxConns) {
      // The slot is claimed before unlocking. With maxConns 10 and 9 open, a second thread then
      // sees 10 and waits instead of opening an eleventh.
      ++open_;
      lock.unlock();
      auto conn = connect();
      lock.lock();
      if (!conn) {
        --open_;
        // The slot is free again, so a waiter may try to connect itself.
        available_.notify_one();
        return std::unexpected(conn.error());
      }
      common::metrics::Service().poolInUse.Add();
      lock.unlock();
      return applyStatementTimeout(Lease(this, *conn, Clock::now()));
    }
    common::metrics::Service().poolWaiting.Add();
    bool timedOut = false;
    // A wake-up promises nothing, since another thread may have taken the connection; the loop
    // checks everything again.
    if (deadline == Clock::time_point::max()) available_.wait(lock);
    else timedOut = available_.wait_until(lock, deadline) == std::cv_status::timeout;
    common::metrics::Service().poolWaiting.Sub();
    if (timedOut) return common::fail(common::ErrorKind::DatabaseBusy, kDatabaseBusy);
  }
}

void Pool::release(PGconn* conn, Clock::time_point created) {
  common::metrics::Service().poolInUse.Sub();
  std::unique_lock lock(mu_);
  auto now = Clock::now();
  const bool lost = PQstatus(conn) != CONNECTION_OK;
  bool broken = lost || PQtransactionStatus(conn) != PQTRANS_IDLE;
  if (closed_ || broken || now - created > config_.maxLifetime) {
    --open_;
    statementTimeouts_.erase(conn);
    // The idle ones lead to the same server, which is gone or hung (or no longer the primary):
    // the next connections are made anew and find whichever host takes them now.
    std::deque<Idle> dropped;
    if (lost) {
      dropped.swap(idle_);
      open_ -= int(dropped.size());
      for (const auto& entry : dropped) statementTimeouts_.erase(entry.conn);
    }
    lock.unlock();
    PQfinish(conn);
    for (const auto& entry : dropped) PQfinish(entry.conn);
  } else {
    idle_.push_back(Idle{conn, created, now});
    lock.unlock();
  }
  available_.notify_one();
}

// Drops idle connections past their lifetime or idle limit, keeping at least minConns open.
void Pool::retireExpired(std::unique_lock<std::mutex>& lock) {
  auto now = Clock::now();
  std::vector<PGconn*> retired;
  for (auto it = idle_.begin(); it != idle_.end();) {
    bool old = now - it->created > config_.maxLifetime;
    // Age retires a connection regardless of the count, idleness only above minConns. With
    // minConns 2 and three stale ones open, the first goes and two stay.
    bool stale = now - it->idleSince > config_.maxIdle && open_ > config_.minConns;
    if (old || stale) {
      retired.push_back(it->conn);
      statementTimeouts_.erase(it->conn);
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
  if (retired.empty()) return;
  lock.unlock();
  for (PGconn* c : retired) PQfinish(c);
  lock.lock();
  available_.notify_all();
}

void Pool::healthCheck(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    healthWake_.wait_for(lock, stop, config_.healthCheckPeriod, [] { return false; });
    if (stop.stop_requested() || closed_) return;
    retireExpired(lock);
    while (open_ < config_.minConns && !closed_) {
      ++open_;
      lock.unlock();
      auto conn = connect();
      lock.lock();
      if (!conn) {
        --open_;
        break;
      }
      if (closed_) {  // closed while connecting (which may take the connect time-out per host)
        --open_;
        lock.unlock();
        PQfinish(*conn);
        return;
      }
      idle_.push_back(Idle{*conn, Clock::now(), Clock::now()});
      available_.notify_one();
    }
  }
}

void Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Leased connections are not touched here; release sees closed_ and closes them as they come
    // back, so the pool must outlive its leases.
    closed_ = true;
    idle.swap(idle_);
    open_ -= int(idle.size());
    statementTimeouts_.clear();
  }
  available_.notify_all();
  health_.request_stop();
  // Joined with mu_ released, because the health thread must retake it to leave its wait.
  if (health_.joinable() && health_.get_id() != std::this_thread::get_id()) health_.join();
  for (auto& entry : idle) PQfinish(entry.conn);
}

}  // namespace storage
