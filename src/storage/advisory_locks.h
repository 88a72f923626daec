#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "common/error.h"

namespace storage {

// Session advisory locks of one node, held on a connection of their own outside the pool:
// the server releases them when the node stops or dies (its session ends), so another node
// can take them. Keepalives on the connection let the server notice a vanished node within
// about half a minute; each call is one round trip with a time limit, so the node notices a
// vanished or hung server within seconds and connects anew (to the new primary after a
// failover), taking the locks again there. Safe to use from several threads.
class AdvisoryLocks {
 public:
  explicit AdvisoryLocks(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~AdvisoryLocks();
  AdvisoryLocks(const AdvisoryLocks&) = delete;
  AdvisoryLocks& operator=(const AdvisoryLocks&) = delete;

  // Whether this node holds the lock `key` now: a lock held before is confirmed on the
  // connection, a free one is taken. False while another session holds it; an error when
  // the server cannot be asked (the connection is then made anew by the next call, and
  // the locks it held are gone).
  common::Result<bool> Hold(int32_t key);

 private:
  common::Result<void> connect();
  void drop();

  std::string conninfo_;
  std::mutex mu_;
  PGconn* conn_ = nullptr;
  std::set<int32_t> held_;
};

// The first half of every lock key of the service, so its locks never meet another
// application's in the same database.
inline constexpr int32_t kLockSpace = 0x536f7276;

}  // namespace storage
