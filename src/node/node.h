#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "node/node_roles.h"
#include "node/singleton.h"

namespace core {

// This process as one node of a deployment that shares one database.
struct Node {
  std::string name = DefaultName();  // unique among the nodes at one time: host name and process id
  NodeRoles roles;
  // How long a claimed domain, feed or item stays with this node (CLAIM_LEASE_SECONDS);
  // the claims of a node that died come back after it.
  std::chrono::seconds claimLease;
  // The election of the singleton tasks; none for a process that is alone on its database
  // (a test's), which runs them all itself.
  std::unique_ptr<Singletons> singletons;

  Node();
  // Whether this node runs the task now: always when it is alone.
  bool Runs(const SingletonTask& task) const { return !singletons || singletons->Holds(task); }
  static std::string DefaultName();
};

}  // namespace core
