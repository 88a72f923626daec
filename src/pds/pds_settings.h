#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The PDS settings: one type and one reading for the publish loop, the feed account
// operations and the moderation actions.
namespace publish {

// How many feed accounts one PDS holds unless told otherwise: the number of accounts of a new
// host the network's relay indexes before it throttles the rest.
inline constexpr int kDefaultAccountLimit = 100;

// One PDS of the fleet that feed accounts are placed on. Never printed but for its URL.
struct PdsHost {
  std::string url;            // base URL, no trailing slash
  std::string adminPassword;  // invite codes and account deletion on this host
  int accountLimit = kDefaultAccountLimit;
};

// Where the PDS is and the passwords the service uses there. Never printed.
struct PdsSettings {
  std::string host{};           // PDS_HOST: base URL, no trailing slash
  std::string adminPassword{};  // PDS_ADMIN_PASSWORD: invite codes and account deletion
  std::string feedPassword{};   // FEED_PASSWORD: the password of every feed account
  std::vector<PdsHost> fleet{};  // PDS_FLEET_FILE's hosts; empty without the file
  int accountLimit = kDefaultAccountLimit;  // PDS_ACCOUNT_LIMIT
  std::string fleetError{};     // why PDS_FLEET_FILE could not be used; empty when it could

  // Where new accounts may go: the fleet, else PDS_HOST alone with PDS_ACCOUNT_LIMIT.
  std::vector<PdsHost> hosts() const;
  bool complete() const { return fleetError.empty() && !feedPassword.empty() && !hosts().empty(); }
  // The administrator password of the host at url; empty when no setting names that host.
  std::string adminPasswordOf(std::string_view url) const;
  // The configured host a feed account lives on, with its administrator password: `stored`
  // (the feed's publish_pds) when the settings name that host, else PDS_HOST, where accounts
  // were made before hosts were stored. A host the settings do not name is never given.
  PdsHost accountHost(const std::optional<std::string>& stored) const;
};

// The fleet file's hosts: one a line, "URL ADMIN_PASSWORD [ACCOUNT_LIMIT]", blank lines and
// "#" comments skipped, accountLimit where a line gives none. Fails with "line <n>: <why>"
// without quoting the line, which holds a password.
common::Result<std::vector<PdsHost>> ParseFleet(std::string_view text, int accountLimit);

// PDS_HOST, PDS_ADMIN_PASSWORD, FEED_PASSWORD, PDS_FLEET_FILE and PDS_ACCOUNT_LIMIT, each
// from the environment, else pds.env; the fleet file is read as a file of secrets.
PdsSettings ReadPdsSettings();

}  // namespace publish
