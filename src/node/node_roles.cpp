/*
 * Converts between role names and the bit set that NodeRoles keeps, with one table serving both
 * directions. Role's position in its enum is its bit: web and check are bits 0 and 2, so together
 * they give 5.
 */
#include "node/node_roles.h"

#include <array>
#include <utility>

namespace core {

namespace {

// A role missing here would be unknown to FromNames and absent from the default set. The order is
// the one describe prints.
constexpr std::array<std::pair<Role, std::string_view>, 5> kNames = {{{Role::Web, "web"},
                                                                      {Role::Crawl, "crawl"},
                                                                      {Role::Check, "check"},
                                                                      {Role::Publish, "publish"},
                                                                      {Role::Maintenance, "maintenance"}}};

}  // namespace

NodeRoles::NodeRoles() {
  for (const auto& [role, name] : kNames) bits_ |= bit(role);
}

common::Result<NodeRoles> NodeRoles::FromNames(const std::vector<std::string>& names) {
  NodeRoles roles;
  // The default constructor has set every role, so the set is emptied before names are added.
  roles.bits_ = 0;
  for (const std::string& name : names) {
    bool known = false;
    for (const auto& [role, text] : kNames) {
      if (name != text) continue;
      // A name given twice sets the same bit again and does no harm.
      roles.bits_ |= bit(role);
      known = true;
    }
    if (!known) return common::fail("unknown node role \"" + name + "\"");
  }
  if (roles.bits_ == 0) return common::fail("no node role given");
  return roles;
}

std::string NodeRoles::describe() const {
  std::string out;
  for (const auto& [role, name] : kNames) {
    if (!has(role)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace core
