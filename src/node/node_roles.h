#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace core {

// What one node of a deployment runs. Several nodes share one database; each runs the
// roles it was given (NODE_ROLES), all of them by default.
enum class Role { Web, Crawl, Check, Publish, Maintenance };

class NodeRoles {
 public:
  // Every role: a node that runs alone.
  NodeRoles();
  // From names (web, crawl, check, publish, maintenance); an unknown or missing name fails.
  static common::Result<NodeRoles> FromNames(const std::vector<std::string>& names);

  bool has(Role role) const { return (bits_ & bit(role)) != 0; }
  // The names in the order above, joined by ", ".
  std::string describe() const;

 private:
  static unsigned bit(Role role) { return 1u << unsigned(role); }
  unsigned bits_ = 0;
};

}  // namespace core
