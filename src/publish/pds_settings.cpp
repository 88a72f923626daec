// The PDS settings of the publish loop and of the feed account operations.
#include "common/file.h"
#include "common/settings.h"
#include "publish/pds_settings.h"

namespace publish {

namespace {

constexpr char kPdsFile[] = "pds.env";

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The setting a key names; null for any other key.
std::string* settingOf(PdsSettings& settings, std::string_view key) {
  if (key == "PDS_HOST") return &settings.host;
  if (key == "PDS_ADMIN_PASSWORD") return &settings.adminPassword;
  if (key == "FEED_PASSWORD") return &settings.feedPassword;
  return nullptr;
}

void applyLoopLine(PdsSettings& settings, std::string_view line) {
  if (line.empty() || line.front() == '#') return;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  if (std::string* setting = settingOf(settings, trim(line.substr(0, eq)))) *setting = trim(line.substr(eq + 1));
}

void applyAccountsLine(PdsSettings& settings, std::string_view line) {
  // Only the three exact prefixes count: no space may stand before the "=".
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  if (std::string* setting = settingOf(settings, line.substr(0, eq))) *setting = line.substr(eq + 1);
}

}  // namespace

PdsSettings applyPdsFile(PdsSettings settings, std::string_view fileText, PdsFileRule rule) {
  while (!fileText.empty()) {
    const size_t end = fileText.find('\n');
    const std::string_view line = trim(fileText.substr(0, end));
    if (rule == PdsFileRule::Loop) {
      applyLoopLine(settings, line);
    } else {
      applyAccountsLine(settings, line);
    }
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
  if (auto text = common::ReadFile(kPdsFile)) return applyPdsFile(std::move(settings), *text, rule);
  return settings;
}

}  // namespace publish
