// The PDS settings of the moderation actions, which read pds.env by rules of their own:
// exact "KEY=" prefixes and values kept as written.
#include "common/file.h"
#include "common/settings.h"
#include "moderation/moderation.h"

namespace moderation {

namespace {

constexpr char kPdsFile[] = "pds.env";
constexpr std::string_view kHostKey = "PDS_HOST=";
constexpr std::string_view kPasswordKey = "PDS_ADMIN_PASSWORD=";

}  // namespace

publish::PdsSettings applyCredentialsFile(publish::PdsSettings creds, std::string_view fileText) {
  while (!fileText.empty()) {
    const size_t end = fileText.find('\n');
    std::string_view line = fileText.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kHostKey)) {
      creds.host = line.substr(kHostKey.size());
    } else if (line.starts_with(kPasswordKey)) {
      creds.adminPassword = line.substr(kPasswordKey.size());
    }
    if (end == std::string_view::npos) break;
    fileText.remove_prefix(end + 1);
  }
  return creds;
}

publish::PdsSettings getPDSCredentials() {
  publish::PdsSettings creds{common::Env("PDS_HOST"), common::Env("PDS_ADMIN_PASSWORD")};
  if (creds.hasAdminAccess()) return creds;
  if (auto text = common::ReadSecretsFile(kPdsFile)) return applyCredentialsFile(std::move(creds), *text);
  return creds;
}

}  // namespace moderation
