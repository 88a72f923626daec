#pragma once

#include <string>
#include <string_view>

// The PDS settings: one type for the publish loop, the feed account operations and the
// moderation actions, each of which reads pds.env by its own rule.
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

// The two ways pds.env (key=value lines) is read. The loop reads it when the host or the
// administrator password is missing, skips "#" lines and trims around the "="; the account
// operations read it only when the host is missing and take the rest of a line that begins
// with "KEY=" as it is. Either way a value from the file overrides the environment's and a
// later line an earlier one.
enum class PdsFileRule { Loop, Accounts };

// settings with the values of a pds.env text laid over them by the rule.
PdsSettings applyPdsFile(PdsSettings settings, std::string_view fileText, PdsFileRule rule);
// PDS_HOST, PDS_ADMIN_PASSWORD and FEED_PASSWORD from the environment, with pds.env of the
// working directory applied when the rule asks for it and the file can be read.
PdsSettings ReadPdsSettings(PdsFileRule rule);

}  // namespace publish
