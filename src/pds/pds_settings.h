#pragma once

#include <string>

// The PDS settings: one type and one reading for the publish loop, the feed account
// operations and the moderation actions.
namespace publish {

// Where the PDS is and the passwords the service uses there. Never printed.
struct PdsSettings {
  std::string host{};           // PDS_HOST: base URL, no trailing slash
  std::string adminPassword{};  // PDS_ADMIN_PASSWORD: invite codes and account deletion
  std::string feedPassword{};   // FEED_PASSWORD: the password of every feed account

  bool complete() const { return !host.empty() && !adminPassword.empty() && !feedPassword.empty(); }
  // Enough for the administrator's calls (the moderation actions), which need no feed password.
  bool hasAdminAccess() const { return !host.empty() && !adminPassword.empty(); }
};

// PDS_HOST, PDS_ADMIN_PASSWORD and FEED_PASSWORD, each from the environment, else pds.env.
PdsSettings ReadPdsSettings();

}  // namespace publish
