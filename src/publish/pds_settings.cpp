// The PDS settings of the publish loop and of the feed account operations.
#include "common/file.h"
#include "common/settings.h"
#include "common/text.h"
#include "publish/pds_settings.h"

namespace publish {

namespace {

constexpr char kPdsFile[] = "pds.env";

// The setting a key names; null for any other key.
std::string* settingOf(PdsSettings& settings, std::string_view key) {
  // Keys match exactly, case included. The pointer returned leads into the caller's settings, so
  // assigning through it changes them directly.
  if (key == "PDS_HOST") return &settings.host;
  if (key == "PDS_ADMIN_PASSWORD") return &settings.adminPassword;
  if (key == "FEED_PASSWORD") return &settings.feedPassword;
  return nullptr;
}

void applyLoopLine(PdsSettings& settings, std::string_view line) {
  if (line.empty() || line.front() == '#') return;
  // Splits at the first "=", so a value may hold more of them: "FEED_PASSWORD = a=b" sets "a=b".
  // An empty value counts too and clears what was set before.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  if (std::string* setting = settingOf(settings, common::TrimSpace(line.substr(0, eq)))) *setting = common::TrimSpace(line.substr(eq + 1));
}

void applyAccountsLine(PdsSettings& settings, std::string_view line) {
  // Only the three exact prefixes count: no space may stand before the "=".
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  // "PDS_HOST =x" is ignored because its key ends in a space, while "PDS_HOST= x" keeps the space
  // before the x. Whitespace at the line's end is already gone, as applyPdsFile trims whole lines.
  if (std::string* setting = settingOf(settings, line.substr(0, eq))) *setting = line.substr(eq + 1);
}

}  // namespace

PdsSettings applyPdsFile(PdsSettings settings, std::string_view fileText, PdsFileRule rule) {
  while (!fileText.empty()) {
    const size_t end = fileText.find('\n');
    const std::string_view line = common::TrimSpace(fileText.substr(0, end));
    if (rule == PdsFileRule::Loop) {
      applyLoopLine(settings, line);
    } else {
      applyAccountsLine(settings, line);
    }
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    fileText.remove_prefix(end + 1);
  }
  return settings;
}

PdsSettings ReadPdsSettings(PdsFileRule rule) {
  PdsSettings settings{common::Env("PDS_HOST"), common::Env("PDS_ADMIN_PASSWORD"), common::Env("FEED_PASSWORD")};
  const bool wanted = rule == PdsFileRule::Loop ? settings.host.empty() || settings.adminPassword.empty()
                                                : settings.host.empty();
  if (!wanted) return settings;
  if (auto text = common::ReadSecretsFile(kPdsFile)) return applyPdsFile(std::move(settings), *text, rule);
  return settings;
}

}  // namespace publish
