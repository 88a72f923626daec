/*
 * Reads the PDS settings into one value and answers from it which hosts may take accounts and
 * which administrator password belongs to a host. ReadPdsSettings fills the value and hands the
 * fleet file's text to ParseFleet; a bad limit or an unusable file is noted in fleetError, not
 * returned as a failure. Callers have to check complete() or fleetError before placing accounts,
 * because hosts() still falls back to PDS_HOST when the fleet is empty.
 */
#include "pds/pds_settings.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>

#include "common/file.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace publish {

namespace {

// A positive count written in decimal digits only.
bool readCount(std::string_view text, int& out) {
  // The end test refuses trailing text such as "12x", but out has been set to 12 by then: after
  // false the caller must not use it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out > 0;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    // The last word has no blank after it; min turns that npos into the length of the line.
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

}  // namespace

std::vector<PdsHost> PdsSettings::hosts() const {
  // A fleet replaces PDS_HOST as a place for new accounts and is not added to it.
  if (!fleet.empty()) return fleet;
  if (host.empty() || adminPassword.empty()) return {};
  return {PdsHost{host, adminPassword, accountLimit}};
}

std::string PdsSettings::adminPasswordOf(std::string_view url) const {
  for (const PdsHost& h : hosts())
    if (h.url == url) return h.adminPassword;
  // With a fleet in use, PDS_HOST may not be in it, yet older accounts can still live there, so
  // its password is found here. URLs must match exactly.
  return url == host ? adminPassword : std::string();
}

PdsHost PdsSettings::accountHost(const std::optional<std::string>& stored) const {
  const std::string url = stored && !adminPasswordOf(*stored).empty() ? *stored : host;
  // accountLimit is left at its default here and does not reflect the configured limit.
  return PdsHost{url, adminPasswordOf(url)};
}

common::Result<std::vector<PdsHost>> ParseFleet(std::string_view text, int accountLimit) {
  std::vector<PdsHost> fleet;
  // The count goes up for skipped lines too, so the number in an error is the line's place in the
  // file.
  for (int number = 1; !text.empty(); ++number) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = common::TrimSpace(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.starts_with('#')) continue;
    const auto fields = words(line);
    const std::string where = "line " + std::to_string(number) + ": ";
    if (fields.size() < 2 || fields.size() > 3)
      return common::fail(where + "expected URL ADMIN_PASSWORD [ACCOUNT_LIMIT]");
    std::string_view url = fields[0];
    if (!url.starts_with("https://") && !url.starts_with("http://"))
      return common::fail(where + "the URL must begin with https:// or http://");
    while (url.ends_with('/')) url.remove_suffix(1);
    PdsHost host{std::string(url), std::string(fields[1]), accountLimit};
    if (fields.size() == 3 && !readCount(fields[2], host.accountLimit))
      return common::fail(where + "ACCOUNT_LIMIT must be a positive whole number");
    // Compared after trailing slashes are cut, so the same URL with and without one counts as a
    // duplicate.
    for (const PdsHost& earlier : fleet)
      if (earlier.url == host.url) return common::fail(where + "the host " + host.url + " is listed twice");
    fleet.push_back(std::move(host));
  }
  return fleet;
}

PdsSettings ReadPdsSettings() {
  using common::kPdsFile;
  PdsSettings settings{common::Setting("PDS_HOST", kPdsFile), common::Setting("PDS_ADMIN_PASSWORD", kPdsFile),
                       common::Setting("FEED_PASSWORD", kPdsFile)};
  if (const std::string limit = common::Setting("PDS_ACCOUNT_LIMIT", kPdsFile);
      !limit.empty() && !readCount(limit, settings.accountLimit)) {
    // A refused value may already have been stored, such as -5, so the default is put back.
    settings.accountLimit = kDefaultAccountLimit;
    settings.fleetError = "PDS_ACCOUNT_LIMIT must be a positive whole number";
    return settings;
  }
  const std::string file = common::Setting("PDS_FLEET_FILE", kPdsFile);
  if (file.empty()) return settings;
  // A fleet file that cannot be used stops publishing rather than putting accounts elsewhere.
  // One that everyone may read has given its passwords away: it is refused, not only named.
  if (struct stat info {}; ::stat(file.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    settings.fleetError = "PDS_FLEET_FILE " + file + ": readable by everyone (mode " + mode +
                          "); it holds passwords: chmod 600 it";
    return settings;
  }
  auto text = common::ReadSecretsFile(file);
  // Only a starting value: one of the two branches below replaces it.
  common::Result<std::vector<PdsHost>> fleet = std::unexpected(common::Error{});
  if (text) fleet = ParseFleet(*text, settings.accountLimit);
  else fleet = std::unexpected(text.error());
  if (!fleet) {
    settings.fleetError = "PDS_FLEET_FILE " + file + ": " + fleet.error().message;
  } else if (fleet->empty()) {
    // A file of nothing but comments parses without error but is still refused; otherwise accounts
    // would go to PDS_HOST unnoticed.
    settings.fleetError = "PDS_FLEET_FILE " + file + ": no hosts";
  }
  if (fleet) settings.fleet = std::move(*fleet);
  return settings;
}

}  // namespace publish
