#pragma once

#include <filesystem>
#include <string>

namespace support {

// A pg_auto_failover formation of the test's own (scripts/formation.sh: a monitor and two
// nodes on loopback, with timeouts shortened so a failover takes seconds), prepared for the
// service; stopped and removed on destruction.
class Formation {
 public:
  Formation();
  ~Formation();
  Formation(const Formation&) = delete;
  Formation& operator=(const Formation&) = delete;

  bool started() const { return !url_.empty(); }
  // The service's multi-host URL (target_session_attrs=read-write); empty when not started.
  const std::string& url() const { return url_; }
  // The name of the node the monitor reports taking writes ("node1", "node2"): the primary,
  // also one without its standby (wait_primary); empty when none.
  std::string primary() const;
  // Whether the monitor reports one primary and one secondary, both settled.
  bool settled() const;
  // Sends a signal (KILL, STOP, CONT) to every process of a node: its keeper and its
  // PostgreSQL server.
  bool signal(const std::string& node, const std::string& signal) const;

 private:
  std::string monitorValue(const std::string& sql) const;

  std::filesystem::path state_;
  std::string url_, monitor_;
};

}  // namespace support
